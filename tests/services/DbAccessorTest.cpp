// The database accessor and its pool: what the pool lends and keeps, and an
// accessor that is not ready.
#include "DbAccessor.h"
#include "InvalidBoxes.h"

#include <gtest/gtest.h>

namespace {

TEST(DBAPool, LendsFreshAccessorsUpToMaxObjects) {
    TDBAPool pool;
    std::vector<TDBAccessor*> lent;
    // No limit is set beforehand, so the ten successful loans and the nullptr that follows show
    // the default MaxObjects is 10. Tags follow the order of lending from 0, so the fourth
    // accessor carries 3.
    for (int i = 0; i < 10; ++i)
        lent.push_back(pool.BorrowAccessor());
    EXPECT_EQ(pool.BorrowAccessor(), nullptr);
    EXPECT_EQ(lent[3]->Tag, 3);
    lent[3]->SetTargetDatabaseId("changed");
    pool.ReturnAccessor(lent[3]); // from the middle: a free slot stays
    EXPECT_EQ(pool.SlotCount(), 10);
    // The only free slot is the one in the middle, so it is filled first and its number 3 comes
    // back as the Tag.
    TDBAccessor* again = pool.BorrowAccessor();
    EXPECT_EQ(again->Tag, 3);
    EXPECT_EQ(again->TargetDatabaseId(), QByteArray()); // always a fresh one
    // Slot 9 goes before slot 8, so each return frees the last slot: 10, 9, 8. Slots 0 to 7 stay
    // lent, slot 3 through its second accessor, hence eight loans.
    pool.ReturnAccessor(lent[9]);
    pool.ReturnAccessor(lent[8]);
    EXPECT_EQ(pool.SlotCount(), 8); // the table shrinks from its end
    EXPECT_EQ(pool.Lent(), 8);
}

TEST(DBAPool, MinAndMaxObjectsFollowTheirRules) {
    InvalidBoxes boxes;
    TDBAPool pool;
    // Each value lies one past its upper limit, 16 and 64.
    pool.SetMinObjects(17);
    pool.SetMaxObjects(65);
    EXPECT_EQ(boxes.Take(), QStringList({"Invalid value! (1-16 be allowed)", "Invalid value! (1-64 be allowed)"}));
    pool.SetMinObjects(4);
    pool.SetMaxObjects(4);
    EXPECT_EQ(pool.MaxObjects(), 4);
    // A maximum equal to the minimum (4 and 4) passes; 3 is below it and is refused.
    pool.SetMaxObjects(3);
    EXPECT_EQ(boxes.Take(), QStringList{"Invalid value! (MaxObjects must be higher than MinObjects)"});
    pool.SetMinObjects(8);
    EXPECT_EQ(pool.MaxObjects(), 8); // raised with the minimum
    TDBAccessor* accessor = pool.BorrowAccessor();
    // 20 is within 1-64, so the single loan alone causes the refusal.
    pool.SetMaxObjects(20);
    EXPECT_EQ(boxes.Take(), QStringList{"Can not change this property when objects have be allocated."});
    pool.ReturnAccessor(accessor);
}

TEST(DbAccessor, NotReadyFailsWithoutAnEventAndErrorsAreTakenOnce) {
    TDBAccessor accessor;
    int fails = 0;
    accessor.OnCommandFail = [&](TDBAccessor*) { ++fails; };
    TUserConnection connection; // not connected
    accessor.SetUserConnection(&connection);
    accessor.SetTargetNodeId("china");
    // The target database holds only blanks and the connection is not connected; rows must keep
    // its -1.
    accessor.SetTargetDatabaseId("  \t");
    int rows = -1;
    EXPECT_FALSE(accessor.ExecuteSQL("select 1", rows));
    EXPECT_EQ(rows, -1);
    EXPECT_EQ(fails, 0);
    QByteArray code, text;
    accessor.GetLastErrorInfo(code, text);
    EXPECT_EQ(code, QByteArray("0210705"));
    EXPECT_EQ(text, QByteArray("System not ready to commit task."));
    accessor.GetLastErrorInfo(code, text);
    EXPECT_TRUE(code.isEmpty() && text.isEmpty());
}

} // namespace
