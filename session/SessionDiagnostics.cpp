/*
 * Counts refusals, drops and reconnects in one process-wide array indexed by the enumerator's
 * value. Count adds to a slot, CountRefusedFrame maps a frame refusal onto the same slots, and
 * SessionCounterValues pairs each slot with its printable name. The slots are atomics, so threads
 * may count at the same time without a lock.
 */
#include "SessionDiagnostics.h"

#include <atomic>

Q_LOGGING_CATEGORY(lcSession, "freightdesk.session", QtWarningMsg)

namespace {

std::atomic<uint64_t> g_counters[kSessionCounterKinds];

// Every counter has its name here; the compiler warns of one that has none.
const char* NameOf(TSessionCounter counter) {
    switch (counter) {
    case TSessionCounter::FrameLineTooLong:
        return "framesRefusedLineTooLong";
    case TSessionCounter::FrameEmptyLength:
        return "framesRefusedEmptyLength";
    case TSessionCounter::FrameNotANumber:
        return "framesRefusedNotANumber";
    case TSessionCounter::FrameLengthOutOfRange:
        return "framesRefusedLengthOutOfRange";
    case TSessionCounter::FrameNotAParcel:
        return "framesRefusedNotAParcel";
    case TSessionCounter::RequestRingFull:
        return "requestRingFull";
    case TSessionCounter::RequestUnsent:
        return "requestsUnsent";
    case TSessionCounter::ResponseRingFull:
        return "responseRingFull";
    case TSessionCounter::StaleAnswer:
        return "staleAnswersDropped";
    case TSessionCounter::StaleRequest:
        return "staleRequestsDropped";
    case TSessionCounter::ReceiverQueueFull:
        return "receiverQueueFull";
    case TSessionCounter::NodeTableFull:
        return "nodeTableFull";
    case TSessionCounter::ListLinesDropped:
        return "listLinesDropped";
    case TSessionCounter::ReconnectAttempts:
        return "reconnectAttempts";
    case TSessionCounter::ReconnectSuccesses:
        return "reconnectSuccesses";
    }
    // Reached only by a value that is no enumerator; the result is then empty rather than null, so
    // it can be printed as it is.
    return "";
}

} // namespace

void Count(TSessionCounter counter, uint64_t times) {
    g_counters[int(counter)] += times;
}

void CountRefusedFrame(TFrameRefusal reason) {
    // The cast below needs the refusal reasons to be the first four counters in the same order:
    // reason 2 counts as FrameNotANumber. The assertion checks the start and the number of kinds,
    // not their order, so reorder both enums together.
    static_assert(int(TSessionCounter::FrameLineTooLong) == 0 && kFrameRefusalKinds == 4);
    Count(TSessionCounter(int(reason)));
}

uint64_t CounterValue(TSessionCounter counter) {
    return g_counters[int(counter)].load();
}

void ResetSessionCounters() {
    for (std::atomic<uint64_t>& counter : g_counters)
        counter = 0;
}

std::vector<std::pair<const char*, uint64_t>> SessionCounterValues() {
    std::vector<std::pair<const char*, uint64_t>> values;
    // Each counter is loaded by itself, so values counted during the loop need not belong to one
    // instant.
    for (int i = 0; i < kSessionCounterKinds; ++i)
        values.emplace_back(NameOf(TSessionCounter(i)), g_counters[i].load());
    return values;
}
