// What the session refuses or drops is never silent: a logging category
// ("freightdesk.session", quiet unless its info messages are switched on, e.g.
// QT_LOGGING_RULES="freightdesk.session.info=true") and process-wide counters
// that tools can print.
#pragma once

#include "WireFrame.h"

#include <QLoggingCategory>
#include <cstdint>
#include <utility>
#include <vector>

Q_DECLARE_LOGGING_CATEGORY(lcSession)

enum class TSessionCounter {
    FrameLineTooLong, // frames refused, by reason (in TFrameRefusal's order)
    FrameEmptyLength,
    FrameNotANumber,
    FrameLengthOutOfRange,
    FrameNotAParcel,    // a whole frame that did not load as a parcel with fields
    RequestRingFull,    // requests refused by the full request ring
    RequestUnsent,      // requests the send thread dropped half-sent
    ResponseRingFull,   // received parcels dropped by the full response ring
    StaleAnswer,        // answers of a session that had already ended
    StaleRequest,       // requests made for a session that had ended, not sent on the next one
    ReceiverQueueFull,  // pushed messages dropped by a message receiver's full queue
    NodeTableFull,      // node entries refused by the full node table
    ListLinesDropped,   // lines of node, load and message-id lists beyond what is read
    ReconnectAttempts,  // recoveries a reconnector started
    ReconnectSuccesses, // recoveries that connected again
};
inline constexpr int kSessionCounterKinds = int(TSessionCounter::ReconnectSuccesses) + 1;

void Count(TSessionCounter counter, uint64_t times = 1);
void CountRefusedFrame(TFrameRefusal reason);
uint64_t CounterValue(TSessionCounter counter);
// Every counter back to zero, for a test that starts afresh.
void ResetSessionCounters();
// Every counter with its name, for printing.
std::vector<std::pair<const char*, uint64_t>> SessionCounterValues();
