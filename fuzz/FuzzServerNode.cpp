// Bytes from peers on a node's message, task and addressing ports, all inside
// this process: the node cuts them into frames, loads parcels, checks
// envelopes, logs users in, answers heartbeats and runs its task handlers.
// Once every connection is gone, the node must hold nothing for them.
//
// An input is a list of records: a head byte, a length in two bytes (little
// endian), then that many bytes (fewer at the end of the input). The head byte
// modulo 4 says where the bytes go: 0 the message port, 1 the task port, 2 the
// addressing port; 3 opens a new message connection (a second session) and
// fresh task and addressing connections. The eight bytes of kSessionMarker
// anywhere in a record stand for the id of the session last logged in, so
// that heartbeats and task requests can name it.
#include "MiddlewareServer.h"
#include "MwDefaults.h"
#include "MwProtocol.h"
#include "ServerTasks.h"
#include "WireFrame.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int64_t kSessionMarker = 0x2152454B52414D53; // "SMARKER!"
// A node lives for this many inputs: what it remembers (failed logins, kept rows) stays bounded.
constexpr int kInputsPerNode = 256;
constexpr int kMaxMessageConnections = 4;
// A node that is still busy after this long is left as it is; the input goes on.
constexpr auto kSettleTime = std::chrono::seconds(5);

const QByteArray kKey(kDefaultTransferKey.data(), qsizetype(kDefaultTransferKey.size()));

void DropMessage(QtMsgType, const QMessageLogContext&, const QString&) {}

[[noreturn]] void Fail(const char* why) {
    std::fprintf(stderr, "server_node: %s\n", why);
    std::abort();
}

// A node of its own on free loopback ports, with a fresh data folder holding a file to offer and
// an ini file for the plug-in.
class TNodeUnderTest {
public:
    TNodeUnderTest() {
        TServerConfig config;
        config.AddressingPort = config.MessagePort = config.TaskPort = 0;
        config.Users["admin"] = {"secret", false};
        config.Users["solo"] = {"secret", true};
        config.Quiet = true;
        config.IdSeed = 1;
        config.TaskWorkers = 1;
        config.DataDir = m_data.path();
        config.Databases["hlx"] = "sqlite:" + m_data.path() + "/hlx.db";
        // The default grants: inserts of values, which end at once; what a query costs is the database's
        // affair, not the node's.
        config.Limits.LoginDelayMaxMs = 0; // failed logins are counted, but their answers do not wait
        TPeerNode peer;
        peer.NodeId = "tokyo";
        peer.NodeName = "tokyo";
        peer.NodeType = 1;
        peer.NodeAddress = "127.0.0.2";
        peer.MsgPort = 15882;
        peer.TaskPort = 15881;
        config.Peers.push_back(peer);
        QDir(m_data.path()).mkpath("upgradefiles");
        WriteFile("upgradefiles/rates.txt", QByteArray(3000, 'r'));
        WriteFile("rates.ini", "[tariff]\nzone=3\n");
        m_host = std::make_unique<TTaskHost>(config.TaskWorkers, config.TaskQueueLimit);
        m_node = std::make_unique<TMiddlewareServer>(config, *m_host);
        m_tasks = std::make_unique<TServerTasks>(*m_node, *m_host, m_node->Config());
        m_node->Start();
    }
    ~TNodeUnderTest() {
        m_host->Stop(); // before what the workers' jobs use
        m_tasks.reset();
        m_node.reset();
    }

