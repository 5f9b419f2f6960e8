#include "WireFrame.h"

TLengthLine ParseLengthLine(QByteArrayView buffer, const TWireFrameLimits& limits) {
    const qsizetype cr = buffer.indexOf('\r');
    if (cr < 0) {
        TLengthLine waiting;
        if (buffer.size() > limits.MaxLineBytes)
            waiting.State = TLengthLine::Invalid;
        return waiting;
    }
    TLengthLine line;
    line.State = TLengthLine::Invalid;
    // More digits than any accepted length has cannot be a length line.
    if (cr == 0 || cr > limits.MaxLineBytes || cr > 18)
        return line;
    int64_t length = 0;
    for (qsizetype i = 0; i < cr; ++i) {
        const char c = buffer[i];
        if (c < '0' || c > '9')
            return line;
        length = length * 10 + (c - '0');
    }
    if (length < 1 || length > limits.MaxLength)
        return line;
    line.State = TLengthLine::Complete;
    line.Length = length;
    line.HeaderBytes = int(cr + 1);
    return line;
}
