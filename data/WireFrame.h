// The length line of a wire frame: ASCII decimal digits and one carriage
// return before the parcel image. Every reader of frames (session, task
// exchanges, the server, the tool) parses it here with its own limits.
#pragma once

#include <QByteArrayView>
#include <cstdint>

struct TWireFrameLimits {
    int MaxLineBytes;  // bytes waited on without a carriage return
    int64_t MaxLength; // largest image length accepted
};

struct TLengthLine {
    enum Status { NeedMore, Complete, Invalid } State = NeedMore;
    int64_t Length = 0;  // image length, when Complete
    int HeaderBytes = 0; // digits plus the carriage return, when Complete
};

// Reads the length line at the start of buffer.
TLengthLine ParseLengthLine(QByteArrayView buffer, const TWireFrameLimits& limits);

// Limits of the session socket, of task and addressing exchanges, and of anything that serves them.
inline constexpr TWireFrameLimits kSessionFrameLimits{32, INT32_MAX};
inline constexpr TWireFrameLimits kTaskFrameLimits{20, 33554432};
