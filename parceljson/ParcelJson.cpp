/*
 * Turns a parcel into a JSON document and back, field by field, with names converted between the
 * parcel's ANSI code page and UTF-8. Going out, a field becomes an object with its name, type,
 * attr and value; a raw string also gets its deciphered text when a key is given. That text is for
 * reading only, since the way back takes values from "value" or "cipher" alone. Coming in, entries
 * are checked and written in order straight into the caller's parcel, so when a bad one throws,
 * the fields before it are already stored.
 */
#include "ParcelJson.h"

#include "MwCodePage.h"

#include <QStringDecoder>
#include <QtEndian>
#include <cstring>
#include <limits>

namespace {

std::string Hex(QByteArrayView bytes) {
    return bytes.toByteArray().toHex().toStdString();
}

// Checked before decoding because QByteArray::fromHex skips characters that are not hex digits
// instead of failing. An empty string passes and gives empty bytes.
QByteArray FromHex(const std::string& hex, const std::string& field) {
    if (hex.size() % 2 != 0 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw EParcelJsonError("field " + field + ": value must be a hex string");
    return QByteArray::fromHex(QByteArray::fromStdString(hex));
}

// Accepts a value of another width than T: missing high bytes count as zero and surplus bytes are
// ignored. The two bytes 2C 01 read as int32_t give 300.
template <typename T> T LittleEndianPrefix(QByteArrayView value) {
    unsigned char bytes[sizeof(T)] = {};
    std::memcpy(bytes, value.data(), std::min<size_t>(sizeof(T), size_t(value.size())));
    return qFromLittleEndian<T>(bytes);
}

bool IsValidUtf8(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoder works lazily: storing the result in a QString runs the conversion, and only then
    // does hasError() mean anything.
    const QString decoded = decoder.decode(bytes);
    return !decoder.hasError();
}

OrderedJson FieldValue(const TMwFieldView& field) {
    switch (field.Type) {
    case pvInteger:
        return LittleEndianPrefix<int32_t>(field.Value);
    case pvInt64:
        return LittleEndianPrefix<int64_t>(field.Value);
    case pvBoolean:
        return !field.Value.isEmpty() && field.Value[0] != 0;
    case pvText:
        return TMwParcel::DecodeText(field.Value).toStdString();
    // Raw strings, binaries and unknown types all go out as hex, so export does not fail on a
    // strange type, while PutField refuses one.
    default:
        return Hex(field.Value);
    }
}

template <typename T> T Number(const OrderedJson& value, const std::string& field) {
    if (!value.is_number_integer())
        throw EParcelJsonError("field " + field + ": value must be an integer");
    // Unsigned values are compared as uint64_t, so one above the int64_t maximum cannot wrap to a
    // negative and slip through. For uint8_t, 300 fails the first test and -1 the second.
    if (value.is_number_unsigned() ? value.get<uint64_t>() > uint64_t(std::numeric_limits<T>::max())
                                   : (value.get<int64_t>() < std::numeric_limits<T>::min() ||
                                      value.get<int64_t>() > std::numeric_limits<T>::max()))
        throw EParcelJsonError("field " + field + ": value out of range");
    return static_cast<T>(value.get<int64_t>());
}

const OrderedJson& Member(const OrderedJson& object, const char* key, const std::string& field) {
    if (!object.contains(key))
        throw EParcelJsonError("field " + field + ": \"" + key + "\" is missing");
    return object.at(key);
}

std::string String(const OrderedJson& value, const std::string& field) {
    if (!value.is_string())
        throw EParcelJsonError("field " + field + ": value must be a string");
    return value.get<std::string>();
}

void PutField(const OrderedJson& entry, TMwParcel& parcel) {
    if (!entry.is_object())
        throw EParcelJsonError("every field must be an object");
    // The name is not known yet, so errors about it show "?" for the field.
    const std::string nameText = String(Member(entry, "name", "?"), "?");
    const QByteArray name = UnicodeToAnsi(QString::fromStdString(nameText));
    const int attr = entry.contains("attr") ? Number<uint8_t>(entry.at("attr"), nameText) : paInput;
    // A "cipher" entry needs no type or value; if present, they are not read.
    if (entry.contains("cipher")) {
        parcel.PutCipherString(name, QByteArray::fromStdString(String(entry.at("cipher"), nameText)));
        return;
    }
    const int type = Number<uint8_t>(Member(entry, "type", nameText), nameText);
    const OrderedJson& value = Member(entry, "value", nameText);
    switch (type) {
    case pvInteger:
        parcel.PutInteger(name, Number<int32_t>(value, nameText), uint8_t(attr));
        break;
    case pvInt64:
        parcel.PutInt64(name, Number<int64_t>(value, nameText), uint8_t(attr));
        break;
    case pvBoolean:
        if (!value.is_boolean())
            throw EParcelJsonError("field " + nameText + ": value must be true or false");
        parcel.PutBoolean(name, value.get<bool>(), uint8_t(attr));
        break;
    case pvText:
        parcel.PutText(name, QString::fromStdString(String(value, nameText)), uint8_t(attr));
        break;
    case pvRawString:
        parcel.PutRawString(name, FromHex(String(value, nameText), nameText), uint8_t(attr));
        break;
    case pvBinary:
        if (!parcel.PutBinary(name, FromHex(String(value, nameText), nameText), uint8_t(attr)))
            throw EParcelJsonError("field " + nameText + ": not written (type clash or out of memory)");
        break;
    default:
        throw EParcelJsonError("field " + nameText + ": unknown type " + std::to_string(type));
    }
}

} // namespace

OrderedJson ParcelToJson(const TMwParcel& parcel, const std::optional<QByteArray>& cipherKey) {
    OrderedJson fields = OrderedJson::array();
    for (int i = 0; i < parcel.FieldCount(); ++i) {
        const TMwFieldView field = parcel.FieldAt(i);
        OrderedJson entry;
        entry["name"] = AnsiToUnicode(field.Name).toStdString();
        entry["type"] = field.Type;
        entry["attr"] = field.Attr;
        entry["value"] = FieldValue(field);
        if (cipherKey && field.Type == pvRawString) {
            const QByteArray plain = TMwParcel::DecipherValue(field.Value, *cipherKey);
            if (!plain.isEmpty()) {
                // A JSON string must be UTF-8, and nlohmann's dump throws by default on anything
                // else, so other bytes go out as hex under their own key.
                if (IsValidUtf8(plain))
                    entry["plain"] = plain.toStdString();
                else
                    entry["plain_hex"] = Hex(plain);
            }
        }
        fields.push_back(std::move(entry));
    }
    return OrderedJson{{"fields", std::move(fields)}};
}

// Fields are added to what the parcel already holds; nothing is cleared first.
void JsonToParcel(const OrderedJson& document, TMwParcel& parcel) {
    if (!document.is_object() || !document.contains("fields") || !document.at("fields").is_array())
        throw EParcelJsonError("expected an object with a \"fields\" array");
    for (const OrderedJson& entry : document.at("fields")) {
        // Rethrown as EParcelJsonError with the same message, so a failed parcel write reaches the
        // caller as the same type as a malformed entry.
        try {
            PutField(entry, parcel);
        } catch (const Exception& e) {
            throw EParcelJsonError(e.Message());
        }
    }
}
