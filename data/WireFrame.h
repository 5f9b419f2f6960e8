// Wire frames: the length of a parcel's image in ASCII decimal digits, one
// carriage return, then the image. TFrameAssembler cuts them out of a byte
// stream for every reader of frames (the session, task exchanges, the server):
// feed what arrives, take whole frames; bytes it cannot use are refused with a
// reason, and a refusal drops everything buffered.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <cstdint>

// The largest image any port accepts (32 MiB).
inline constexpr int64_t kMaxFrameLength = 33554432;

struct TWireFrameLimits {
    int MaxLineBytes;  // bytes waited on without a carriage return
    int64_t MaxLength; // largest image length accepted
};

// Limits of the message port, and of task and addressing exchanges and anything that serves them.
inline constexpr TWireFrameLimits kSessionFrameLimits{32, kMaxFrameLength};
inline constexpr TWireFrameLimits kTaskFrameLimits{20, kMaxFrameLength};

enum class TFrameRefusal {
    LineTooLong,      // no carriage return within the line limit
    EmptyLength,      // a carriage return first
    NotANumber,       // something other than digits before it
    LengthOutOfRange, // zero, or more than the limit
};
inline constexpr int kFrameRefusalKinds = 4;
const char* FrameRefusalText(TFrameRefusal refusal);

class TFrameAssembler {
public:
    explicit TFrameAssembler(const TWireFrameLimits& limits) : m_limits(limits) {}

    // What one read takes at most; a larger frame arrives over several.
    static constexpr int kLargestRead = 1 << 20;

    // Room for count more bytes after what is buffered, to receive into; Commit says how many came.
    char* Reserve(qsizetype count);
    void Commit(qsizetype count);
    void Feed(QByteArrayView bytes);

    struct TStep {
        enum TKind { NeedMore, Frame, Refused } Kind = NeedMore;
        QByteArray Image;                                  // Frame: the parcel image, length line removed
        qsizetype Taken = 0;                               // Frame: the bytes it took, length line included
        TFrameRefusal Reason = TFrameRefusal::LineTooLong; // Refused: why
        qsizetype Dropped = 0;                             // Refused: how many bytes went
    };
    // The next whole frame, or the refusal of what is buffered; NeedMore while a frame is incomplete.
    TStep Next();

    qsizetype Buffered() const { return m_buffer.size() - m_start; }
    void Clear();

private:
    TWireFrameLimits m_limits;
    QByteArray m_buffer; // what has not been taken starts at m_start
    qsizetype m_start = 0;
    qsizetype m_reserved = 0;
};
