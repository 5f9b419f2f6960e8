// server-load: drives a running freightdesk-server with many clients at once
// from one epoll loop on one thread: message-port sessions that log in and keep
// their heartbeats, pushes timed from the command that sends them, and task
// connections that run statements back to back. Each mode prints one JSON line.
//
//   server-load sessions N        --msg-port P --server-pid PID [--settle S] [--measure S]
//   server-load push-all N        --msg-port P --server-bin FILE --data DIR [--rounds R]
//   server-load inserts C SECONDS --task-port P [--statement SQL]
//   server-load slow-statement N  --msg-port P --task-port P --server-bin FILE --data DIR [--statement SQL]
// Common: --host ADDR (127.0.0.1), --user U:P (admin:secret), --sources K (16: client sockets are spread
// over 127.0.0.2 .. 127.0.0.K+1), --ramp R (32 sessions connecting or logging in at most),
// --login-seconds S (15: a session not logged in by then is opened again), --heartbeat-seconds S (140).
#include "MwDefaults.h"
#include "MwParcel.h"
#include "MwProtocol.h"
#include "MwRequests.h"
#include "WireFrame.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nlohmann/json.hpp>
#include <queue>
#include <random>
#include <set>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Puts load on a server from a single thread and reduces what comes back to one JSON object. A
// mode function builds a TLoadLoop from the parsed options, opens peers on it and passes time
// through RunUntil, outside which no socket, timer or child event is handled. Inside the loop a
// peer's bytes go from Receive through its frame assembler to OnSessionFrame or to the mode's
// OnTask callback, and answers go back through Send and Flush. Peers are known everywhere by their
// index in one growing vector. Times are steady-clock nanoseconds, with 0 meaning that something
// has not happened, and errors travel as exceptions to main.
extern char** environ;

namespace {

using json = nlohmann::ordered_json;

// The length is taken from the constant's size, not from a terminator. The one key serves both
// directions: outgoing parcels get it when they are built, incoming ones in Receive before a field
// is read.
const QByteArray kKey(kDefaultTransferKey.data(), qsizetype(kDefaultTransferKey.size()));
constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNsPerSecond = 1000000000;

// The steady clock does not jump when the wall clock is set, so differences between two readings
// are true durations. The values mean nothing outside this process and its machine.
int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t SecondsNs(double seconds) {
    return int64_t(seconds * double(kNsPerSecond));
}

[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error(what);
}

// ---- options ----

struct TOptions {
    std::vector<std::string> Positional;
    std::map<std::string, std::string> Named;

    // An absent option gives the fallback, while an option given as an empty string gives that
    // empty string.
    std::string Text(const std::string& name, const std::string& fallback = {}) const {
        const auto it = Named.find(name);
        return it == Named.end() ? fallback : it->second;
    }
    std::string Required(const std::string& name) const {
        const auto it = Named.find(name);
        if (it == Named.end())
            Fail("--" + name + " is required");
        return it->second;
    }
    // Text that is not a number makes std::stod throw, which main reports as the error of the run.
    double Number(const std::string& name, double fallback) const {
        const auto it = Named.find(name);
        return it == Named.end() ? fallback : std::stod(it->second);
    }
    int Count(size_t index) const {
        if (index >= Positional.size())
            Fail("missing count");
        return std::stoi(Positional[index]);
    }
};

// Parsing starts at 2 because argv[1] is the mode. An option always takes the next argument as its
// value, even one that starts with dashes, and a repeated option keeps its last value. For
// "sessions 500 --ramp 64" the result is Positional {"500"} and Named {"ramp": "64"}.
TOptions ParseOptions(int argc, char** argv) {
    TOptions options;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--", 0) == 0) {
            if (i + 1 >= argc)
                Fail(arg + " needs a value");
            options.Named[arg.substr(2)] = argv[++i];
        } else {
            options.Positional.push_back(arg);
        }
    }
    return options;
}

// ---- figures ----

// Nearest-rank percentile of milliseconds; 0 for none.
double Percentile(std::vector<double> values, double q) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // With 10 values, q 0.5 gives rank 5, the fifth smallest, and q 0.99 gives ceil(9.9) = 10, the
    // largest. The lower bound of 1 keeps the index from going below zero when q is 0.
    const size_t rank = size_t(std::max(1.0, std::ceil(q * double(values.size()))));
    return values[std::min(values.size(), rank) - 1];
}

// Scales, rounds and scales back: 1.237 with 2 digits becomes 123.7, then 124, then 1.24.
double Round(double value, int digits = 2) {
    const double scale = std::pow(10.0, digits);
    return std::round(value * scale) / scale;
}

json Spread(const std::vector<double>& ms) {
    return {{"count", ms.size()},
            {"p50Ms", Round(Percentile(ms, 0.5))},
            {"p99Ms", Round(Percentile(ms, 0.99))},
            {"maxMs", Round(ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()))}};
}

// A line "Key:   value kB" of /proc/PID/status, in KiB.
long ProcStatusKiB(int pid, const char* key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // The key is passed with its colon, so that it matches a whole name and not the start of a
    // longer one. The number starts after the key and one separator; std::stol skips further
    // blanks and stops before the unit.
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(std::strlen(key) + 1));
    Fail("no process " + std::to_string(pid));
}

// User plus system time of a process and all its threads, in clock ticks.
long long CpuTicks(int pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold blanks or parentheses, so the
    // search runs from the end of the text. Splitting from the start would shift the fields for
    // such a name.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        Fail("no process " + std::to_string(pid));
    // After the command's closing parenthesis: field 3 (state) onwards; utime and stime are 14 and 15.
    std::vector<std::string> fields;
    // Skips the parenthesis and the blank after it. Field n then lands at index n - 3, so 14 and
    // 15 are read at 11 and 12, and 13 fields are enough. A line cut short makes at() throw
    // instead of giving a wrong figure.
    size_t at = close + 2;
    while (at < stat.size() && fields.size() < 13) {
        const size_t space = stat.find(' ', at);
        fields.push_back(stat.substr(at, space - at));
        at = space == std::string::npos ? stat.size() : space + 1;
    }
    return std::stoll(fields.at(11)) + std::stoll(fields.at(12));
}

