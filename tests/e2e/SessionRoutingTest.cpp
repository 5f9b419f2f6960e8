// Where the connection's dispatcher takes each ResponseId, fed by a scripted
// peer over a real session socket: one row per id.
#include "PumpWait.h"
#include "ScriptedPeer.h"
#include "SessionFrames.h"
#include "WaitFor.h"

#include <QStringList>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace {

// A peer that welcomes the session and then writes whatever the test hands it.
class FeedingPeer {
public:
    // The handler is the consumer of a small queue: it writes the welcome first, then takes the
    // frames one at a time in the order Send queued them. It returns only when the destructor sets
    // m_stopping, so the session stays open for as long as the test feeds it.
    FeedingPeer()
        : m_peer([this](int socket) {
              ScriptedPeer::Write(socket, WelcomeFrame(31));
              for (;;) {
                  std::unique_lock lock(m_mutex);
                  // The predicate is tested under the lock before the thread sleeps, so a frame
                  // queued or a stop set earlier is not missed, and a spurious wake-up goes back
                  // to waiting.
                  m_more.wait(lock, [this] { return m_stopping || !m_frames.empty(); });
                  // The stop wins over the queue: frames still waiting at destruction are not
                  // written.
                  if (m_stopping)
                      return;
                  const QByteArray frame = m_frames.front();
                  m_frames.pop_front();
                  // The frame is already copied out, so the write below runs without the mutex and
                  // a slow socket cannot hold up Send.
                  lock.unlock();
                  ScriptedPeer::Write(socket, frame);
              }
          }) {}
    // This body runs before the members are destroyed, so the handler is told to return before
    // m_peer is torn down. Without it the handler would wait on the condition for good.
    ~FeedingPeer() {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_more.notify_all();
    }
    int Port() const { return m_peer.Port(); }
    // Returns as soon as the frame is queued, not when it is written or dispatched. Callers have
    // to wait for an effect of the frame before they check anything.
    void Send(const QByteArray& frame) {
        {
            std::lock_guard lock(m_mutex);
            m_frames.push_back(frame);
        }
        m_more.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_more;
    std::deque<QByteArray> m_frames;
    bool m_stopping = false;
    ScriptedPeer m_peer; // last: its thread goes before what it uses
};

// Both sender ids are always present, so the id a hook receives shows which one the dispatcher
// chose: "plugin-x" for ResponseId 21, "someone@china" for 22, and neither of them for 6, which
// arrives as "system@china".
QByteArray MessageFrame(int responseId, bool rpc, const char* title) {
    TMwParcel message;
    StartAnswer(message, responseId);
    message.PutCipherString(MwField::FromUserId, "someone@china");
    message.PutCipherString(MwField::FromPluginId, "plugin-x");
    if (rpc)
        message.PutRawString(MwField::RpcRequest, "call");
    message.PutText("title", title);
    return Frame(message);
}

TEST(ScriptedPeerSession, EachResponseIdIsRoutedToItsHook) {
    FeedingPeer peer;
    TUserConnection c;
    // Only the message port leads to the peer; the task and addressing ports are placeholders, as
    // no step here calls them.
    Configure(c, peer.Port(), 1, 1);
    QStringList seen;
    // The two hooks leave different prefixes, so a message that reaches the wrong one, or both,
    // shows up when the whole list is compared.
    c.OnMessageArrived = [&](TMwParcel& message, const QByteArray& fromId) {
        seen << "hook:" + message.GetText("title") + ":" + QString::fromUtf8(fromId);
    };
    c.OnRpcRequest = [&](TMwParcel& message) { seen << "rpc:" + message.GetText("title"); };
    ASSERT_TRUE(c.Connect()) << c.LastErrorCode().constData();

    const struct {
        int responseId;
        bool rpc;
        const char* expected; // what the row's message reaches, "" for nothing
    } rows[] = {
        {4, false, "hook:someone@china"},
        {4, true, "rpc"},
        {5, false, "hook:someone@china"},
        {5, true, "rpc"},
        {22, false, "hook:someone@china"},
        {22, true, "rpc"},
        {23, false, "hook:someone@china"},
        {23, true, "rpc"},
        {24, false, "hook:someone@china"},
        {24, true, "rpc"},
        {25, false, "hook:someone@china"},
        {25, true, "rpc"},
        {26, false, "hook:someone@china"},
        {26, true, "rpc"},
        {21, false, "hook:plugin-x"},
        {21, true, "rpc"},
        {6, true, "hook:system@china"},
        {7, true, "hook:system@china"},
        {8, true, "hook:system@china"},
        {9, true, "hook:system@china"},
        {10, true, "hook:system@china"},
        {11, true, "hook:system@china"},
        {13, true, "hook:system@china"},
        {14, true, "hook:system@china"},
        {15, true, "hook:system@china"},
        {16, true, "hook:system@china"},
        {17, true, "hook:system@china"},
        {18, true, "hook:system@china"},
        {19, false, "hook:system@china"},
        {19, true, "rpc"},
        {20, false, "hook:system@china"},
        {20, true, "rpc"},
        {27, false, ""},
        {0, false, ""},
        {8887, true, ""},
    };
    for (const auto& row : rows) {
        // Clearing is sound here because the previous row's end marker has already arrived, so
        // nothing of that row is still on its way.
        seen.clear();
        peer.Send(MessageFrame(row.responseId, row.rpc, "row"));
        // A row that expects nothing cannot be waited for directly. Once the marker is seen, an
        // empty list means that the row's message was dropped, not that it is late.
        peer.Send(MessageFrame(22, false, "end")); // dispatched in order: the row's message comes first
        ASSERT_TRUE(WaitFor([&] { return !seen.isEmpty() && seen.last().startsWith("hook:end"); }, 5000));
        seen.removeLast();
        QStringList expected;
        // Builds the text the hooks would have left for the title "row": "hook:plugin-x" becomes
        // "hook:row:plugin-x", and "rpc" becomes "rpc:row". The replacement changes every colon,
        // so an id in the table must not contain one.
        if (*row.expected)
            expected << (QString(row.expected).startsWith("rpc") ? "rpc:row"
                                                                 : QString(row.expected).replace(":", ":row:"));
        EXPECT_EQ(seen, expected) << "ResponseId " << row.responseId << (row.rpc ? " with a remote call" : "");
    }
}

// The answers on the message port change the session's state, each in its own way.
TEST(ScriptedPeerSession, EachAnswerChangesTheSessionItsWay) {
    // The steps share one session and build on each other, so their order matters: login comes
    // before logout, and the supplanting answer comes last because it ends the session.
    FeedingPeer peer;
    TUserConnection c;
    Configure(c, peer.Port(), 1, 1);
    QStringList events;
    c.OnLoginSuccess = [&](TUserConnection*) { events << "LoginSuccess"; };
    c.OnHeartbeatOk = [&](TUserConnection*) { events << "HeartbeatOk"; };
    c.OnNABArrived = [&](TUserConnection*) { events << "NABArrived"; };
    c.OnLoadQueryEnd = [&](TUserConnection*) { events << "LoadQueryEnd"; };
    c.OnUserSupplant = [&](TUserConnection*) { events << "UserSupplant"; };
    c.OnDisconnect = [&](TUserConnection*) { events << "Disconnect"; };
    ASSERT_TRUE(c.Connect());
    // Drops whatever connecting has recorded, so that the login is the first event the later
    // comparisons see.
    events.clear();
    // Does not clear the events itself. If the awaited event is already the last one, the wait
    // ends at once on the old entry, so the caller has to clear first, as the second heartbeat
    // does.
    auto settle = [&](const QByteArray& frame, const QString& last) {
        peer.Send(frame);
        return WaitFor([&] { return !events.isEmpty() && events.last() == last; }, 5000);
    };

    ASSERT_TRUE(settle(LoginAnswerFrame(), "LoginSuccess"));
    EXPECT_TRUE(c.LoggedIn());
    EXPECT_EQ(c.SessionId(), 4242);
    EXPECT_EQ(c.UserName(), QByteArray("admin"));

    TMwParcel heartbeat;
    StartAnswer(heartbeat, MwResponse::Heartbeat);
    heartbeat.PutBoolean(MwField::ProcessResult, true);
    heartbeat.PutInt64(MwField::PublicSessionId, 99);
    heartbeat.PutRawString(MwField::NodeList, "n#china\tN\t1\t10.0.0.5\t1\t2\r");
    ASSERT_TRUE(settle(Frame(heartbeat), "HeartbeatOk"));
    // The first entry is LoginSuccess from the step before. The node list has to be announced
    // ahead of the heartbeat's own event.
    EXPECT_EQ(events.mid(1), QStringList({"NABArrived", "HeartbeatOk"}));
    EXPECT_EQ(c.PublicSessionId(), 99);
    EXPECT_TRUE(c.NodeTable().Find("n#china"));

    TMwParcel refused;
    StartAnswer(refused, MwResponse::Heartbeat);
    refused.PutBoolean(MwField::ProcessResult, false);
    events.clear();
    ASSERT_TRUE(settle(Frame(refused), "HeartbeatOk"));
    EXPECT_EQ(events, QStringList({"HeartbeatOk"})) << "a refused heartbeat brings no node list";

    TMwParcel load;
    StartAnswer(load, MwResponse::LoadAnswer);
    load.PutBoolean(MwField::ProcessResult, true);
    // The fourth value, 5881, is the one read back as TaskPort below.
    load.PutRawString(MwField::BalanceNodeList, "china\t127.0.0.1\t1\t5881\t3\t4\t0.50\t\r");
    ASSERT_TRUE(settle(Frame(load), "LoadQueryEnd"));
    ASSERT_EQ(c.LoadTable().size(), 1u);
    EXPECT_EQ(c.LoadTable()[0].TaskPort, 5881);

    TMwParcel connectionInfo;
    StartAnswer(connectionInfo, MwResponse::Welcome);
    connectionInfo.PutBoolean(MwField::ProcessResult, true);
    connectionInfo.PutRawString(MwField::CompressMode, "LZO");
    ASSERT_TRUE(settle(Frame(connectionInfo), "NABArrived"));
    // The event alone does not show that the session survived the answer; running events a little
    // longer gives a disconnect time to show in the checks below.
    PumpWait(100);
    EXPECT_EQ(c.CompressMode(), QByteArray("LZO"));
    EXPECT_EQ(c.ConnectionId(), 31) << "no ConnectionId: the one of the welcome stays";
    EXPECT_TRUE(c.Connected()) << "no ConnectionVerifyId: nothing to verify";

    TMwParcel logout;
    StartAnswer(logout, MwResponse::Logout);
    peer.Send(Frame(logout));
    // None of the recorded events marks a logout, so the wait is on the state itself.
    ASSERT_TRUE(WaitFor([&] { return !c.LoggedIn(); }, 5000));
    EXPECT_TRUE(c.Connected()) << "the session stays open after a logout answer";

    TMwParcel supplanted;
    StartAnswer(supplanted, MwResponse::UserSupplanted);
    events.clear();
    ASSERT_TRUE(settle(Frame(supplanted), "Disconnect"));
    EXPECT_EQ(events, QStringList({"UserSupplant", "Disconnect"}));
    EXPECT_FALSE(c.Connected());
}

} // namespace
