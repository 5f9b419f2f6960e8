// A byte stream from outside, cut into frames in pieces of any size: every
// byte is taken by a frame, dropped with a reason, or still buffered, and
// nothing buffered outgrows what one frame and one piece can need.
#include "WireFrame.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    // The first byte picks the port's limits and the size of the pieces.
    const TWireFrameLimits limits = (data[0] & 1) ? kSessionFrameLimits : kTaskFrameLimits;
    const qsizetype piece = (data[0] >> 1) + 1;
    const QByteArrayView stream(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    TFrameAssembler frames(limits);
    qsizetype fed = 0, accounted = 0;
    for (qsizetype at = 0; at < stream.size(); at += piece) {
        const QByteArrayView bytes = stream.sliced(at, std::min(piece, stream.size() - at));
        frames.Feed(bytes);
        fed += bytes.size();
        for (auto step = frames.Next(); step.Kind != TFrameAssembler::TStep::NeedMore; step = frames.Next()) {
            if (step.Kind == TFrameAssembler::TStep::Frame) {
                if (step.Image.isEmpty() || step.Image.size() > limits.MaxLength || step.Taken <= step.Image.size())
                    std::abort();
                accounted += step.Taken;
            } else {
                accounted += step.Dropped;
            }
        }
        if (frames.Buffered() > limits.MaxLineBytes + 1 + limits.MaxLength + piece)
            std::abort();
    }
    if (accounted + frames.Buffered() != fed)
        std::abort();
    return 0;
}
