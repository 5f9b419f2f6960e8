// One instance per user: the hand-over to a live first instance, and locks
// that belong to none.
#include "SingleInstance.h"

#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>
#include <gtest/gtest.h>

namespace {

TEST(SingleInstance, ShowPayloadIsTenBytesAndMatchedExactly) {
    const QByteArray show = SingleInstance::ShowPayload();
    EXPECT_EQ(show, QByteArray("s\0h\0o\0w\0\0\0", 10));
    EXPECT_TRUE(SingleInstance::IsShowPayload(show));
    EXPECT_TRUE(SingleInstance::IsShowPayload(show + QByteArray("junk after the NUL")));
    for (const char16_t* other : {u"Show", u"show ", u"sho", u""}) {
        const QString text = QString::fromUtf16(other);
        const QByteArray payload(reinterpret_cast<const char*>(text.utf16()), (text.size() + 1) * 2);
        EXPECT_FALSE(SingleInstance::IsShowPayload(payload)) << text.toStdString();
    }
}

struct Probe {
    explicit Probe(const QString& name, const QStringList& extra = {}) {
        process.start(FD_PROBE_PATH, QStringList{name} + extra);
    }
    QByteArray Line() {
        while (!process.canReadLine())
            if (!process.waitForReadyRead(10000))
                return {};
        return process.readLine().trimmed();
    }
    QProcess process;
};

TEST(SingleInstance, ASecondStartHandsOverAndEndsWithCodeZero) {
    const QString name = "Kelvora运价大全-" + QUuid::createUuid().toString();
    Probe first(name);
    ASSERT_EQ(first.Line(), QByteArray("first"));
    Probe second(name);
    ASSERT_TRUE(second.process.waitForFinished(10000));
    EXPECT_EQ(second.process.exitCode(), 0);
    EXPECT_EQ(first.Line(), QByteArray("show"));
    Probe other(name, {"Show"}); // another payload does nothing
    ASSERT_TRUE(other.process.waitForFinished(10000));
    EXPECT_EQ(first.Line(), QByteArray("ignored"));

    // A first instance that dies leaves its lock and socket behind: the next start is first again.
    first.process.kill();
    first.process.waitForFinished();
    Probe next(name);
    EXPECT_EQ(next.Line(), QByteArray("first"));
    next.process.kill();
    next.process.waitForFinished();
}

// A message that arrives in pieces is read whole before it is compared.
TEST(SingleInstance, AShowInTwoPiecesIsTakenWhole) {
    const QString name = "Kelvora运价大全-" + QUuid::createUuid().toString();
    Probe first(name);
    ASSERT_EQ(first.Line(), QByteArray("first"));
    const QByteArray message = QByteArray("\x0a\0\0\0", 4) + SingleInstance::ShowPayload();
    QLocalSocket socket;
    socket.connectToServer(SingleInstance(name).ChannelName());
    ASSERT_TRUE(socket.waitForConnected(5000));
    for (const QByteArray& piece : {message.left(7), message.mid(7)}) {
        socket.write(piece);
        ASSERT_TRUE(socket.waitForBytesWritten(5000));
        QThread::msleep(300);
    }
    ASSERT_TRUE(socket.waitForReadyRead(5000));
    EXPECT_EQ(socket.readAll(), QByteArray("1"));
    EXPECT_EQ(first.Line(), QByteArray("show"));

    // A message larger than any start sends is refused without reading it, and the first goes on.
    QLocalSocket greedy;
    greedy.connectToServer(SingleInstance(name).ChannelName());
    ASSERT_TRUE(greedy.waitForConnected(5000));
    greedy.write(QByteArray("\0\0\0\x40", 4) + QByteArray(1000, 'x'));
    EXPECT_TRUE(greedy.waitForDisconnected(5000));
    Probe second(name);
    ASSERT_TRUE(second.process.waitForFinished(10000));
    EXPECT_EQ(first.Line(), QByteArray("show"));
    first.process.kill();
    first.process.waitForFinished();
}

// Only a live first instance is handed over to: a lock of an ended process, or one that names no
// process (a start that died before it wrote it), is taken over; one that cannot be taken is reported.
TEST(SingleInstance, ALockThatIsNoLiveInstanceIsReportedOrTakenOver) {
    const struct {
        const char* what;
        std::function<void(const QString& lockPath)> plant;
        QByteArray answer;
    } cases[] = {
        {"a folder in the lock's place", [](const QString& path) { QDir().mkpath(path); }, "unguarded: "},
        {"a lock that names no process",
         [](const QString& path) {
             QFile lock(path);
             ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
             lock.write("not a lock\n");
         },
         "first"},
        {"an empty lock",
         [](const QString& path) {
             QFile lock(path);
             ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
         },
         "first"},
        {"a lock of a process that has ended",
         [](const QString& path) {
             QProcess ended;
             ended.start("true");
             ASSERT_TRUE(ended.waitForStarted());
             const qint64 pid = ended.processId(); // known only while it runs
             ended.waitForFinished();
             QFile lock(path);
             ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
             lock.write(QByteArray::number(pid) + "\nsingle_instance_probe\n" + QSysInfo::machineHostName().toUtf8() +
                        "\n");
         },
         "first"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir runtime;
        const QString name = "Kelvora运价大全-" + QUuid::createUuid().toString();
        c.plant(runtime.path() + "/" + SingleInstance(name).ChannelName() + ".lock");
        QProcess probe;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_RUNTIME_DIR", runtime.path());
        probe.setProcessEnvironment(environment);
        probe.start(FD_PROBE_PATH, {name});
        ASSERT_TRUE(probe.waitForStarted());
        if (c.answer == "first") {
            ASSERT_TRUE(probe.waitForReadyRead(10000));
            EXPECT_EQ(probe.readLine().trimmed(), QByteArray("first"));
            probe.kill();
            probe.waitForFinished();
            continue;
        }
        ASSERT_TRUE(probe.waitForFinished(10000));
        EXPECT_EQ(probe.exitCode(), 2);
        const QByteArray said = probe.readAllStandardOutput();
        EXPECT_TRUE(said.startsWith(c.answer)) << said.toStdString();
        EXPECT_TRUE(said.contains("cannot be taken")) << said.toStdString();
    }
}

} // namespace
