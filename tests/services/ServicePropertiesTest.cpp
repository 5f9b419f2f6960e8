// Every service takes a task time-out of 1 to 300 seconds and refuses the rest.
#include "DbAccessor.h"
#include "InvalidBoxes.h"
#include "MsgReceiver.h"
#include "RemoteIniFile.h"

#include <gtest/gtest.h>

namespace {

TEST(ServiceProperties, EveryTaskTimeoutAcceptsOneTo300Seconds) {
    InvalidBoxes boxes;
    TMsgReceiver receiver;
    TDBAccessor accessor;
    TRemoteIniFile ini;
    // The three services are reached through pairs of setter and getter, so one loop can check
    // them all without a common base class.
    const std::vector<std::pair<std::function<void(int)>, std::function<int()>>> timeouts = {
        {[&](int v) { receiver.SetTaskTimeout(v); }, [&] { return receiver.TaskTimeout(); }},
        {[&](int v) { accessor.SetTaskTimeout(v); }, [&] { return accessor.TaskTimeout(); }},
        {[&](int v) { ini.SetTaskTimeout(v); }, [&] { return ini.TaskTimeout(); }},
    };
    for (const auto& [set, get] : timeouts) {
        // 30 seconds is the default before any call.
        EXPECT_EQ(get(), 30);
        set(300);
        set(0);
        set(301);
        EXPECT_EQ(get(), 300);
        set(1);
        EXPECT_EQ(get(), 1);
        // One box each for 0 and 301, while 300 and 1 raise none. Taking them here leaves the next
        // service an empty list.
        EXPECT_EQ(boxes.Take(), QStringList(2, "Invalid value! (Must be 1-300 seconds)"));
    }
}

} // namespace
