// An LZO form from outside; and whatever bytes come in must survive a round trip.
#include "MwZLibEx.h"
#include "WireFrame.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    TMemoryStream source(bytes), dest;
    (void)LzoDecompressStream(&source, &dest, kMaxFrameLength);
    TMemoryStream plain(bytes), packed, back;
    if (!LzoCompressStream(&plain, &packed) || !LzoDecompressStream(&packed, &back, bytes.size()) ||
        back.Bytes() != bytes)
        std::abort();
    return 0;
}
