// A pvText value from outside.
#include "MwParcel.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)TMwParcel::DecodeText(QByteArrayView(reinterpret_cast<const char*>(data), qsizetype(size)));
    return 0;
}