// ---- wire ----

QByteArray Wire(const TMwParcel& parcel) {
    // A parcel that cannot be written as a frame ends the run, so callers can rely on getting a
    // complete one.
    QByteArray wire;
    if (!parcel.ToWireBytes(wire))
        Fail("a request did not fit a frame");
    return wire;
}

QByteArray LoginWire(const QByteArray& user, const QByteArray& password) {
    TMwParcel login;
    login.SetCipherKey(kKey);
    PutLoginRequest(login, user, password, "china");
    return Wire(login);
}

QByteArray HeartbeatWire(int64_t sessionId) {
    TMwParcel heartbeat;
    heartbeat.SetCipherKey(kKey);
    PutHeartbeatRequest(heartbeat, sessionId);
    return Wire(heartbeat);
}

// Task 107 in the administrator's form, as the client sends it.
QByteArray StatementWire(const QByteArray& user, const QByteArray& password, const std::string& sql) {
    TMwParcel request;
    request.SetCipherKey(kKey);
    PutCredentialTaskEnvelope(request, user, password);
    request.PutInteger(MwField::TaskId, MwTask::ExecuteSql);
    request.PutCipherString(MwField::DatabaseId, "hlx");
    request.PutText(MwField::SQLCommand, QString::fromStdString(sql));
    return Wire(request);
}

// ---- the loop ----

struct TPeer {
    // A session goes Connecting, AwaitWelcome, AwaitLogin, LoggedIn; a task connection goes
    // Connecting, Ready. Either can become Closed from any state, and Closed is final: a retry is
    // a new peer. The closed one keeps its place in the vector, because epoll data, timers and
    // index sets refer to peers by position.
    enum class TKind { Session, Task };
    enum class TState { Connecting, AwaitWelcome, AwaitLogin, LoggedIn, Ready, Closed };

    TPeer(TKind kind) : Kind(kind), Frames(kind == TKind::Session ? kSessionFrameLimits : kTaskFrameLimits) {}

    TKind Kind;
    TState State = TState::Connecting;
    int Fd = -1;
    TFrameAssembler Frames;
    // Filled while the connection is being made or when the socket takes no more; bytes leave from
    // the front, so frames keep their order.
    QByteArray Out; // not yet written
    QByteArray Heartbeat;
    int64_t HeartbeatIntervalNs = 0;
    int64_t NextHeartbeatNs = 0;
    int64_t HeartbeatSentNs = 0; // 0: none outstanding
    // Kept when the session is lost later, so a push that did arrive still counts in the figures.
    int64_t PushNs = 0;          // when the last push arrived; 0: not since reset
    int64_t RequestSentNs = 0;   // task connections
    int64_t LoginDueNs = 0;      // sessions still logging in
};

struct TRoundTrip {
    int64_t SentNs;
    int64_t AnsweredNs;
    double Ms() const { return double(AnsweredNs - SentNs) / kNsPerMs; }
};

// Milliseconds of the round trips that keep(trip) selects.
std::vector<double> RoundTripMs(const std::vector<TRoundTrip>& trips,
                                const std::function<bool(const TRoundTrip&)>& keep = {}) {
    std::vector<double> ms;
    for (const TRoundTrip& trip : trips)
        if (!keep || keep(trip))
            ms.push_back(trip.Ms());
    return ms;
}

// The caller owns this object, and the loop holds a pointer to it from Spawn until ChildEnded. It
// must therefore stay at its address and outlive the command. EndNs is 0 while the command runs,
// and Status is the raw value from waitpid, not an exit code.
struct TChild {
    pid_t Pid = 0;
    int PidFd = -1;
    int OutFd = -1;
    int64_t StartNs = 0;
    int64_t EndNs = 0;
    int Status = 0;
    std::string Output;
};

// Owns the sockets, the timers and the counters. It takes no locks, so one thread must make all
// calls, and callbacks run inside RunUntil. Opening a peer may move the vector, which ends the
// validity of earlier TPeer references; code that may have opened one must fetch the peer again by
// index. The random generator has a fixed seed, so the sequence of heartbeat phases repeats from
// run to run.
class TLoadLoop {
public:
    explicit TLoadLoop(const TOptions& options)
        : m_host(options.Text("host", "127.0.0.1")), m_sources(int(options.Number("sources", 16))),
          m_ramp(int(options.Number("ramp", 32))), m_loginNs(SecondsNs(options.Number("login-seconds", 15))),
          m_heartbeatNs(SecondsNs(options.Number("heartbeat-seconds", 140))),
          m_msgPort(int(options.Number("msg-port", kDefaultMessagePort))),
          m_taskPort(int(options.Number("task-port", kDefaultTaskPort))), m_random(12345) {
        const std::string credentials = options.Text("user", "admin:secret");
        // Only the first colon separates, so a password may contain more: "a:b:c" is user "a" with
        // password "b:c". Without a colon the whole text is the user and the password is empty.
        const size_t colon = credentials.find(':');
        m_user = QByteArray::fromStdString(credentials.substr(0, colon));
        m_password = QByteArray::fromStdString(colon == std::string::npos ? "" : credentials.substr(colon + 1));
        // Built once and sent unchanged by every session, so that no encoding work falls into the
        // login phase.
        m_loginWire = LoginWire(m_user, m_password);
        m_epoll = epoll_create1(EPOLL_CLOEXEC);
        if (m_epoll < 0)
            Fail("epoll_create1 failed");
    }
    ~TLoadLoop() {
        for (TPeer& peer : m_peers)
            if (peer.Fd >= 0)
                close(peer.Fd);
        close(m_epoll);
    }

    const QByteArray& User() const { return m_user; }
    const QByteArray& Password() const { return m_password; }
    std::vector<TPeer>& Peers() { return m_peers; }
    int LoggedIn() const { return m_loggedIn; }
    int Failed() const { return m_failed; }
    int Retries() const { return m_retries; }
    const std::map<std::string, int>& Failures() const { return m_failures; }
    int64_t HeartbeatsAnswered() const { return m_heartbeatsAnswered; }
    int64_t HeartbeatsRefused() const { return m_heartbeatsRefused; }
    int64_t PushesSeen() const { return m_pushesSeen; }

