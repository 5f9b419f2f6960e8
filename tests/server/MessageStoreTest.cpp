// Messages kept for absent users are in the state database: they outlive
// the store that kept them, are handed over once, in order, and only within
// the retention time.
#include "MessageStore.h"
#include "MiddlewareServer.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <thread>

namespace {

class MessageStoreTest : public testing::Test {
protected:
    QString Spec() const { return "sqlite:" + m_dir.filePath("state.db"); }
    // Declared before the host and so destroyed after it: the folder with the database is removed
    // once the host is gone.
    QTemporaryDir m_dir;
    TTaskHost m_host{2, 16}; // its workers' connections; the tests call on the workers' behalf
};

} // namespace

TEST_F(MessageStoreTest, KeptMessagesOutliveTheStoreAndAreHandedOverOnce) {
    const QByteArray first = NewMessageId(), second = NewMessageId();
    {
        TMessageStore store(m_host, Spec(), 72);
        ASSERT_TRUE(store.Keep(0, {"Bob", "carol"}, first));
        ASSERT_TRUE(store.Keep(1, {"bob"}, second));
    }
    TMessageStore reopened(m_host, Spec(), 72);
    // Worker 1 gets what workers 0 and 1 kept, in the order it was kept, and the name matches in
    // any letter case. Taking clears the message for bob alone, so carol still gets the first one
    // below.
    EXPECT_EQ(reopened.TakeFor(1, "BOB"), (QList<QByteArray>{first, second}));
    EXPECT_TRUE(reopened.TakeFor(0, "bob").isEmpty()) << "each message is reported once";
    EXPECT_EQ(reopened.TakeFor(0, "carol"), QList<QByteArray>{first});
}

TEST_F(MessageStoreTest, MessagesOlderThanTheRetentionAreNotReported) {
    TMessageStore store(m_host, Spec(), 0);
    ASSERT_TRUE(store.Keep(0, {"bob"}, NewMessageId()));
    // With a retention of 0 a message is too old as soon as its age passes zero; the pause makes
    // sure that time has moved on between keeping and taking.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(store.TakeFor(0, "bob").isEmpty());
}

TEST_F(MessageStoreTest, WorkersKeepAndTakeAtTheSameTimeWithoutLosingAny) {
    TMessageStore store(m_host, Spec(), 72);
    constexpr int kEach = 200;
    QList<QByteArray> taken;
    std::thread keeper([&] {
        for (int i = 0; i < kEach; ++i)
            ASSERT_TRUE(store.Keep(0, {"bob"}, "K" + QByteArray::number(i)));
    });
    for (int i = 0; i < kEach; ++i)
        taken += store.TakeFor(1, "bob");
    keeper.join();
    // The loop's last take may come before the keeper's last messages, so one more after the join
    // collects the rest.
    taken += store.TakeFor(1, "bob");
    EXPECT_EQ(taken.size(), kEach);
    // One message lost and another taken twice would still add up to 200; the set of distinct ids
    // shows the difference.
    EXPECT_EQ(QSet<QByteArray>(taken.begin(), taken.end()).size(), kEach) << "none twice";
}

TEST_F(MessageStoreTest, AMessageDeliveredElsewhereIsForgottenForThoseItReached) {
    TMessageStore store(m_host, Spec(), 72);
    ASSERT_TRUE(store.Keep(0, {"bob", "carol"}, "M1"));
    ASSERT_TRUE(store.Keep(0, {"bob"}, "M2"));
    ASSERT_TRUE(store.Forget(0, {"BOB"}, "M1"));
    EXPECT_EQ(store.TakeFor(0, "bob"), QList<QByteArray>{"M2"});
    EXPECT_EQ(store.TakeFor(0, "carol"), QList<QByteArray>{"M1"});
}

TEST(MessageIds, AreUniqueAcrossCalls) {
    QSet<QByteArray> ids;
    for (int i = 0; i < 1000; ++i)
        ids.insert(NewMessageId());
    EXPECT_EQ(ids.size(), 1000);
}
