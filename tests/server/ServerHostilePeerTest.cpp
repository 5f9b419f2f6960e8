// Hostile clients against freightdesk-server: each breaks the frame or parcel
// rules in its own way on the task or the message port. Each is closed, and
// only it: a session that was there all along keeps its heartbeats answered.
#include "MwDefaults.h"
#include "MwProtocol.h"
#include "MwRequests.h"
#include "ScriptedClient.h"
#include "ServerProcess.h"
#include "TestBytes.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

QByteArray HeartbeatFrame() {
    TMwParcel heartbeat;
    heartbeat.SetCipherKey(QByteArray(kDefaultTransferKey.data(), qsizetype(kDefaultTransferKey.size())));
    PutHeartbeatRequest(heartbeat, 1);
    QByteArray wire;
    heartbeat.ToWireBytes(wire);
    return wire;
}

// A frame whose parcel image is changed by change, with its length line made to fit.
enum class Port { Task, Message };

struct HostileCase {
    const char* name;
    Port port;
    QByteArray bytes;
    const char* refusal; // the kind counted in stats
};

} // namespace

TEST(ServerHostilePeers, EachIsClosedAloneWhileAnotherSessionKeepsItsHeartbeats) {
    QTemporaryDir dir;
    QFile ini(dir.filePath("server.ini"));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write("[limits]\nframe_rate_seconds=1\n");
    ini.close();
    ServerProcess server({"--user", "admin:secret", "--config", ini.fileName()});
    ScriptedClient bystander(server.MessagePort());
    ASSERT_NE(bystander.LogIn("admin", "secret"), 0);

    const QByteArray heartbeat = HeartbeatFrame();
    const HostileCase cases[] = {
        {"a length line longer than 20 bytes", Port::Task, "123456789012345678901\r", "malformed_frame"},
        {"a length of 0", Port::Task, "0\r", "malformed_frame"},
        {"a negative length", Port::Message, "-5\rabcde", "malformed_frame"},
        {"a length that is no number", Port::Task, "12a\r", "malformed_frame"},
        {"a length beyond the limit", Port::Message, "33554433\r", "malformed_frame"},
        {"a frame that stops half-way, then nothing", Port::Task, "100\r" + QByteArray(50, 'x'), "slow_sender"},
        {"a directory that claims more data than the image holds", Port::Message,
         WithImage(heartbeat, [](QByteArray& image) { PutLe32(image, 4, 1 << 20); }), "malformed_frame"},
        {"a directory that claims more fields than it lists", Port::Task,
         WithImage(heartbeat, [](QByteArray& image) { PutLe32(image, 0, 100); }), "malformed_frame"},
    };
    int expected = 0, stalled = 0;
    for (const HostileCase& hostile : cases) {
        SCOPED_TRACE(hostile.name);
        ScriptedClient offender(hostile.port == Port::Task ? server.TaskPort() : server.MessagePort(), "127.0.0.2");
        ASSERT_TRUE(offender.Connected());
        offender.Send(hostile.bytes);
        EXPECT_TRUE(offender.WaitClosed(5000));
        EXPECT_TRUE(bystander.Heartbeat());
        (QByteArray(hostile.refusal) == "slow_sender" ? stalled : expected) += 1;
    }
    const QJsonObject refusals = QJsonDocument::fromJson(server.Control({"stats"})).object()["refusals"].toObject();
    EXPECT_EQ(refusals["malformed_frame"].toInt(), expected);
    EXPECT_EQ(refusals["slow_sender"].toInt(), stalled);
}

// 10,000 requests in one burst are answered in order, and the node stays with its other session.
TEST(ServerHostilePeers, AFloodOfRequestsIsAnsweredWithoutStarvingTheOthers) {
    ServerProcess server({"--user", "admin:secret"});
    ScriptedClient bystander(server.MessagePort());
    ASSERT_NE(bystander.LogIn("admin", "secret"), 0);
    ScriptedClient flood(server.MessagePort(), "127.0.0.2");
    ASSERT_NE(flood.ReceiveResponse(MwResponse::Welcome), nullptr);
    constexpr int kRequests = 10000;
    QByteArray burst;
    for (int i = 0; i < kRequests; ++i)
        burst += HeartbeatFrame();
    flood.Send(burst);
    EXPECT_TRUE(bystander.Heartbeat(10000));
    int answered = 0;
    while (flood.ReceiveResponse(MwResponse::Heartbeat, 10000))
        if (++answered == kRequests)
            break;
    EXPECT_EQ(answered, kRequests);
    EXPECT_TRUE(bystander.Heartbeat());
}
