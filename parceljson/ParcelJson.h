// The JSON shape in which the tool shows and takes parcels:
// {"fields":[{"name":"A","type":6,"attr":1,"value":1}, …]} in creation order.
#pragma once

#include "MwParcel.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

using OrderedJson = nlohmann::ordered_json;

// With cipherKey, pvRawString values that decipher under it also carry "plain" (or "plain_hex").
OrderedJson ParcelToJson(const TMwParcel& parcel, const std::optional<QByteArray>& cipherKey);
// A document that does not describe a parcel; its text says what is wrong.
class EParcelJsonError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Puts every field of the document into parcel; raises EParcelJsonError on a malformed document.
void JsonToParcel(const OrderedJson& document, TMwParcel& parcel);
