/*
 * Checks a bounded first-in, first-out queue of owned parcels against its two limits: a slot count
 * and an optional byte budget, measured by a callback given at construction. The tests build their
 * own rings, so neither depends on the other.
 */
#include "ParcelRing.h"

#include <gtest/gtest.h>

namespace {

TEST(ParcelRing, FullRingRefusesAndFifoOrderHolds) {
    TParcelRing ring(4);
    for (int i = 0; i < 4; ++i) {
        auto parcel = std::make_unique<TMwParcel>();
        parcel->PutInteger("N", i);
        EXPECT_TRUE(ring.Put(std::move(parcel)));
    }
    EXPECT_FALSE(ring.Put(std::make_unique<TMwParcel>()));
    EXPECT_EQ(ring.Count(), 4);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ((*ring.Take())->GetInteger("N"), i);
    // Two of four slots were freed, so the count becomes 4 - 2 + 1 = 3.
    EXPECT_TRUE(ring.Put(std::make_unique<TMwParcel>())); // indices wrap
    EXPECT_EQ(ring.Count(), 3);
    ring.Reset();
    EXPECT_EQ(ring.Count(), 0);
    EXPECT_FALSE(ring.Take());
}

TEST(ParcelRing, ARingWithABudgetRefusesWhatWouldTakeItPast) {
    TParcelRing ring(8, 1000, [](const std::unique_ptr<TMwParcel>&) { return qint64(400); });
    EXPECT_TRUE(ring.Put(std::make_unique<TMwParcel>()));
    EXPECT_TRUE(ring.Put(std::make_unique<TMwParcel>()));
    EXPECT_FALSE(ring.Put(std::make_unique<TMwParcel>())) << "1200 bytes > 1000";
    EXPECT_EQ(ring.Bytes(), 800);
    ring.Take();
    // Taking one item leaves 400 bytes, and 400 + 400 = 800 fits the budget again.
    EXPECT_TRUE(ring.Put(std::make_unique<TMwParcel>()));
    TParcelRing small(8, 100, [](const std::unique_ptr<TMwParcel>&) { return qint64(400); });
    EXPECT_TRUE(small.Put(std::make_unique<TMwParcel>())) << "an empty ring takes one item whatever its size";
}

} // namespace
