// Every test of the session starts afresh: no pooled task socket of an earlier test, counters at zero,
// and the clock where real time has it, whatever the test before moved or left behind.
#include "SessionDiagnostics.h"
#include "SocketPool.h"
#include "SteadyClock.h"

#include <gtest/gtest.h>

namespace {

class TSessionTestReset : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override {
        TaskSocketPool().CloseIdle();
        SteadyClock::ResetForTests();
        ResetSessionCounters();
    }
};

const bool g_registered = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new TSessionTestReset);
    return true;
}();

} // namespace
