// A "ConnectionVerifyId" from outside.
#include "MwFish.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArrayView text(reinterpret_cast<const char*>(data), qsizetype(size));
    // Both calls share one try, so text that makes the first throw EConvertError does not reach
    // the second.
    try {
        (void)DecodeVerifyText(text, "1234567");
        (void)DecodeVerifyText(text, "");
    } catch (const EConvertError&) {
    }
    return 0;
}
