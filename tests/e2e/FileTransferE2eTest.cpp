// Block downloads from a real freightdesk-server: the block arithmetic, the
// leading run of done blocks, resuming, compressed blocks in both modes, what
// the server refuses, and a second Download asked for during the wait.
#include "FileTransfer.h"
#include "InProcessServer.h"
#include "InvalidValueBox.h"
#include "PumpWait.h"
#include "ServerProcess.h"
#include "SessionFrames.h"
#include "SocketPool.h"
#include "TestBytes.h"
#include "WaitFor.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

const QStringList kUsers{"--user", "admin:secret"};

// The server, connection and transfer belong to one test. The test body calls Start itself because
// the server's arguments differ from test to test, and it has to come before Publish, which asks
// the server for its data folder.
class FileTransferE2e : public testing::Test {
protected:
    // May be called more than once in a test: each call puts a new server in place of the old one
    // and points the same connection and transfer at it, as the compression test does once per
    // mode.
    void Start(const QStringList& extra = {}) {
        m_server = std::make_unique<ServerProcess>(kUsers + extra);
        Configure(m_connection, m_server->MessagePort(), m_server->TaskPort(), m_server->AddressingPort());
        ASSERT_TRUE(m_connection.Connect() && m_connection.Login());
        m_transfer.SetUserConnection(&m_connection);
        m_transfer.SetTargetNodeId("china");
        // The lock pairs with the one in Progress(), because reports may be made while the
        // download's workers run. The two outcome counters below have no lock; the tests read them
        // after Download has returned.
        m_transfer.OnFileTransferProgress = [this](int maxBlocks, int okBlocks) {
            std::lock_guard lock(m_progressMutex);
            m_progress.emplace_back(maxBlocks, okBlocks);
        };
        m_transfer.OnDownloadSuccess = [this](TFileTransfer*) { ++m_successes; };
        m_transfer.OnDownloadFail = [this](TFileTransfer*) { ++m_failures; };
    }

    // Puts a file where the server offers files for download; the client names it "upgradefiles\\" + name.
    QByteArray Publish(const QString& name, qsizetype size, int seed = 1) {
        const QString path = m_server->DataDir() + "/upgradefiles/" + name;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        const QByteArray content = Pattern(size, seed);
        // The content is certain to be on disk only when file is destroyed on return, which closes
        // and flushes it. The returned bytes are what a test later compares with the downloaded
        // copy.
        file.write(content);
        return content;
    }

    QString Local(const QString& name) const { return m_local.filePath(name); }

    // Returns a copy made under the lock, so a test can walk through the reports without holding
    // the mutex against the handler.
    std::vector<std::pair<int, int>> Progress() {
        std::lock_guard lock(m_progressMutex);
        return m_progress;
    }

    std::unique_ptr<ServerProcess> m_server;
    TUserConnection m_connection;
    TFileTransfer m_transfer;
    QTemporaryDir m_local;
    std::mutex m_progressMutex;
    std::vector<std::pair<int, int>> m_progress;
    int m_successes = 0, m_failures = 0;
};

