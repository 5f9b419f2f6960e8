// A gzip member from outside.
#include "MwZLibEx.h"
#include "WireFrame.h"

#include <cstdint>

// EZDecompressionError is the one exception caught; any other leaves the function and the fuzzer
// reports it as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TMemoryStream source(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size))), dest;
    try {
        GzipDecompressStream(&source, &dest, kMaxFrameLength);
    } catch (const EZDecompressionError&) {
    }
    return 0;
}
