// The JSON shape in which the tool shows and takes parcels:
// {"fields":[{"name":"A","type":6,"attr":1,"value":1}, …]} in creation order.
#pragma once

#include "MwParcel.h"

#include <nlohmann/json.hpp>
#include <optional>

using OrderedJson = nlohmann::ordered_json;

// With cipherKey, pvRawString values that decipher under it also carry "plain" (or "plain_hex").
OrderedJson ParcelToJson(const TMwParcel& parcel, const std::optional<QByteArray>& cipherKey);
// Puts every field of the document into parcel; raises CommandError on a malformed document.
void JsonToParcel(const OrderedJson& document, TMwParcel& parcel);

// The wire frame: decimal length, carriage return, image.
QByteArray ImageFromWireBytes(const QByteArray& wire);
