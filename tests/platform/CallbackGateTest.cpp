// The gate that callbacks pass while their owner lives.
#include "CallbackGate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// The closer holds a pass of its own while it closes, so a Close that counted its own thread's
// calls would never return and the join would hang.
TEST(CallbackGate, CloseWaitsForCallsInsideOnOtherThreadsButNotForItsOwn) {
    TCallbackGate gate;
    std::atomic<bool> inside{false}, release{false}, left{false};
    std::thread caller([&] {
        TCallbackGate::TPass pass(gate);
        inside = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Set while the pass is still held, so a Close that waited for that pass to go is sure to
        // find it true.
        left = true;
    });
    while (!inside)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread closer([&] {
        TCallbackGate::TPass own(gate); // a call that closes its own object's gate
        gate.Close();
        EXPECT_TRUE(left.load()) << "Close returned while a call was still inside";
    });
    // Gives the closer time to get into Close, as the refusal below depends on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(gate.Enter()) << "closing: no new call enters";
    release = true;
    caller.join();
    closer.join();
    EXPECT_TRUE(gate.Closed());
}

} // namespace
