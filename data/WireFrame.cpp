/*
 * Cuts a stream of received bytes into frames, where each frame is a decimal length, a carriage
 * return and that many bytes. Bytes enter through Feed, or through Reserve and Commit when the
 * caller writes into the buffer directly. Next takes one frame at a time from m_start onwards, so
 * it has to be called repeatedly when several frames have arrived together.
 */
#include "WireFrame.h"

#include <cstring>

namespace {

// More digits than any accepted length has cannot be a length line.
constexpr qsizetype kMaxDigits = 18;
// An empty buffer keeps this much room for the next frames; more is given back.
constexpr qsizetype kKeptCapacity = 65536;

// Reason has meaning only for Invalid, Length and HeaderBytes only for Complete.
struct TLengthLine {
    enum { NeedMore, Complete, Invalid } State = NeedMore;
    TFrameRefusal Reason = TFrameRefusal::LineTooLong;
    int64_t Length = 0;
    qsizetype HeaderBytes = 0; // digits plus the carriage return
};

// For "12\r" the result is Complete with Length 12 and HeaderBytes 3.
TLengthLine ParseLengthLine(QByteArrayView buffer, const TWireFrameLimits& limits) {
    TLengthLine line;
    const qsizetype cr = buffer.indexOf('\r');
    if (cr < 0) {
        // Without a carriage return the line may still be arriving, but an overlong one is refused
        // at once so that it cannot pile up.
        if (buffer.size() > limits.MaxLineBytes)
            line.State = TLengthLine::Invalid;
        return line;
    }
    // From here a plain return means refused, with LineTooLong as the preset reason.
    line.State = TLengthLine::Invalid;
    if (cr == 0) {
        line.Reason = TFrameRefusal::EmptyLength;
        return line;
    }
    if (cr > limits.MaxLineBytes)
        return line;
    int64_t length = 0;
    for (qsizetype i = 0; i < cr; ++i) {
        const char c = buffer[i];
        if (c < '0' || c > '9') {
            line.Reason = TFrameRefusal::NotANumber;
            return line;
        }
        // Eighteen digits fit in int64_t. Later ones are not added but are still checked, so a
        // letter among them is reported as NotANumber.
        if (i < kMaxDigits)
            length = length * 10 + (c - '0');
    }
    if (cr > kMaxDigits || length < 1 || length > limits.MaxLength) {
        line.Reason = TFrameRefusal::LengthOutOfRange;
        return line;
    }
    line.State = TLengthLine::Complete;
    line.Length = length;
    line.HeaderBytes = cr + 1;
    return line;
}

} // namespace

const char* FrameRefusalText(TFrameRefusal refusal) {
    switch (refusal) {
    case TFrameRefusal::LineTooLong:
        return "length line too long";
    case TFrameRefusal::EmptyLength:
        return "empty length";
    case TFrameRefusal::NotANumber:
        return "length not a number";
    case TFrameRefusal::LengthOutOfRange:
        return "length out of range";
    }
    return "";
}

char* TFrameAssembler::Reserve(qsizetype count) {
    // Waits until at least half the buffer has been taken, so a move never copies more bytes than
    // it frees.
    if (m_start > 0 && m_start >= m_buffer.size() / 2) {
        m_buffer.remove(0, m_start); // what was taken goes before the buffer grows
        m_start = 0;
    }
    const qsizetype used = m_buffer.size();
    m_buffer.resize(used + count);
    m_reserved = count;
    return m_buffer.data() + used;
}

// Must follow each Reserve before Next runs, with a count no larger than reserved: after reserving
// 4096, committing 100 removes 3996 bytes that Next would otherwise read as data.
void TFrameAssembler::Commit(qsizetype count) {
    // Reserve grew the buffer by its count; what did not arrive is given back.
    m_buffer.resize(m_buffer.size() - (m_reserved - count));
    m_reserved = 0;
}

void TFrameAssembler::Feed(QByteArrayView bytes) {
    std::memcpy(Reserve(bytes.size()), bytes.data(), size_t(bytes.size()));
    Commit(bytes.size());
}

TFrameAssembler::TStep TFrameAssembler::Next() {
    TStep step;
    const QByteArrayView pending = QByteArrayView(m_buffer).sliced(m_start);
    const TLengthLine line = ParseLengthLine(pending, m_limits);
    if (line.State == TLengthLine::Invalid) {
        step.Kind = TStep::Refused;
        step.Reason = line.Reason;
        // After a bad length line the start of the next frame is unknown, so everything pending is
        // dropped; it is counted before Clear empties the buffer.
        step.Dropped = pending.size();
        Clear();
        return step;
    }
    // Nothing is consumed for an incomplete frame; the next call parses its length line again.
    if (line.State == TLengthLine::NeedMore || pending.size() < line.HeaderBytes + line.Length)
        return step;
    step.Kind = TStep::Frame;
    // Copied out, because the view points into m_buffer, which Clear and Reserve change.
    step.Image = pending.sliced(line.HeaderBytes, qsizetype(line.Length)).toByteArray();
    step.Taken = line.HeaderBytes + qsizetype(line.Length);
    m_start += step.Taken;
    if (m_start == m_buffer.size())
        Clear();
    return step;
}

void TFrameAssembler::Clear() {
    if (m_buffer.capacity() > kKeptCapacity)
        m_buffer = QByteArray();
    else
        m_buffer.resize(0);
    m_start = 0;
}
