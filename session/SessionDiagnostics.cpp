#include "SessionDiagnostics.h"

#include <atomic>

Q_LOGGING_CATEGORY(lcSession, "freightdesk.session", QtWarningMsg)

namespace {

std::atomic<uint64_t> g_counters[kSessionCounterKinds];

constexpr const char* kNames[kSessionCounterKinds] = {
    "framesRefusedLineTooLong", "framesRefusedEmptyLength", "framesRefusedNotANumber", "framesRefusedLengthOutOfRange",
    "framesRefusedNotAParcel",  "requestRingFull",          "requestsUnsent",          "responseRingFull",
    "staleAnswersDropped",      "receiverQueueFull",        "nodeTableFull",           "reconnectAttempts",
    "reconnectSuccesses",
};

} // namespace

void Count(TSessionCounter counter) {
    ++g_counters[int(counter)];
}

void CountRefusedFrame(TFrameRefusal reason) {
    static_assert(int(TSessionCounter::FrameLineTooLong) == 0 && kFrameRefusalKinds == 4);
    Count(TSessionCounter(int(reason)));
}

uint64_t CounterValue(TSessionCounter counter) {
    return g_counters[int(counter)].load();
}

std::vector<std::pair<const char*, uint64_t>> SessionCounterValues() {
    std::vector<std::pair<const char*, uint64_t>> values;
    for (int i = 0; i < kSessionCounterKinds; ++i)
        values.emplace_back(kNames[i], g_counters[i].load());
    return values;
}