    // Called with every frame a task connection receives, and once it is connected (null parcel).
    std::function<void(size_t index, const TMwParcel* answer, int64_t now)> OnTask;

    // Heartbeat round trips are kept while recording.
    void Record(bool on) { m_recording = on; }
    // Hands over the recorded trips and leaves the store empty. Counting the unanswered ones keeps
    // a stalled server from looking fast through missing samples: a heartbeat sent at 10 s and
    // still open at 15 s enters as 5000 ms. The heartbeat itself stays outstanding.
    std::vector<TRoundTrip> TakeRoundTrips(int64_t now) {
        std::vector<TRoundTrip> rtts = std::move(m_roundTrips);
        // A moved-from vector has no specified content, so it is emptied explicitly before it is
        // used again.
        m_roundTrips.clear();
        // One still unanswered counts with what it has waited so far.
        for (const TPeer& peer : m_peers)
            if (peer.State == TPeer::TState::LoggedIn && peer.HeartbeatSentNs)
                rtts.push_back({peer.HeartbeatSentNs, now});
        return rtts;
    }

    // Opens count sessions (with at most the ramp's logins in flight) and runs until all are logged
    // in or failed, or until the deadline.
    void OpenSessions(int count, double timeoutSeconds) {
        m_toOpen += count;
        m_asked += count;
        const int64_t deadline = NowNs() + SecondsNs(timeoutSeconds);
        // Reaching the deadline ends only the wait. Sessions still queued or logging in are
        // carried on by later RunUntil calls, so the number logged in can rise after this returns.
        RunUntil(deadline, [this] { return m_toOpen == 0 && m_opening.empty(); });
    }

    // The returned index is valid even if connecting failed at once; that peer is then already
    // Closed. The connected event comes in a later RunUntil, so OnTask has to be set before then.
    size_t OpenTask() {
        m_peers.emplace_back(TPeer::TKind::Task);
        Connect(m_peers.size() - 1);
        return m_peers.size() - 1;
    }

    void Send(size_t index, const QByteArray& wire) {
        TPeer& peer = m_peers[index];
        if (peer.State == TPeer::TState::Closed)
            return;
        // Bytes already queued must go first, and the writable event or the end of the connect
        // will flush them together with the new ones. Only an empty queue on a connected socket is
        // written right away. For a closed peer the data is dropped, so callers need not check.
        const bool idle = peer.Out.isEmpty();
        peer.Out.append(wire);
        if (idle && peer.State != TPeer::TState::Connecting)
            Flush(index);
    }

    // Heartbeats of this session every interval from now on (they keep their phase otherwise).
    void SetHeartbeatInterval(size_t index, int64_t intervalNs, int64_t now) {
        TPeer& peer = m_peers[index];
        peer.HeartbeatIntervalNs = intervalNs;
        peer.NextHeartbeatNs = now + intervalNs;
        // The earlier timer stays in the queue, since a priority queue cannot drop an entry from
        // its middle. FireTimers recognises it by a due time that no longer equals NextHeartbeatNs
        // and skips it.
        m_timers.push({peer.NextHeartbeatNs, index});
    }

    void ResetPushes() {
        for (TPeer& peer : m_peers)
            peer.PushNs = 0;
        // The count goes back together with the per-session times: it rises only when a session's
        // PushNs leaves 0, so it counts sessions reached, not frames.
        m_pushesSeen = 0;
    }

