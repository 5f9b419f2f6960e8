/*
 * Checks that a push id counts as new once, in whatever order ids arrive, while the ledger keeps a
 * bounded number of them above a floor that rises as more are heard.
 */
#include "PushLedger.h"

#include <gtest/gtest.h>

#include <vector>

TEST(PushLedger, LetsEachPushThroughOnceWhateverTheOrder) {
    TPushLedger ledger(10, 4);
    struct TCase {
        qint64 Id;
        bool FirstTime;
    };
    const std::vector<TCase> cases = {
        {10, false},                          // at the floor: old news
        {12, true},  {11, true}, {12, false}, // out of order, then again
        {13, true},  {15, true}, {14, true},  // five above the floor now: 11 goes under it
        {11, false}, {16, true}, {14, false},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(ledger.Hear(c.Id), c.FirstTime) << c.Id;
    // Hearing 16 puts five ids, 12 to 16, above floor 11, one more than the four allowed, so the
    // floor moves up to 12.
    EXPECT_EQ(ledger.Floor(), 12);
}

TEST(PushLedger, AnIdBelowARaisedFloorCountsAsHeard) {
    TPushLedger ledger(0, 2);
    EXPECT_TRUE(ledger.Hear(5));
    EXPECT_TRUE(ledger.Hear(6));
    EXPECT_TRUE(ledger.Hear(7));
    EXPECT_EQ(ledger.Floor(), 5);
    EXPECT_FALSE(ledger.Hear(3)) << "an id this late is taken for heard; the floor stays where it is";
    EXPECT_EQ(ledger.Floor(), 5);
}
