// JSON-like text from outside: a tree or a ParseException, nothing else.
#include "MwJson.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArrayView text(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        const auto json = TMwJson::CreateFromText(text);
        (void)json->AsText();
        (void)json->KeyList();
    } catch (const ParseException&) {
    }
    try {
        (void)TMwJsonArray::CreateFromText(text)->AsText();
    } catch (const ParseException&) {
    }
    return 0;
}