    // Starts a command with its standard output collected; its end is an event of the loop, which
    // fills in child's end time, status and output.
    void Spawn(TChild& child, const std::vector<std::string>& command) {
        int pipeFds[2];
        // Both ends close themselves when the command is executed. The copy that dup2 makes on
        // standard output does not carry the flag, so the child keeps exactly that one.
        if (pipe2(pipeFds, O_CLOEXEC) != 0)
            Fail("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        std::vector<char*> argv;
        // The pointers lead into the strings of command, which live until posix_spawn has
        // returned. No PATH search takes place, so the first element has to be a path to the
        // program.
        for (const std::string& arg : command)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        // Read before the process is created, so its start-up counts in every time measured from
        // here.
        child.StartNs = NowNs();
        const int rc = posix_spawn(&child.Pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // While this process held the write end, the read in ChildEnded would never meet the end
        // of the stream and would block the loop.
        close(pipeFds[1]);
        if (rc != 0)
            Fail("cannot run " + command[0] + ": " + std::strerror(rc));
        child.OutFd = pipeFds[0];
        // A process descriptor becomes readable when the process ends, so epoll can wait for it
        // beside the sockets without a signal handler.
        child.PidFd = int(syscall(SYS_pidfd_open, child.Pid, 0));
        if (child.PidFd < 0)
            Fail("pidfd_open failed");
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = kChildTag;
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, child.PidFd, &event);
        // There is one slot, so a second command may start only after the first has ended.
        m_child = &child;
    }

    // Runs the loop until done() holds or the deadline passed; answers done().
    bool RunUntil(int64_t deadline, const std::function<bool()>& done) {
        std::vector<epoll_event> events(1024);
        for (;;) {
            // New sessions are opened before done() is asked, so that places freed in the last
            // round are filled first. As done() is also asked before the deadline is checked, a
            // condition met in the last round still answers true.
            OpenMore();
            if (done())
                return true;
            const int64_t now = NowNs();
            if (now >= deadline)
                return false;
            int64_t wake = deadline;
            if (!m_timers.empty())
                wake = std::min(wake, m_timers.top().Due);
            for (const size_t index : m_opening)
                wake = std::min(wake, m_peers[index].LoginDueNs);
            // Rounded up to whole milliseconds: with 2.3 ms left the wait is 3 ms. Rounding down
            // would wake the loop early and make it spin with zero timeouts until the time came.
            const int timeoutMs = wake <= now ? 0 : int((wake - now + kNsPerMs - 1) / kNsPerMs);
            const int count = epoll_wait(m_epoll, events.data(), int(events.size()), timeoutMs);
            if (count < 0 && errno != EINTR)
                Fail("epoll_wait failed");
            // One reading serves the whole batch, so events delivered together share an arrival
            // time, and the handling of the first ones does not count as delay for the later ones.
            const int64_t at = NowNs();
            for (int i = 0; i < count; ++i) {
                if (events[size_t(i)].data.u64 == kChildTag)
                    ChildEnded(at);
                else
                    OnEvent(size_t(events[size_t(i)].data.u64), events[size_t(i)].events, at);
            }
            // Events come before timers and the login check, so a login answer that arrived in
            // this batch still counts, even when its time has just run out. A wait interrupted by
            // a signal has a count of -1, skips the events and goes straight on here.
            FireTimers(at);
            DropLateLogins(at);
        }
    }

private:
    // All bits set, a value that no index into the peers can reach, so it tells the child's event
    // from a socket's.
    static constexpr uint64_t kChildTag = ~uint64_t(0);

    struct TTimer {
        int64_t Due;
        size_t Index;
        // std::greater turns the priority queue round, so that its top is the earliest due time.
        bool operator>(const TTimer& other) const { return Due > other.Due; }
    };

    void OpenMore() {
        while (m_toOpen > 0 && int(m_opening.size()) < m_ramp) {
            --m_toOpen;
            m_peers.emplace_back(TPeer::TKind::Session);
            m_peers.back().LoginDueNs = NowNs() + m_loginNs;
            // Entered before Connect, because a connect that fails at once calls Lost, which takes
            // the index out again. In the other order the failed session would hold a place in the
            // ramp. The login time set above includes the connect.
            m_opening.insert(m_peers.size() - 1);
            Connect(m_peers.size() - 1);
        }
    }

    // A session not logged in within the client's login time is given up and opened afresh (once per
    // session asked for).
    void DropLateLogins(int64_t now) {
        // The indices are gathered first because Lost erases from m_opening, which would
        // invalidate the iteration.
        std::vector<size_t> late;
        for (const size_t index : m_opening)
            if (m_peers[index].LoginDueNs <= now)
                late.push_back(index);
        for (const size_t index : late) {
            Lost(index, "no login in time");
            // The limit is a shared budget: with 100 sessions asked for, at most 100 are reopened
            // in total, whichever they are. The given-up attempt still counts as a failure. Only
            // late logins are reopened; a refusal or a closed connection is final.
            if (m_retries < m_asked) {
                ++m_retries;
                ++m_toOpen;
            }
        }
    }

    void CountFailure(const std::string& why) {
        ++m_failed;
        ++m_failures[why];
    }

    void Connect(size_t index) {
        TPeer& peer = m_peers[index];
        const int port = peer.Kind == TPeer::TKind::Session ? m_msgPort : m_taskPort;
        peer.Fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (peer.Fd < 0)
            return Lost(index, std::string("socket: ") + std::strerror(errno));
        const int one = 1;
        // Small frames leave at once instead of waiting for earlier data to be acknowledged, a
        // wait that would show up in the round trips.
        setsockopt(peer.Fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (m_sources > 0) {
            // The port is chosen at connect, per destination, so that each source address has the whole
            // ephemeral range for this server.
            setsockopt(peer.Fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr = htonl((127u << 24) | uint32_t(2 + m_nextSource++ % m_sources));
            if (bind(peer.Fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
                return Lost(index, std::string("bind: ") + std::strerror(errno));
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, m_host.c_str(), &to.sin_addr);
        // On a non-blocking socket EINPROGRESS is the normal result. The outcome arrives as a
        // writable event, which is why EPOLLOUT is watched from the start.
        if (connect(peer.Fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)
            return Lost(index, std::string("connect: ") + std::strerror(errno));
        epoll_event event{};
        event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
        event.data.u64 = index;
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, peer.Fd, &event);
    }

    // Writability is watched only while output is waiting. The events are level-triggered, so an
    // idle socket with room in its buffer would otherwise wake the loop without pause.
    void Watch(size_t index, bool writing) {
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP | (writing ? EPOLLOUT : 0u);
        event.data.u64 = index;
        epoll_ctl(m_epoll, EPOLL_CTL_MOD, m_peers[index].Fd, &event);
    }

    void Flush(size_t index) {
        TPeer& peer = m_peers[index];
        const bool wasBlocked = peer.Out.size() > 0 && m_blocked.count(index);
        while (!peer.Out.isEmpty()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error for this peer; the
            // default signal would end the whole program.
            const ssize_t sent = ::send(peer.Fd, peer.Out.constData(), size_t(peer.Out.size()), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent < 0 && errno == EAGAIN) {
                if (!wasBlocked) {
                    m_blocked.insert(index);
                    Watch(index, true);
                }
                return;
            }
            if (sent < 0)
                return Lost(index, std::string("send: ") + std::strerror(errno));
            // A send may take only part: after 100 of 150 bytes the last 50 stay at the front for
            // the next pass.
            peer.Out.remove(0, sent);
        }
        if (m_blocked.erase(index))
            Watch(index, false);
    }

    // The single way for a peer to end before the destructor. The check for Closed makes repeated
    // calls harmless and counts each peer once. The state changes last because the logged-in count
    // depends on the old one. Timers of the peer stay queued and are dropped when they come due.
    void Lost(size_t index, const std::string& why) {
        TPeer& peer = m_peers[index];
        if (peer.State == TPeer::TState::Closed)
            return;
        if (peer.Fd >= 0) {
            epoll_ctl(m_epoll, EPOLL_CTL_DEL, peer.Fd, nullptr);
            close(peer.Fd);
            peer.Fd = -1;
        }
        m_blocked.erase(index);
        if (peer.State == TPeer::TState::LoggedIn)
            --m_loggedIn;
        m_opening.erase(index);
        CountFailure(why);
        peer.State = TPeer::TState::Closed;
    }

    void OnEvent(size_t index, uint32_t events, int64_t now) {
        TPeer& peer = m_peers[index];
        if (peer.State == TPeer::TState::Closed)
            return;
        if (peer.State == TPeer::TState::Connecting && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
            int error = 0;
            socklen_t size = sizeof error;
            // A writable event says only that the connect has finished; the socket's pending error
            // tells whether it succeeded.
            getsockopt(peer.Fd, SOL_SOCKET, SO_ERROR, &error, &size);
            if (error != 0)
                return Lost(index, std::string("connect: ") + std::strerror(error));
            // The new state and the read-only watch are both set before OnTask runs. A Send from
            // the callback therefore writes at once, and if the socket fills up, the writable
            // watch that Flush asks for is not overwritten. Input reported in the same event is
            // not lost by the return below, as epoll reports it again.
            peer.State = peer.Kind == TPeer::TKind::Session ? TPeer::TState::AwaitWelcome : TPeer::TState::Ready;
            Watch(index, false);
            if (peer.Kind == TPeer::TKind::Task && OnTask)
                OnTask(index, nullptr, now);
            if (!m_peers[index].Out.isEmpty())
                Flush(index);
            return;
        }
        if (events & EPOLLOUT)
            Flush(index);
        // Hang-ups and errors go through Receive too, so bytes that came before the close are
        // still handled and recv supplies the reason for the loss.
        if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
            Receive(index, now);
    }

    void Receive(size_t index, int64_t now) {
        // One buffer serves all peers, as there is one thread and no handler called from here
        // receives in turn.
        static char buffer[64 * 1024];
        for (;;) {
            const ssize_t got = ::recv(m_peers[index].Fd, buffer, sizeof buffer, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 && errno == EAGAIN)
                return;
            if (got <= 0)
                return Lost(index, got == 0 ? "closed by the server" : std::string("recv: ") + std::strerror(errno));
            // Only what arrived is kept: a buffer per connection stays as small as its frames.
            m_peers[index].Frames.Feed(QByteArrayView(buffer, got));
            for (;;) {
                // Fetched afresh for every frame, since a callback may open a peer and so move the
                // vector.
                TPeer& peer = m_peers[index];
                const TFrameAssembler::TStep step = peer.Frames.Next();
                if (step.Kind == TFrameAssembler::TStep::NeedMore)
                    break;
                if (step.Kind == TFrameAssembler::TStep::Refused)
                    return Lost(index, "malformed frame");
                TMwParcel parcel;
                if (!parcel.LoadFromBytes(step.Image))
                    return Lost(index, "not a parcel");
                parcel.SetCipherKey(kKey);
                if (peer.Kind == TPeer::TKind::Task) {
                    if (OnTask)
                        OnTask(index, &parcel, now);
                } else {
                    OnSessionFrame(index, parcel, now);
                }
                // A handler can lose the peer, for instance after a refused login or a failed
                // send. Its descriptor is then gone, and any further frames are left alone.
                if (m_peers[index].State == TPeer::TState::Closed)
                    return;
            }
            // A short read means the socket was emptied at that moment, which saves a recv that
            // would only report EAGAIN. Anything arriving later raises a new event.
            if (got < ssize_t(sizeof buffer))
                return;
        }
    }

    // Moves a session through its login and then sorts what arrives into heartbeat answers and
    // pushes. Welcome and login answers count only in the state that waits for them, so a repeated
    // one neither sends a second login nor raises the logged-in count.
    void OnSessionFrame(size_t index, const TMwParcel& parcel, int64_t now) {
        TPeer& peer = m_peers[index];
        switch (parcel.GetInteger(MwField::ResponseId)) {
        case MwResponse::Welcome:
            if (peer.State == TPeer::TState::AwaitWelcome) {
                peer.State = TPeer::TState::AwaitLogin;
                Send(index, m_loginWire);
            }
            return;
        case MwResponse::Login: {
            // A failed login and a successful one without a usable id both come out as 0 and are
            // treated as refused.
            const int64_t sessionId =
                parcel.GetBoolean(MwField::ProcessResult) ? parcel.GetInt64(MwField::SessionId) : 0;
            if (peer.State != TPeer::TState::AwaitLogin)
                return;
            if (sessionId == 0)
                return Lost(index, "login refused");
            m_opening.erase(index);
            ++m_loggedIn;
            peer.State = TPeer::TState::LoggedIn;
            peer.Heartbeat = HeartbeatWire(sessionId);
            // Clients log in at random times: their heartbeats spread over the interval.
            peer.HeartbeatIntervalNs = m_heartbeatNs;
            // The first heartbeat falls between 5% and 100% of the interval after the login, which
            // is 7 to 140 s for the default of 140 s. Without the spread, sessions opened together
            // would heartbeat in one burst.
            peer.NextHeartbeatNs =
                now + int64_t(std::uniform_real_distribution<double>(0.05, 1.0)(m_random) * double(m_heartbeatNs));
            m_timers.push({peer.NextHeartbeatNs, index});
            return;
        }
        case MwResponse::Heartbeat:
            // Clearing the sent time allows the next heartbeat. Recording is checked when the
            // answer comes, so a trip begun before recording was switched on counts in full. An
            // answer without an open heartbeat changes only the counters below.
            if (peer.HeartbeatSentNs) {
                if (m_recording)
                    m_roundTrips.push_back({peer.HeartbeatSentNs, now});
                peer.HeartbeatSentNs = 0;
            }
            ++(parcel.GetBoolean(MwField::ProcessResult) ? m_heartbeatsAnswered : m_heartbeatsRefused);
            return;
        case MwResponse::AllConnections:
            if (peer.PushNs == 0)
                ++m_pushesSeen;
            peer.PushNs = now;
            return;
        default:
            return;
        }
    }

    void FireTimers(int64_t now) {
        while (!m_timers.empty() && m_timers.top().Due <= now) {
            // Copied because pop destroys the entry that top refers to.
            const TTimer timer = m_timers.top();
            m_timers.pop();
            TPeer& peer = m_peers[timer.Index];
            if (peer.State != TPeer::TState::LoggedIn || timer.Due != peer.NextHeartbeatNs)
                continue; // a session gone, or one rescheduled since
            // The client sends no second heartbeat while one is unanswered.
            if (!peer.HeartbeatSentNs) {
                peer.HeartbeatSentNs = now;
                Send(timer.Index, peer.Heartbeat);
            }
            // Counted from the due time and not from now, so a late wake-up does not shift the
            // phase: due at 100 s, fired at 100.02 s, next at 240 s with the default interval. The
            // timer goes on even when a heartbeat was held back. After a long stall the loop runs
            // through the missed times, but at most one heartbeat is sent.
            peer.NextHeartbeatNs = timer.Due + peer.HeartbeatIntervalNs;
            m_timers.push({peer.NextHeartbeatNs, timer.Index});
        }
    }

    void ChildEnded(int64_t now) {
        if (!m_child)
            return;
        TChild& child = *m_child;
        child.EndNs = now;
        char buffer[4096];
        ssize_t got;
        // The command has ended and the parent's copy of the write end is closed, so the read runs
        // through the buffered output to its end.
        while ((got = read(child.OutFd, buffer, sizeof buffer)) > 0)
            child.Output.append(buffer, size_t(got));
        // Collects the exit status and frees the process entry; it does not wait, as the
        // descriptor has already reported the end.
        waitpid(child.Pid, &child.Status, 0);
        epoll_ctl(m_epoll, EPOLL_CTL_DEL, child.PidFd, nullptr);
        close(child.PidFd);
        close(child.OutFd);
        m_child = nullptr;
    }

    std::string m_host;
    int m_sources;
    int m_ramp;
    int64_t m_loginNs;
    int64_t m_heartbeatNs;
    int m_msgPort;
    int m_taskPort;
    QByteArray m_user, m_password, m_loginWire;
    int m_epoll = -1;
    // Only grows; a position is never given to another peer, so an old timer or event cannot reach
    // a new connection.
    std::vector<TPeer> m_peers;
    std::set<size_t> m_blocked; // waiting to write
    std::priority_queue<TTimer, std::vector<TTimer>, std::greater<TTimer>> m_timers;
    std::mt19937_64 m_random;
    std::set<size_t> m_opening; // sessions connecting or logging in
    // m_failed counts every peer lost, task connections and reopened sessions included, so it can
    // exceed the number of sessions missing at the end.
    int m_toOpen = 0, m_asked = 0, m_retries = 0, m_loggedIn = 0, m_failed = 0;
    std::map<std::string, int> m_failures;
    int64_t m_heartbeatsAnswered = 0, m_heartbeatsRefused = 0, m_pushesSeen = 0;
    bool m_recording = false;
    std::vector<TRoundTrip> m_roundTrips;
    TChild* m_child = nullptr;
    unsigned m_nextSource = 0;
};

} // namespace

namespace {

// Every client takes a descriptor, and the usual soft limit is far below the larger session
// counts. Raising it to the hard limit needs no privilege. If it cannot be raised the run goes on,
// and sockets that cannot be created appear among the failures.
void RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Covers all threads of this process but no child, and lets a reader judge whether the load tool
// itself was the bottleneck.
double CpuSecondsOfSelf() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void RunFor(TLoadLoop& loop, double seconds) {
    // The condition never holds, so the whole time passes, while heartbeats and logins go on as
    // usual.
    loop.RunUntil(NowNs() + SecondsNs(seconds), [] { return false; });
}

json Failures(const TLoadLoop& loop) {
    json failures = json::object();
    for (const auto& [why, count] : loop.Failures())
        failures[why] = count;
    return failures;
}

// Logs count sessions in; throws when none could.
void LogIn(TLoadLoop& loop, const TOptions& options, int count, json& result) {
    const int64_t start = NowNs();
    loop.OpenSessions(count, options.Number("login-timeout", 180));
    result["sessions"] = count;
    result["loggedIn"] = loop.LoggedIn();
    result["loginSeconds"] = Round(double(NowNs() - start) / kNsPerSecond);
    result["loginRetries"] = loop.Retries();
    // A partial login is accepted and shows in the figures; only with no session at all would the
    // later measurements be empty.
    if (loop.LoggedIn() == 0)
        Fail("no session logged in: " + Failures(loop).dump());
}

struct TPushFigures {
    std::vector<double> Ms; // per session that got it, from the command's start
    int Sessions = 0;       // logged in when the command ran
    double CommandMs = 0;   // the command's start to its end
    int64_t StartNs = 0;    // the command's start
    int64_t EndNs = 0;      // the command's end or the last arrival, whichever came later
    std::string Answer;
};

// Runs the push-news command once and times the push's arrival at every session from the command's start.
TPushFigures MeasurePush(TLoadLoop& loop, const TOptions& options, const std::string& title) {
    TPushFigures figures;
    // The loop does not run between the reset and the start of the command, so no arrival can be
    // dated before StartNs.
    loop.ResetPushes();
    figures.Sessions = loop.LoggedIn();
    TChild child;
    loop.Spawn(child, {options.Required("server-bin"), "push-news", "--title", title, "--title-url",
                       "https://freight.example/news/1", "--text", "Rates to Rotterdam change on Monday.", "--text-url",
                       "https://freight.example/news/1/text", "--data", options.Required("data")});
    const int64_t deadline = child.StartNs + SecondsNs(options.Number("push-timeout", 10));
    // Waits for the end of the command and for every session still logged in. The number is read
    // anew each time, so a session lost meanwhile does not hold the wait until the timeout.
    loop.RunUntil(deadline, [&] { return child.EndNs != 0 && loop.PushesSeen() >= loop.LoggedIn(); });
    // The loop holds the child until it has ended.
    if (!loop.RunUntil(NowNs() + 30 * kNsPerSecond, [&] { return child.EndNs != 0; }))
        Fail("the push command did not end");
    figures.CommandMs = double(child.EndNs - child.StartNs) / kNsPerMs;
    figures.StartNs = child.StartNs;
    figures.EndNs = child.EndNs;
    // Some sessions may get the push after the command has ended, so the end is moved to the last
    // arrival. SlowStatementMode uses this span to tell which heartbeats the push could have
    // delayed.
    for (const TPeer& peer : loop.Peers())
        figures.EndNs = std::max(figures.EndNs, peer.PushNs);
    // Only the first line is kept; without a line break, find returns npos and the whole output is
    // taken.
    figures.Answer = child.Output.substr(0, child.Output.find('\n'));
    for (const TPeer& peer : loop.Peers())
        if (peer.Kind == TPeer::TKind::Session && peer.PushNs)
            figures.Ms.push_back(double(peer.PushNs - child.StartNs) / kNsPerMs);
    return figures;
}

json PushJson(const TPushFigures& figures) {
    json result = Spread(figures.Ms);
    result["reached"] = figures.Ms.size();
    result["of"] = figures.Sessions;
    result["commandMs"] = Round(figures.CommandMs);
    // With exceptions switched off, an answer that is not JSON yields a discarded value and does
    // not end the run. An empty answer becomes null.
    result["answer"] = json::parse(figures.Answer.empty() ? "null" : figures.Answer, nullptr, false);
    return result;
}

json SessionsMode(const TOptions& options) {
    const int pid = std::stoi(options.Required("server-pid"));
    TLoadLoop loop(options);
    json result{{"mode", "sessions"}};
    // Read before any session is opened, as the base for the memory per session. The second
    // reading follows the settling time, so that short-lived login work weighs less.
    const long rssBefore = ProcStatusKiB(pid, "VmRSS:");
    LogIn(loop, options, options.Count(0), result);
    RunFor(loop, options.Number("settle", 10));
    const long rssAfter = ProcStatusKiB(pid, "VmRSS:");
    const double seconds = options.Number("measure", 30);
    const long long ticksBefore = CpuTicks(pid);
    const double selfBefore = CpuSecondsOfSelf();
    const int64_t answeredBefore = loop.HeartbeatsAnswered();
    // Switched on only for the measured window, so trips answered during login and settling stay
    // out.
    loop.Record(true);
    RunFor(loop, seconds);
    const long long ticksAfter = CpuTicks(pid);
    const double selfAfter = CpuSecondsOfSelf();
    result["loggedInAtEnd"] = loop.LoggedIn();
    result["rssBeforeKiB"] = rssBefore;
    result["rssAfterKiB"] = rssAfter;
    // The divisor is at least 1 in case all sessions were lost. A growth of 20480 KiB over 1000
    // sessions gives 20.48.
    result["kibPerSession"] = Round(double(rssAfter - rssBefore) / std::max(1, loop.LoggedIn()));
    result["measureSeconds"] = seconds;
    // Ticks become seconds, then a share of the window: 45 ticks at 100 per second are 0.45 s,
    // which is 1.5% of 30 s. A server busy on several cores can exceed 100.
    result["serverCpuPercentOfCore"] =
        Round(100.0 * double(ticksAfter - ticksBefore) / double(sysconf(_SC_CLK_TCK)) / seconds, 3);
    result["toolCpuPercentOfCore"] = Round(100.0 * (selfAfter - selfBefore) / seconds, 3);
    result["heartbeatsPerSecond"] = Round(double(loop.HeartbeatsAnswered() - answeredBefore) / seconds);
    result["heartbeatRoundTrip"] = Spread(RoundTripMs(loop.TakeRoundTrips(NowNs())));
    result["heartbeatsRefused"] = loop.HeartbeatsRefused();
    result["failures"] = Failures(loop);
    return result;
}

json PushAllMode(const TOptions& options) {
    TLoadLoop loop(options);
    json result{{"mode", "push-all"}};
    LogIn(loop, options, options.Count(0), result);
    RunFor(loop, options.Number("settle", 5));
    std::vector<double> all;
    json rounds = json::array();
    const int count = int(options.Number("rounds", 1));
    for (int round = 0; round < count; ++round) {
        // The pause keeps late arrivals of one round from being counted in the next, whose reset
        // would make them look new.
        if (round > 0)
            RunFor(loop, 2);
        const TPushFigures figures = MeasurePush(loop, options, "Rate notice " + std::to_string(round + 1));
        all.insert(all.end(), figures.Ms.begin(), figures.Ms.end());
        rounds.push_back(PushJson(figures));
    }
    result["push"] = Spread(all);
    result["rounds"] = rounds;
    result["failures"] = Failures(loop);
    return result;
}

json InsertsMode(const TOptions& options) {
    const int connections = options.Count(0);
    if (options.Positional.size() < 2)
        Fail("inserts C SECONDS");
    const double seconds = std::stod(options.Positional[1]);
    TLoadLoop loop(options);
    const std::string statement = options.Text("statement", "insert into Table_installation(Computer) values ('x')");
    const QByteArray wire = StatementWire(loop.User(), loop.Password(), statement);
    // The warm-up also covers connecting, since the clock starts before the first connection is
    // opened.
    const int64_t start = NowNs() + SecondsNs(options.Number("warmup", 1));
    const int64_t end = start + SecondsNs(seconds);
    int64_t done = 0, inFlight = 0;
    std::map<std::string, int64_t> errors;
    std::vector<double> latencies;
    // Each connection keeps one request in flight: the connected call sends the first, and every
    // answer sends the next until the end. The rate therefore follows the server's speed and the
    // number of connections.
    loop.OnTask = [&](size_t index, const TMwParcel* answer, int64_t now) {
        TPeer& peer = loop.Peers()[index];
        if (answer) {
            --inFlight;
            // The answer's arrival decides, not the sending. With 1 s of warm-up and 10 s
            // measured, answers from 1 s up to but not including 11 s count, even if their request
            // left during the warm-up. Failed statements count in the latencies but not in done.
            if (now >= start && now < end) {
                if (answer->GetBoolean(MwField::ProcessResult))
                    ++done;
                else
                    ++errors[answer->GetCipherString(MwField::ErrorCode).toStdString() + " " +
                             answer->GetCipherString(MwField::ErrorText).left(60).toStdString()];
                latencies.push_back(double(now - peer.RequestSentNs) / kNsPerMs);
            }
        }
        if (now < end) {
            ++inFlight;
            peer.RequestSentNs = now;
            loop.Send(index, wire);
        }
    };
    for (int i = 0; i < connections; ++i)
        loop.OpenTask();
    loop.RunUntil(end, [] { return false; });
    // Lets the last requests finish. The limit is needed because a lost connection does not call
    // OnTask, so its open request would keep inFlight above 0.
    loop.RunUntil(NowNs() + 10 * kNsPerSecond, [&] { return inFlight == 0; });
    json errorCounts = json::object();
    for (const auto& [what, count] : errors)
        errorCounts[what] = count;
    return {{"mode", "inserts"},
            {"label", options.Text("label", "node")},
            {"connections", connections},
            {"seconds", seconds},
            {"inserts", done},
            {"insertsPerSecond", Round(double(done) / seconds, 1)},
            {"latency", Spread(latencies)},
            {"errors", errorCounts},
            {"failures", Failures(loop)}};
}

json SlowStatementMode(const TOptions& options) {
    TLoadLoop loop(options);
    json result{{"mode", "slow-statement"}};
    LogIn(loop, options, options.Count(0), result);
    RunFor(loop, options.Number("settle", 5));
    // A few sessions heartbeat often, so that the sleep has samples enough beside the usual ones.
    const int probes = int(options.Number("probes", 50));
    const int64_t probeNs = SecondsNs(options.Number("probe-ms", 100) / 1000.0);
    int probing = 0;
    // Takes the first logged-in sessions, so fewer than the wanted number probe if fewer are
    // available.
    for (size_t i = 0; i < loop.Peers().size() && probing < probes; ++i)
        if (loop.Peers()[i].State == TPeer::TState::LoggedIn) {
            loop.SetHeartbeatInterval(i, probeNs, NowNs());
            ++probing;
        }
    loop.Record(true);
    RunFor(loop, 5);
    // The baseline without a statement; taking the trips also empties the store for the later
    // measurement.
    result["heartbeatBefore"] = Spread(RoundTripMs(loop.TakeRoundTrips(NowNs())));
    loop.Record(false);
    result["pushBefore"] = PushJson(MeasurePush(loop, options, "Before the statement"));
    RunFor(loop, 2);

    const std::string statement = options.Text("statement", "select pg_sleep(5)");
    int64_t sent = 0, answered = 0;
    bool ok = false;
    std::string error;
    // The first call, without an answer, marks the connect and sends the statement; the answer
    // brings the outcome. answered stays 0 until then and serves as the condition of the waits
    // below.
    loop.OnTask = [&](size_t index, const TMwParcel* answer, int64_t now) {
        if (!answer) {
            sent = now;
            loop.Send(index, StatementWire(loop.User(), loop.Password(), statement));
            return;
        }
        answered = now;
        ok = answer->GetBoolean(MwField::ProcessResult);
        error = answer->GetCipherString(MwField::ErrorText).toStdString();
    };
    loop.Record(true);
    loop.OpenTask();
    // Gives the statement time to be under way before the push: with the defaults the push starts
    // about 2 s into a sleep of 5 s. A statement that ends sooner cuts the wait short.
    loop.RunUntil(NowNs() + SecondsNs(options.Number("push-after", 2)), [&] { return answered != 0; });
    const TPushFigures during = MeasurePush(loop, options, "During the statement");
    const int64_t pushEnd = NowNs();
    loop.RunUntil(NowNs() + 60 * kNsPerSecond, [&] { return answered != 0; });
    const std::vector<TRoundTrip> trips = loop.TakeRoundTrips(NowNs());
    loop.Record(false);
    // Heartbeats in flight while the push went out wait for the push, as they do without a statement;
    // the others show what the statement alone does to the node's loop.
    const auto overlapsPush = [&during](const TRoundTrip& trip) {
        // Two spans overlap when each begins before the other ends. For a push from 2.0 to 2.3 s,
        // a trip from 1.9 to 2.05 s overlaps and one from 1.5 to 1.6 s does not.
        return trip.AnsweredNs >= during.StartNs && trip.SentNs <= during.EndNs;
    };
    result["statement"] = statement;
    result["statementOk"] = ok;
    if (!ok)
        result["statementError"] = error;
    result["statementSeconds"] = Round(double(answered - sent) / kNsPerSecond, 3);
    // The two selections are exact opposites, so each trip lands in one of the two spreads and
    // none in both.
    result["heartbeatDuring"] = Spread(RoundTripMs(trips, [&](const TRoundTrip& t) { return !overlapsPush(t); }));
    result["heartbeatDuringPush"] = Spread(RoundTripMs(trips, overlapsPush));
    result["pushDuring"] = PushJson(during);
    // A statement still unanswered after the last wait counts as outlasting the push.
    result["pushEndedBeforeStatement"] = answered == 0 || pushEnd <= answered;
    result["failures"] = Failures(loop);
    return result;
}

} // namespace

int main(int argc, char** argv) {
    // Declared outside the try block so that the error object can name the mode as well.
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        RaiseDescriptorLimit();
        const TOptions options = ParseOptions(argc, argv);
        json result;
        if (mode == "sessions")
            result = SessionsMode(options);
        else if (mode == "push-all")
            result = PushAllMode(options);
        else if (mode == "inserts")
            result = InsertsMode(options);
        else if (mode == "slow-statement")
            result = SlowStatementMode(options);
        else
            Fail("usage: server-load sessions|push-all|inserts|slow-statement ... (see the top of ServerLoad.cpp)");
        std::printf("%s\n", result.dump().c_str());
        return 0;
    } catch (const std::exception& e) {
        // A failure is also one JSON object on standard output, so a script reads both outcomes
        // the same way and tells them apart by the error key or the exit status of 1.
        std::printf("%s\n", json{{"mode", mode}, {"error", e.what()}}.dump().c_str());
        return 1;
    }
}