// The cases share one local name, so each download meets the file the previous case left. The
// content check therefore also shows that a shorter file leaves no tail behind: 16384 bytes come
// after 20000, and an empty file after 300000.
TEST_F(FileTransferE2e, DownloadsWholeFilesInBlocksAndReportsTheLeadingRun) {
    Start();
    const struct {
        qsizetype size;
        int blockSize;
        int threads;
        int blocks;
    } cases[] = {
        {20000, 8192, 4, 3}, // blocks of 8192, 8192 and 3616 bytes
        {16384, 8192, 4, 2}, // two workers for two blocks
        {1, 8192, 1, 1},     {300'000, 1000, 16, 300},
        {0, 8192, 4, 0}, // an empty file: an empty local file, no block asked for
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes in blocks of " << c.blockSize);
        const QByteArray content = Publish("module.bin", c.size, int(c.size));
        // The transfer serves all the cases, so old reports must go first: case two ends at 2
        // blocks, and after the 3 of case one that would look like a step backwards.
        m_progress.clear();
        m_transfer.SetBlockSize(c.blockSize);
        m_transfer.SetThreadCount(c.threads);
        const int successes = m_successes;
        ASSERT_TRUE(m_transfer.Download("upgradefiles\\module.bin", Local("module.bin"), 0))
            << m_transfer.ErrorCode().constData() << " " << m_transfer.ErrorText().constData();
        EXPECT_EQ(m_successes, successes + 1);
        EXPECT_TRUE(ReadFile(Local("module.bin")) == content);
        const auto progress = Progress();
        // With no block there is no report, and back() on an empty vector would be undefined, so
        // this case ends here.
        if (c.blocks == 0) {
            EXPECT_TRUE(progress.empty());
            continue;
        }
        ASSERT_FALSE(progress.empty());
        // The final report has to name the full count on both sides. The reports before it may
        // skip numbers, since one late block can join several finished ones to the run; the loop
        // below therefore asks for growth, not for steps of one.
        EXPECT_EQ(progress.back(), std::make_pair(c.blocks, c.blocks));
        for (size_t i = 1; i < progress.size(); ++i)
            EXPECT_GT(progress[i].second, progress[i - 1].second) << "reports only grow";
    }
    EXPECT_EQ(m_transfer.TaskTimeout(), 120); // the download's time-out stays
}

// The pool lends a released socket again only after two seconds: a worker that gave its socket back
// after each block would open a connection per block, thousands a download, beyond a process's limit.
TEST_F(FileTransferE2e, ADownloadHoldsOneConnectionPerWorker) {
    Start();
    const QByteArray content = Publish("many.bin", 200'000);
    m_transfer.SetBlockSize(100); // 2000 blocks
    m_transfer.SetThreadCount(4);
    // Taken just before the download so that sockets already open in the pool do not count. With 4
    // workers the difference may be at most 5, while 2000 blocks on sockets of their own would go
    // far beyond it.
    const int before = TaskSocketPool().OpenCount();
    ASSERT_TRUE(m_transfer.Download("upgradefiles\\many.bin", Local("many.bin"), 0));
    EXPECT_TRUE(ReadFile(Local("many.bin")) == content);
    EXPECT_LE(TaskSocketPool().OpenCount() - before, 4 + 1) << "the workers' sockets and the size query's";
}

TEST_F(FileTransferE2e, CompressedBlocksArriveWholeInBothModes) {
    for (const char* mode : {"GZIP", "LZO"}) {
        SCOPED_TRACE(mode);
        // The mode is a command-line argument of the server, so each one needs a new process.
        Start({"--compress-mode", mode});
        QByteArray text;
        // Repeated lines compress well. Each is 46 bytes long, so the loop stops after 2174 of
        // them, at 100004 bytes.
        while (text.size() < 100'000)
            text += "SHANGHAI;ROTTERDAM;40HC 2150;valid 2026-12-31\n";
        QDir(m_server->DataDir()).mkpath("upgradefiles");
        QFile file(m_server->DataDir() + "/upgradefiles/rates.txt");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
        // Closed by hand because the download runs while file is still in scope; until then the
        // tail of the text could sit in the write buffer and the server would see a shorter file.
        file.close();
        m_transfer.CompressBlock = true;
        ASSERT_TRUE(m_transfer.Download("upgradefiles\\rates.txt", Local("rates.txt"), 0))
            << m_transfer.ErrorText().constData();
        EXPECT_TRUE(ReadFile(Local("rates.txt")) == text);
        // Ends the session with this server before the next Start replaces it and logs in again on
        // the same connection object.
        m_connection.Disconnect();
    }
}

TEST_F(FileTransferE2e, ResumesFromTheFirstMissingBlock) {
    Start();
    const QByteArray content = Publish("big.bin", 100'000);
    m_transfer.SetBlockSize(8192);
    ASSERT_TRUE(m_transfer.Download("upgradefiles\\big.bin", Local("big.bin"), 0));
    // Blocks from 5 on are lost locally; blocks below are taken as present.
    QFile partial(Local("big.bin"));
    // ReadWrite keeps what is there. WriteOnly alone would truncate the file and lose blocks 0 to
    // 4 as well, which the resumed download takes as present and does not fetch.
    ASSERT_TRUE(partial.open(QIODevice::ReadWrite));
    partial.seek(5 * 8192);
    // Zeros cover bytes 40960 to 99999, 59040 in all, so the file keeps its full length and only
    // its content shows whether blocks 5 to 12 were fetched again.
    partial.write(QByteArray(content.size() - 5 * 8192, '\0'));
    partial.close();
    m_progress.clear();
    ASSERT_TRUE(m_transfer.Download("upgradefiles\\big.bin", Local("big.bin"), 5));
    EXPECT_TRUE(ReadFile(Local("big.bin")) == content);
    ASSERT_FALSE(Progress().empty());
    // Reports count from the start of the file, not from the resume point. The five blocks taken
    // as present are already in the run, so the first report is 6 or more and the last is 13 of
    // 13, not 8 of 8.
    EXPECT_GT(Progress().front().second, 5);
    EXPECT_EQ(Progress().back(), std::make_pair(13, 13));
}

TEST_F(FileTransferE2e, ASixtyFourMebibyteFileArrivesByteForByte) {
    Start();
    const QByteArray content = Publish("large.bin", 64 << 20, 64);
    // 64 MiB in blocks of 256 KiB divide evenly into 256, so there is no short last block here.
    m_transfer.SetBlockSize(256 << 10);
    m_transfer.SetThreadCount(16);
    ASSERT_TRUE(m_transfer.Download("upgradefiles\\large.bin", Local("large.bin"), 0))
        << m_transfer.ErrorText().constData();
    EXPECT_TRUE(ReadFile(Local("large.bin")) == content);
    EXPECT_EQ(Progress().back(), std::make_pair(256, 256));
}

TEST_F(FileTransferE2e, EachFailureHasItsCodeAndText) {
    Start();
    // No block size is set before the table runs, so its rows rest on the transfer's initial one.
    // They need 20000 bytes to make 3 blocks: first block 3 is then the end of the file and
    // accepted, 4 lies past it.
    Publish("small.bin", 20000);
    // The link itself sits in the offered folder but its target does not, so a check of the name
    // alone would let it through.
    QFile::link("/etc/hostname", m_server->DataDir() + "/upgradefiles/outside-link");
    QDir(m_server->DataDir()).mkpath("upgradefiles/sub");
    // A link that stays inside the offered folder is followed.
    ASSERT_EQ(
        ::symlink("../small.bin", QFile::encodeName(m_server->DataDir() + "/upgradefiles/sub/alias.bin").constData()),
        0);
    // Gives the server.ini rows a file that exists. Without it the refusal could simply mean that
    // nothing was found; the check for hlx.db below serves the same purpose.
    QFile settings(m_server->DataDir() + "/server.ini");
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write("[users]\nadmin=secret\n");
    settings.close();
    // A null code marks a row that has to succeed. The refused rows must set exactly this code and
    // text.
    const struct {
        const char* remote;
        int firstBlock;
        const char* code;
        const char* text;
    } cases[] = {
        {"upgradefiles\\small.bin", 3, nullptr, nullptr}, // the block count: nothing left to fetch
        {"upgradefiles\\small.bin", 4, "0250204", "Invalid first block Id."},
        {"upgradefiles\\small.bin", -1, "0250204", "Invalid first block Id."},
        {"upgradefiles\\no-such.bin", 0, "0250203", "Get remote file size failed."},
        {"..\\etc\\hostname", 0, "0250203", "Get remote file size failed."},
        {"/etc/hostname", 0, "0250203", "Get remote file size failed."},
        {"C:\\windows\\win.ini", 0, "0250203", "Get remote file size failed."},
        {"upgradefiles\\outside-link", 0, "0250203", "Get remote file size failed."},
        {"upgradefiles\\..\\server.ini", 0, "0250203", "Get remote file size failed."},
        {"upgradefiles\\sub\\..\\..\\server.ini", 0, "0250203", "Get remote file size failed."},
        {"upgradefiles\\sub\\alias.bin", 0, nullptr, nullptr},
        {"upgradefiles\\sub", 0, "0250203", "Get remote file size failed."}, // a folder
        // Only what is offered for download: not the server's settings nor its database.
        {"server.ini", 0, "0250203", "Get remote file size failed."},
        {"hlx.db", 0, "0250203", "Get remote file size failed."},
    };
    ASSERT_TRUE(QFile::exists(m_server->DataDir() + "/hlx.db"));
    // Leaves a complete local copy, which the row starting at block 3 needs: it resumes with
    // nothing to fetch.
    ASSERT_TRUE(m_transfer.Download("upgradefiles\\small.bin", Local("small.bin"), 0));
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.remote << " from block " << c.firstBlock);
        const int failures = m_failures;
        const bool ok = m_transfer.Download(c.remote, Local("small.bin"), c.firstBlock);
        EXPECT_EQ(ok, c.code == nullptr);
        // A refusal calls the failure handler exactly once, and a success does not call it at all.
        EXPECT_EQ(m_failures, failures + (ok ? 0 : 1));
        if (c.code) {
            EXPECT_EQ(m_transfer.ErrorCode(), c.code);
            EXPECT_EQ(m_transfer.ErrorText(), c.text);
        }
    }

    // A resumed download whose local file cannot be opened.
    EXPECT_FALSE(m_transfer.Download("upgradefiles\\small.bin", Local("missing/small.bin"), 1));
    EXPECT_EQ(m_transfer.ErrorCode(), "0250206");
    EXPECT_EQ(m_transfer.ErrorText(), "Open local file failed.");

    // Not ready: no target node, then no session.
    m_transfer.SetTargetNodeId("");
    EXPECT_FALSE(m_transfer.Download("upgradefiles\\small.bin", Local("x"), 0));
    EXPECT_EQ(m_transfer.ErrorCode(), "0250202");
    // Each setting is put back before the next one is spoiled, so that every code below has a
    // single cause. The last two refusals share code 0250202, and only the restored node and block
    // size tie the second to the lost session.
    m_transfer.SetTargetNodeId("china");
    m_transfer.SetBlockSize(0);
    EXPECT_FALSE(m_transfer.Download("upgradefiles\\small.bin", Local("x"), 0));
    EXPECT_EQ(m_transfer.ErrorCode(), "0250208");
    EXPECT_FALSE(QFile::exists(Local("x"))); // refused before anything was made
    m_transfer.SetBlockSize(8192);
    m_connection.Disconnect();
    EXPECT_FALSE(m_transfer.Download("upgradefiles\\small.bin", Local("x"), 0));
    EXPECT_EQ(m_transfer.ErrorCode(), "0250202");
    EXPECT_EQ(m_transfer.ErrorText(), "System not ready to transfer.");
}

// A block the server refuses fails the download with the server's text; what came stays.
TEST_F(FileTransferE2e, ABlockTheServerRefusesFailsTheDownloadWithTheServersText) {
    Start();
    const QByteArray content = Publish("shrinking.bin", 10000);
    m_transfer.SetBlockSize(1000);
    m_transfer.SetThreadCount(4); // the workers stopped by the failure must not hide its text
    const QString served = m_server->DataDir() + "/upgradefiles/shrinking.bin";
    bool shrunk = false;
    // Takes the place of the fixture's handler, so Progress() stays empty in this test. The first
    // report can come only once block 0 has arrived, which is why the first 1000 bytes can be
    // relied on at the end.
    m_transfer.OnFileTransferProgress = [&](int, int) {
        if (!std::exchange(shrunk, true))
            QFile::resize(served, 2500); // the file shrinks on the server while it is fetched
    };
    EXPECT_FALSE(m_transfer.Download("upgradefiles\\shrinking.bin", Local("shrinking.bin"), 0));
    EXPECT_EQ(m_transfer.ErrorCode(), "0250207");
    EXPECT_EQ(m_transfer.ErrorText(), "Remote Error is [The block lies outside the file.]");
    EXPECT_EQ(m_failures, 1);
    const QByteArray partial = ReadFile(Local("shrinking.bin"));
    // The local file has its full length although blocks are missing, so its size says nothing
    // about how much arrived.
    EXPECT_EQ(partial.size(), 10000);
    EXPECT_TRUE(partial.startsWith(content.left(1000)));
}

// The caller's events run during the wait; a Download asked for from one of them finds it busy.
TEST_F(FileTransferE2e, ASecondDownloadFromInsideTheWaitIsRefusedAsBusy) {
    Start();
    const QByteArray content = Publish("big.bin", 400'000);
    m_transfer.SetBlockSize(4096);
    m_transfer.SetThreadCount(1);
    // Starts as true so that the test fails if the timer never fires during the wait.
    bool inner = true;
    QByteArray innerCode;
    // Nothing runs the timer until this thread handles events, which first happens inside the
    // outer Download. One worker fetching 98 blocks of 4096 bytes keeps that wait going long
    // enough.
    QTimer::singleShot(0, [&] {
        inner = m_transfer.Download("upgradefiles\\big.bin", Local("other.bin"), 0);
        // Copied at once, because both calls report through the same transfer and the outer
        // download is still running.
        innerCode = m_transfer.ErrorCode();
    });
    ASSERT_TRUE(m_transfer.Download("upgradefiles\\big.bin", Local("big.bin"), 0))
        << m_transfer.ErrorText().constData();
    EXPECT_FALSE(inner);
    EXPECT_EQ(innerCode, "0250201");
    EXPECT_TRUE(ReadFile(Local("big.bin")) == content);
    EXPECT_FALSE(QFile::exists(Local("other.bin")));
}

TEST_F(FileTransferE2e, ALinkPlantedAtTheLocalNameIsReplacedNotWrittenThrough) {
    Start();
    const QByteArray content = Publish("module.bin", 5000);
    QFile victim(Local("victim.txt"));
    ASSERT_TRUE(victim.open(QIODevice::WriteOnly));
    victim.write("keep me");
    victim.close();
    // The download's target name now leads to victim.txt. Opening that name for writing would
    // follow the link and overwrite the victim.
    ASSERT_TRUE(QFile::link(Local("victim.txt"), Local("module.bin")));
    ASSERT_TRUE(m_transfer.Download("upgradefiles\\module.bin", Local("module.bin"), 0));
    EXPECT_EQ(ReadFile(Local("victim.txt")), "keep me");
    // Reading module.bin would follow a link too, so matching content alone would not prove that
    // the link was replaced.
    EXPECT_FALSE(QFileInfo(Local("module.bin")).isSymLink());
    EXPECT_TRUE(ReadFile(Local("module.bin")) == content);
}

TEST_F(FileTransferE2e, ThreadCountOutsideOneToSixteenIsRefused) {
    QString shown;
    // Refusals are reported through this handler rather than a return value. It captures a local
    // variable, so it has to be taken out again before the test ends. No server is needed here.
    SetInvalidValueHandler([&](const QString& text) { shown = text; });
    for (int count : {0, 17, -1}) {
        m_transfer.SetThreadCount(count);
        EXPECT_EQ(shown, "Invalid value! (1-16 threads allowed)");
        // A refused count leaves the earlier one in force, here the 4 a new transfer starts with.
        EXPECT_EQ(m_transfer.ThreadCount(), 4);
    }
    m_transfer.SetThreadCount(16);
    EXPECT_EQ(m_transfer.ThreadCount(), 16);
    SetInvalidValueHandler(nullptr);
}

// The workers, the caller's wait and the progress reports as ThreadSanitizer sees them: the node
// runs inside this process, since the sanitizer cannot follow a forked server.
TEST(ThreadedDownload, SixteenWorkersReportInTurnWhileTheCallersEventsRun) {
    InProcessServer server(InProcessServer::QuietConfig("admin", "secret"));
    const QByteArray content = Pattern(600'000, 3);
    QDir(server.Config().DataDir).mkpath("upgradefiles");
    QFile file(server.Config().DataDir + "/upgradefiles/big.bin");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();
    TUserConnection c;
    Configure(c, server.MessagePort(), server.TaskPort(), server.AddressingPort());
    ASSERT_TRUE(c.Connect() && c.Login());

    TFileTransfer transfer;
    transfer.SetUserConnection(&c);
    transfer.SetTargetNodeId("china");
    transfer.SetThreadCount(16);
    transfer.SetBlockSize(4096);
    transfer.CompressBlock = true;
    // Atomic because the handler can run on different worker threads while the test's own thread
    // waits in Download.
    std::atomic<bool> inHandler{false};
    std::atomic<int> overlaps{0}, last{0}, backwards{0};
    transfer.OnFileTransferProgress = [&](int, int okBlocks) {
        // exchange hands back the old value: true means another call has not yet left the handler,
        // so two reports overlapped.
        if (inHandler.exchange(true))
            ++overlaps;
        // An equal count is wrong as well, since each report must be larger than the one before.
        if (okBlocks <= last)
            ++backwards;
        last = okBlocks;
        std::this_thread::sleep_for(std::chrono::microseconds(200)); // widens any overlap
        inHandler = false;
    };
    int ticks = 0;
    QTimer timer;
    // The timer belongs to this thread, so a plain int will do, and ticks stays at 0 if Download
    // blocks without handling events.
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(5);
    QTemporaryDir local;
    ASSERT_TRUE(transfer.Download("upgradefiles\\big.bin", local.filePath("big.bin"), 0))
        << transfer.ErrorText().constData();
    EXPECT_TRUE(ReadFile(local.filePath("big.bin")) == content);
    // Rounded up: 600000 bytes in blocks of 4096 make 146 full ones and a rest, so 147.
    EXPECT_EQ(last, (600'000 + 4095) / 4096);
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(backwards, 0);
    EXPECT_GT(ticks, 0) << "the caller's events ran during the wait";
    c.Disconnect();
}

// A node inside this process whose block answers a test can hold back or fail.
class ServedBlocks : public testing::Test {
protected:
    static constexpr int kBlock = 8192;

    void SetUp() override {
        m_server = std::make_unique<InProcessServer>(InProcessServer::QuietConfig("admin", "secret"));
        QDir(m_server->Config().DataDir).mkpath("upgradefiles");
        QFile file(m_server->Config().DataDir + "/upgradefiles/rates.bin");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(m_content);
        file.close();
        Configure(m_connection, m_server->MessagePort(), m_server->TaskPort(), m_server->AddressingPort());
        ASSERT_TRUE(m_connection.Connect() && m_connection.Login());
        // Kept before any test registers its own handler. The replacements below forward to this
        // one and not to whatever is registered at the time, so calling them repeatedly, as the
        // loop over held blocks does, does not stack wrappers.
        m_server->Run([this](TMiddlewareServer& node) { m_served = node.TaskHandler(MwTask::FileBlock); });
        m_transfer.SetUserConnection(&m_connection);
        m_transfer.SetTargetNodeId("china");
        m_transfer.SetBlockSize(kBlock);
        // Holding a block back needs more than one worker: one waits for the held answer while the
        // others fetch the rest. A single worker stuck on block 0 would never ask for the blocks
        // that release it.
        m_transfer.SetThreadCount(4);
        m_transfer.OnFileTransferProgress = [this](int maxBlocks, int okBlocks) {
            std::lock_guard lock(m_progressMutex);
            m_progress.emplace_back(maxBlocks, okBlocks);
            // Checked under the same lock that guards both lists, so a report is sorted by whether
            // the held answer had gone out when it was made.
            if (!m_released)
                m_beforeRelease.push_back(okBlocks);
        };
    }
    void TearDown() override { m_connection.Disconnect(); }

    // The node answers block `held` only once it has answered every other block of the file.
    void HoldBackUntilTheRestIsAnswered(int held) {
        // Reset before the new handler is in place, because the previous round left it true and
        // the reports of this round would not be recorded.
        m_released = false;
        m_server->Run([this, held](TMiddlewareServer& node) {
            struct Hold {
                std::mutex mutex; // the node's workers answer blocks at once
                int answeredOthers = 0;
                TTaskReply reply;
                std::unique_ptr<TMwParcel> answer;
            };
            // Shared by the handler and the reply callbacks it hands out, which may outlive a
            // single request. Each call makes a new one, so the count starts at zero again.
            auto hold = std::make_shared<Hold>();
            node.RegisterDeferredTask(
                MwTask::FileBlock,
                [this, original = m_served, held, hold](const TTaskContext& context, const TMwParcel& request,
                                                        std::unique_ptr<TMwParcel> answer, const TTaskReply& reply) {
                    // Blocks are told apart by their byte offset: block 5 is the request for
                    // offset 40960.
                    const bool isHeld = request.GetInteger(MwField::BlockOffset) == qint64(held) * kBlock;
                    // The original handler still makes the real answer. Only its reply is
                    // intercepted, so the held block goes out late but unchanged.
                    original(context, request, std::move(answer), [=, this](std::unique_ptr<TMwParcel> made) {
                        std::lock_guard lock(hold->mutex);
                        if (isHeld) {
                            hold->reply = reply;
                            hold->answer = std::move(made);
                        } else {
                            reply(std::move(made));
                            ++hold->answeredOthers;
                        }
                        // Tested after either branch, since the held answer may be made before or
                        // after the 19 others. Sending it empties hold->answer, so it cannot go
                        // out twice.
                        if (hold->answer && hold->answeredOthers == kBlocks - 1) {
                            // Set before the answer is sent. The other way round, the client could
                            // already report past the held block while reports still counted as
                            // made before the release.
                            m_released = true;
                            hold->reply(std::move(hold->answer));
                        }
                    });
                });
        });
    }

    // The node refuses block `failed` the first time it is asked for.
    void FailOnce(int failed) {
        m_server->Run([this, failed](TMiddlewareServer& node) {
            // Held by shared pointer because an atomic cannot be copied, and copies of the handler
            // must agree on whether the failure has been used up.
            auto done = std::make_shared<std::atomic<bool>>(false);
            node.RegisterDeferredTask(
                MwTask::FileBlock,
                [original = m_served, failed, done](const TTaskContext& context, const TMwParcel& request,
                                                    std::unique_ptr<TMwParcel> answer, const TTaskReply& reply) {
                    // The order of the two tests matters: the flag is touched only for the chosen
                    // block. Otherwise the first request for any other block would use it up and
                    // nothing would fail.
                    if (request.GetInteger(MwField::BlockOffset) != qint64(failed) * kBlock || done->exchange(true))
                        return original(context, request, std::move(answer), reply);
                    FailTask(*answer, "9009999", "The disk did not answer.");
                    reply(std::move(answer));
                });
        });
    }

    std::vector<std::pair<int, int>> Progress() {
        std::lock_guard lock(m_progressMutex);
        return m_progress;
    }

    static constexpr int kBlocks = 20;
    // 100 bytes short of 20 full blocks, 163740 in all, so the last block holds 8092 bytes and the
    // count is still 20.
    const QByteArray m_content = Pattern(kBlocks * kBlock - 100, 11);
    std::unique_ptr<InProcessServer> m_server;
    TDeferredTaskHandler m_served; // the node's own block handler; called on its workers
    TUserConnection m_connection;
    TFileTransfer m_transfer;
    QTemporaryDir m_local;
    std::mutex m_progressMutex;
    std::vector<std::pair<int, int>> m_progress;
    std::atomic<bool> m_released{false}; // the held block's answer went out
    std::vector<int> m_beforeRelease;    // the reports made before; guarded by m_progressMutex
};

// Blocks done after a missing one are not reported until it arrives.
TEST_F(ServedBlocks, ABlockHeldBackHoldsTheReportsAtTheRunBeforeIt) {
    // The first block, one in the middle and the last: the run is stopped at its very start, part
    // of the way and just before its end.
    for (const int held : {0, 5, kBlocks - 1}) {
        SCOPED_TRACE(testing::Message() << "block " << held << " held back");
        m_progress.clear();
        m_beforeRelease.clear();
        HoldBackUntilTheRestIsAnswered(held);
        ASSERT_TRUE(m_transfer.Download("upgradefiles\\rates.bin", m_local.filePath("rates.bin"), 0))
            << m_transfer.ErrorText().constData();
        EXPECT_TRUE(ReadFile(m_local.filePath("rates.bin")) == m_content);
        const auto progress = Progress();
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back(), std::make_pair(kBlocks, kBlocks));
        for (size_t i = 1; i < progress.size(); ++i)
            EXPECT_GT(progress[i].second, progress[i - 1].second) << "each leading run once";
        std::lock_guard lock(m_progressMutex);
        // The count of a leading run is also the index of the first missing block. With block 5
        // held, blocks 0 to 4 allow a report of 5, but 6 would claim the missing one.
        for (const int ok : m_beforeRelease)
            EXPECT_LE(ok, held) << "a report passed the missing block";
    }
}

// The server fails a block once: the download fails with the server's text, and a second one from
// the first block the reports left missing finishes the file byte for byte.
TEST_F(ServedBlocks, ADownloadThatLostABlockResumesFromTheFirstMissingOne) {
    FailOnce(7);
    const QString local = m_local.filePath("rates.bin");
    EXPECT_FALSE(m_transfer.Download("upgradefiles\\rates.bin", local, 0));
    EXPECT_EQ(m_transfer.ErrorText(), "Remote Error is [The disk did not answer.]");
    // The last count reported doubles as the block to resume from; with no report at all that is
    // block 0. It may be below 7 if an earlier block was still missing when the download failed.
    const int firstMissing = Progress().empty() ? 0 : Progress().back().second;
    EXPECT_LE(firstMissing, 7);
    EXPECT_FALSE(ReadFile(local) == m_content);
    m_progress.clear();
    // The failure was used up by the first download, so block 7 is now answered normally.
    ASSERT_TRUE(m_transfer.Download("upgradefiles\\rates.bin", local, firstMissing))
        << m_transfer.ErrorText().constData();
    EXPECT_TRUE(ReadFile(local) == m_content);
    // The resumed download counts the blocks it skipped, so it too ends at 20 of 20.
    EXPECT_EQ(Progress().back(), std::make_pair(kBlocks, kBlocks));
}

} // namespace