    TMiddlewareServer& Node() { return *m_node; }
    const TTaskHost& Host() const { return *m_host; }

private:
    void WriteFile(const QString& name, const QByteArray& bytes) {
        QFile file(m_data.filePath(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            Fail("cannot write the node's data folder");
    }

    QTemporaryDir m_data;
    std::unique_ptr<TTaskHost> m_host;
    std::unique_ptr<TMiddlewareServer> m_node;
    std::unique_ptr<TServerTasks> m_tasks;
};

// One connection of a peer, a plain non-blocking socket: it sends what the input says and reads the
// node's answers, so that the node never waits for a reader.
struct TPeer {
    int Fd = -1;
    int LocalPort = 0;
    bool Closed = false; // by the node
    TFrameAssembler Answers{kSessionFrameLimits};

    explicit TPeer(int port) {
        Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Non-blocking, so that the fuzzer's timer signal cannot cut the connect short.
        if (Fd < 0 ||
            (::connect(Fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS))
            Fail(std::strerror(errno));
        pollfd writable{Fd, POLLOUT, 0};
        while (::poll(&writable, 1, -1) < 0 && errno == EINTR) {
        }
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(Fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
            Fail(std::strerror(error));
        // Closed with a reset: a connection closed in an orderly way by this side would wait out its
        // TIME_WAIT, and a thousand of those a second use up the local ports.
        const linger reset{1, 0};
        ::setsockopt(Fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        socklen_t length = sizeof address;
        ::getsockname(Fd, reinterpret_cast<sockaddr*>(&address), &length);
        LocalPort = ntohs(address.sin_port);
    }
    ~TPeer() { ::close(Fd); }
    TPeer(const TPeer&) = delete;
    TPeer& operator=(const TPeer&) = delete;

    // Takes what arrived, as parcels, and notes when the node has closed the connection.
    void Read(std::vector<std::unique_ptr<TMwParcel>>& parcels) {
        char buffer[16384];
        while (!Closed) {
            const ssize_t got = ::recv(Fd, buffer, sizeof buffer, MSG_DONTWAIT);
            Closed = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
            if (got <= 0)
                break;
            Answers.Feed(QByteArrayView(buffer, got));
        }
        for (auto step = Answers.Next(); step.Kind != TFrameAssembler::TStep::NeedMore; step = Answers.Next()) {
            auto parcel = std::make_unique<TMwParcel>();
            // The node writes nothing but whole, well-formed parcels.
            if (step.Kind == TFrameAssembler::TStep::Refused || !parcel->LoadFromBytes(step.Image))
                Fail("the node sent something other than a parcel");
            parcel->SetCipherKey(kKey);
            parcels.push_back(std::move(parcel));
        }
    }
};

class THarness {
public:
    void Run(QByteArrayView input) {
        if (!m_node || ++m_inputs > kInputsPerNode) {
            m_node.reset();
            m_node = std::make_unique<TNodeUnderTest>();
            m_inputs = 1;
        }
        m_sessionId = 0;
        OpenConnections();
        for (qsizetype at = 0; at + 3 <= input.size();) {
            const auto head = uint8_t(input[at]);
            const qsizetype length =
                std::min<qsizetype>(qFromLittleEndian<uint16_t>(input.data() + at + 1), input.size() - at - 3);
            const QByteArray bytes = WithSession(input.sliced(at + 3, length));
            at += 3 + length;
            switch (head % 4) {
            case 0:
                Send(m_messages.back().get(), bytes);
                break;
            case 1:
                Send(m_task.get(), bytes);
                break;
            case 2:
                Send(m_addressing.get(), bytes);
                break;
            default:
                OpenConnections();
                break;
            }
            Settle();
        }
        CloseConnections();
    }

private:
    TMiddlewareServer& Node() { return m_node->Node(); }
    bool WorkersIdle() const { return m_node->Host().Idle(); }

    // The node's connections: its children that are channels.
    std::vector<TFrameChannel*> Channels() {
        std::vector<TFrameChannel*> channels;
        for (QObject* child : Node().children())
            if (auto* channel = dynamic_cast<TFrameChannel*>(child))
                channels.push_back(channel);
        return channels;
    }

    QByteArray WithSession(QByteArrayView bytes) const {
        char marker[8], session[8];
        qToLittleEndian(kSessionMarker, marker);
        qToLittleEndian<int64_t>(m_sessionId, session);
        QByteArray out = bytes.toByteArray();
        return out.replace(QByteArrayView(marker, 8), QByteArrayView(session, 8));
    }

    void OpenConnections() {
        if (m_messages.size() == kMaxMessageConnections)
            m_messages.erase(m_messages.begin());
        m_messages.push_back(std::make_unique<TPeer>(Node().MessagePort()));
        m_task = std::make_unique<TPeer>(Node().TaskPort());
        m_addressing = std::make_unique<TPeer>(Node().AddressingPort());
        Settle();
    }

    void CloseConnections() {
        m_messages.clear();
        m_task.reset();
        m_addressing.reset();
        if (!Settle())
            return;
        // Nothing of the closed connections may stay behind.
        const nlohmann::ordered_json stats = Node().Stats();
        if (Node().SessionCount() != 0 || !Channels().empty())
            Fail("a session or channel outlived its connection");
        if (stats["unauthenticated"] != 0 || stats["heldFrameBytes"] != 0)
            Fail("the intake still counts closed connections");
    }

    void Send(TPeer* peer, const QByteArray& bytes) {
        if (peer->Closed)
            return;
        for (qsizetype sent = 0; sent < bytes.size();) {
            const ssize_t put =
                ::send(peer->Fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (put > 0) {
                sent += put;
            } else if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                Turn(); // the node reads on
            } else {
                return; // the node has closed the connection
            }
        }
    }

    // One turn of the node's loop, then the answers read.
    void Turn() {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        std::vector<std::unique_ptr<TMwParcel>> answers;
        for (const auto& peer : m_messages)
            peer->Read(answers);
        for (const auto& answer : answers)
            if (answer->GetInteger(MwField::ResponseId) == MwResponse::Login &&
                answer->GetBoolean(MwField::ProcessResult))
                m_sessionId = answer->GetInt64(MwField::SessionId);
        answers.clear();
        if (m_task)
            m_task->Read(answers);
        if (m_addressing)
            m_addressing->Read(answers);
    }

    // Whether the node has taken every byte sent to it, its workers are idle, its answers are out and
    // it holds a channel for exactly the connections still open.
    bool Quiet() {
        if (!WorkersIdle())
            return false;
        const std::vector<TFrameChannel*> channels = Channels();
        std::vector<const TPeer*> open;
        for (const auto& peer : m_messages)
            open.push_back(peer.get());
        open.push_back(m_task.get());
        open.push_back(m_addressing.get());
        qsizetype accepted = 0;
        for (const TPeer* peer : open) {
            if (!peer || peer->Closed)
                continue;
            const bool found = std::any_of(channels.begin(), channels.end(), [&](const TFrameChannel* channel) {
                return channel->Socket()->peerPort() == peer->LocalPort;
            });
            if (!found)
                return false; // not accepted yet, or closed by the node and not yet seen so
            ++accepted;
        }
        if (qsizetype(channels.size()) != accepted)
            return false; // closed connections still going
        for (const TFrameChannel* channel : channels) {
            QTcpSocket* socket = channel->Socket();
            int waiting = 0;
            if (::ioctl(int(socket->socketDescriptor()), FIONREAD, &waiting) != 0 || waiting > 0 ||
                socket->bytesAvailable() > 0 || socket->bytesToWrite() > 0)
                return false;
        }
        return true;
    }

    // Turns the node's loop until it is quiet twice running; false when it did not settle in time.
    bool Settle() {
        const auto due = std::chrono::steady_clock::now() + kSettleTime;
        int quietTurns = 0;
        while (quietTurns < 2) {
            Turn();
            quietTurns = Quiet() ? quietTurns + 1 : 0;
            if (std::chrono::steady_clock::now() > due)
                return false;
            if (quietTurns == 0 && !WorkersIdle())
                std::this_thread::yield();
        }
        return true;
    }

    std::unique_ptr<TNodeUnderTest> m_node;
    int m_inputs = 0;
    std::vector<std::unique_ptr<TPeer>> m_messages;
    std::unique_ptr<TPeer> m_task, m_addressing;
    qint64 m_sessionId = 0;
};

// The application goes after the node.
struct TProcess {
    int Argc = 1;
    char Name[16] = "fuzz";
    char* Argv[2] = {Name, nullptr};
    QCoreApplication Application{Argc, Argv};
    THarness Harness;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (qInstallMessageHandler(DropMessage), true);
    (void)quiet;
    static TProcess process;
    process.Harness.Run(QByteArrayView(reinterpret_cast<const char*>(data), qsizetype(size)));
    return 0;
}
