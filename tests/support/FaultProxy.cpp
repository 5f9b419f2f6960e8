/*
 * Relays bytes between accepted clients and one target port and applies the current faults on the
 * way. The setters edit the fault settings under the mutex and wake the relay thread through an
 * eventfd; the thread copies the settings at the start of each round and again after poll(). A
 * round delivers what is due, drops closed links, waits, then reads into timed queues and accepts
 * new connections. Links belong to that thread alone and need no lock, while the counters other
 * threads read are atomic.
 */
#include "FaultProxy.h"

#include "Loopback.h"

#include <arpa/inet.h>
#include <cerrno>
#include <deque>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <random>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kReadBytes = 65536;
// What one way may hold queued before the proxy stops reading from its sender.
constexpr qsizetype kQueueLimit = 4 << 20;
constexpr auto kPieceGap = std::chrono::milliseconds(1);

// Closing with a zero linger resets the connection instead of ending it.
void ResetAndClose(int socket) {
    const linger hard{1, 0};
    setsockopt(socket, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(socket);
}

} // namespace

// One accepted client with its own connection to the target. Each socket is the source of one way
// and the destination of the other, so the two ways can stall, end or be shut independently.
struct FaultProxy::TLink {
    struct TChunk {
        QByteArray Bytes;
        Clock::time_point Due;
    };
    struct TWay {
        int From = -1, To = -1;
        std::deque<TChunk> Queue;
        // Bytes now in Queue: schedule adds to it, deliver subtracts, and Run stops reading at
        // kQueueLimit.
        qsizetype Queued = 0;
        // When the last queued piece is due. It never moves back, and order, piece spacing and the
        // bandwidth cap all build on it.
        Clock::time_point LastDue;
        bool Ended = false;   // the sender closed its side
        bool Shut = false;    // the receiver was sent the end of the stream
        bool Blocked = false; // the receiver's buffer is full: wait until it can take more
    };
    int Client = -1, Server = -1;
    TWay Way[2];
    bool Closed = false;
};

// The listener and the eventfd must exist before the thread starts, since Run polls both in its
// first round.
FaultProxy::FaultProxy(int targetPort) : m_targetPort(targetPort) {
    m_listener = ListenOnLoopback(m_port, 64, SOCK_NONBLOCK);
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_thread = std::thread([this] { Run(); });
}

// The flag is set before the wake so that the woken thread sees it. The descriptors are closed
// only after the join, because the thread polls them until it ends.
FaultProxy::~FaultProxy() {
    {
        TLock lock(m_mutex);
        m_stopping = true;
    }
    Wake();
    m_thread.join();
    ::close(m_listener);
    ::close(m_wake);
}

// An eventfd adds up what is written, so several wakes before the thread looks become one. Should
// the counter be full, the write fails but the descriptor is readable anyway.
void FaultProxy::Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
}

void FaultProxy::Change(const std::function<void(TFaults&)>& change) {
    {
        TLock lock(m_mutex);
        change(m_faults);
    }
    Wake();
}

void FaultProxy::SetLatency(TDirection direction, int latencyMs, int jitterMs) {
    Change([=](TFaults& faults) {
        faults.Way[direction].LatencyMs = latencyMs;
        faults.Way[direction].JitterMs = jitterMs;
    });
}

void FaultProxy::SetBandwidth(TDirection direction, int bytesPerSecond) {
    Change([=](TFaults& faults) { faults.Way[direction].BytesPerSecond = bytesPerSecond; });
}

void FaultProxy::SetPieceBytes(TDirection direction, int bytes) {
    Change([=](TFaults& faults) { faults.Way[direction].PieceBytes = bytes; });
}

void FaultProxy::ResetAfter(TDirection direction, int64_t bytes) {
    Change([=](TFaults& faults) { faults.Way[direction].ResetBudget = bytes; });
}

void FaultProxy::HalfClose(TDirection direction) {
    Change([=](TFaults& faults) { faults.Way[direction].HalfClosed = true; });
}

void FaultProxy::SetBlackHole(bool on) {
    Change([=](TFaults& faults) { faults.BlackHole = on; });
}

// Takes a number for this cut and waits until the thread has done that many, so overlapping calls
// can be served by one round. It must not be called from the accept callback: that runs on the
// relay thread, which would wait for itself.
void FaultProxy::CutAll() {
    int cuts = 0;
    Change([&cuts](TFaults& faults) { cuts = ++faults.Cuts; });
    for (int done = m_cutsDone; done < cuts; done = m_cutsDone)
        m_cutsDone.wait(done);
}

void FaultProxy::ClearFaults() {
    Change([](TFaults& faults) {
        // Set back to zero, the count would differ from the one Run remembers, and every open link
        // would be reset.
        const int cuts = faults.Cuts; // counted, not a fault that lasts
        faults = TFaults();
        faults.Cuts = cuts;
    });
}

void FaultProxy::SetOnAccept(std::function<void(int connection)> onAccept) {
    TLock lock(m_mutex);
    m_onAccept = std::move(onAccept);
}

void FaultProxy::Run() {
    std::vector<std::unique_ptr<TLink>> links;
    std::minstd_rand jitter(20240615); // the same jitter every run
    char buffer[kReadBytes];

    // Closes both sockets once; the flag keeps a second call from closing descriptor numbers that
    // may be in use again. The link itself stays in the list until the next erase, so pointers
    // held during the round remain valid.
    auto closeLink = [](TLink& link, bool reset) {
        if (link.Closed)
            return;
        for (int socket : {link.Client, link.Server}) {
            if (reset)
                ResetAndClose(socket);
            else
                ::close(socket);
        }
        link.Closed = true;
    };

    // Queues what was read, each piece with the time it is due.
    auto schedule = [&jitter](TLink::TWay& way, const TWayFaults& faults, const char* bytes, qsizetype count) {
        const Clock::time_point now = Clock::now();
        // Without a piece size or a cap, one read is one piece. A cap of 10000 bytes a second
        // gives pieces of 200; a cap of 30 would give 0, so it is raised to 1 to keep the loop
        // moving.
        qsizetype piece = count;
        if (faults.PieceBytes > 0)
            piece = faults.PieceBytes;
        else if (faults.BytesPerSecond > 0)
            piece = std::max(1, faults.BytesPerSecond / 50); // a fiftieth of a second's worth at a time
        for (qsizetype at = 0; at < count; at += piece) {
            const qsizetype size = std::min(piece, count - at);
            int delayMs = faults.LatencyMs;
            if (faults.JitterMs > 0)
                delayMs += std::uniform_int_distribution<int>(-faults.JitterMs, faults.JitterMs)(jitter);
            // Jitter larger than the latency can make the delay negative, which counts as no
            // delay.
            Clock::time_point due = now + std::chrono::milliseconds(std::max(delayMs, 0));
            if (faults.PieceBytes > 0)
                due = std::max(due, way.LastDue + kPieceGap);
            // At 10000 bytes a second, 200 bytes take 20 ms, counted from the previous piece or,
            // after an idle spell, from now, so unused time is not saved up.
            if (faults.BytesPerSecond > 0) // a piece takes its time on the wire once the one before is through
                due = std::max(due, std::max(way.LastDue, now) +
                                        std::chrono::microseconds(int64_t(size) * 1000000 / faults.BytesPerSecond));
            due = std::max(due, way.LastDue); // bytes keep their order whatever the jitter
            way.LastDue = due;
            way.Queue.push_back({QByteArray(bytes + at, size), due});
            way.Queued += size;
        }
    };

    // Sends what is due; false when the link was reset.
    auto deliver = [this, &closeLink](TLink& link, int direction, const TFaults& faults) {
        TLink::TWay& way = link.Way[direction];
        const Clock::time_point now = Clock::now();
        while (!way.Queue.empty() && way.Queue.front().Due <= now && !way.Blocked) {
            TLink::TChunk& chunk = way.Queue.front();
            qsizetype allowed = chunk.Bytes.size();
            // Read afresh, not from the round's copy: all links share the budget, and another one
            // may have spent some of it in this round.
            int64_t budget;
            {
                TLock lock(m_mutex);
                budget = m_faults.Way[direction].ResetBudget;
            }
            // With 10 bytes left and a chunk of 25, 10 are sent, the budget falls to 0, and the
            // next pass resets the link with 15 still queued.
            if (budget >= 0)
                allowed = qsizetype(std::min<int64_t>(allowed, budget));
            if (allowed == 0) {
                closeLink(link, true);
                return false;
            }
            const ssize_t sent = ::send(way.To, chunk.Bytes.constData(), size_t(allowed), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    way.Blocked = true;
                    break;
                }
                closeLink(link, true);
                return false;
            }
            ++m_sends[direction];
            m_forwarded[direction] += sent;
            if (budget >= 0) {
                // The lock was free during the send, so the budget may have been changed or
                // cleared meanwhile; a cleared one stays at -1.
                TLock lock(m_mutex);
                int64_t& left = m_faults.Way[direction].ResetBudget;
                if (left >= 0)
                    left = std::max<int64_t>(left - sent, 0);
            }
            chunk.Bytes.remove(0, sent);
            way.Queued -= sent;
            if (chunk.Bytes.isEmpty())
                way.Queue.pop_front();
            else if (sent < allowed)
                way.Blocked = true; // the rest when the receiver can take it
        }
        // The end of the stream waits for an empty queue, so the receiver gets every queued byte
        // first.
        if (way.Queue.empty() && (way.Ended || faults.Way[direction].HalfClosed) && !way.Shut) {
            ::shutdown(way.To, SHUT_WR);
            way.Shut = true;
        }
        if (link.Way[0].Shut && link.Way[1].Shut)
            closeLink(link, false);
        return true;
    };

    int cuts = 0;
    for (;;) {
        TFaults faults;
        {
            TLock lock(m_mutex);
            if (m_stopping)
                break;
            faults = m_faults;
        }
        // Comparing counts instead of a flag loses no call. The done count is stored after the
        // resets, so CutAll returns only when they have happened.
        if (std::exchange(cuts, faults.Cuts) != faults.Cuts) {
            for (const std::unique_ptr<TLink>& link : links)
                closeLink(*link, true);
            m_cutsDone = cuts;
            m_cutsDone.notify_all();
        }
        if (!faults.BlackHole) {
            for (const std::unique_ptr<TLink>& link : links)
                for (int direction = 0; direction < 2 && !link->Closed; ++direction)
                    deliver(*link, direction, faults);
        }
        // Done before the poll list is built, so no closed descriptor gets into it. Links are only
        // added for the rest of the round, and the pointers in owners stay good.
        std::erase_if(links, [](const std::unique_ptr<TLink>& link) { return link->Closed; });

        // What to wait for: new connections, changed faults, bytes to read, room to write, the next due.
        std::vector<pollfd> fds{{m_listener, POLLIN, 0}, {m_wake, POLLIN, 0}};
        // The second number is 0 or 1 for reading that way and 2 or 3 for writing it: 3 means way
        // 1 waits for room.
        std::vector<std::pair<TLink*, int>> owners; // link and direction of each later descriptor
        std::optional<Clock::time_point> nextDue;
        for (const std::unique_ptr<TLink>& link : links) {
            for (int direction = 0; direction < 2; ++direction) {
                TLink::TWay& way = link->Way[direction];
                // The limit is checked before a read, so a queue may pass it by up to one buffer,
                // 65536 bytes.
                const bool reading = !faults.BlackHole && !way.Ended && !way.Shut &&
                                     !faults.Way[direction].HalfClosed && way.Queued < kQueueLimit;
                if (reading) {
                    fds.push_back({way.From, POLLIN, 0});
                    owners.emplace_back(link.get(), direction);
                }
                if (faults.BlackHole || way.Queue.empty())
                    continue;
                // A blocked way waits for room, not for its due time: its front piece is already
                // overdue and would make poll() return at once, over and over.
                if (way.Blocked) {
                    fds.push_back({way.To, POLLOUT, 0});
                    owners.emplace_back(link.get(), direction + 2);
                } else if (!nextDue || way.Queue.front().Due < *nextDue) {
                    nextDue = way.Queue.front().Due;
                }
            }
        }
        // Without a due piece the wait has no end but an event. Otherwise the time is rounded up:
        // 0.4 ms becomes 1, where 0 would spin until the piece is due.
        int timeoutMs = -1;
        if (nextDue)
            timeoutMs = int(
                std::max<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(*nextDue - Clock::now()).count(), 0));
        if (::poll(fds.data(), nfds_t(fds.size()), timeoutMs) < 0 && errno != EINTR)
            break;

        // Reading empties the counter; left unread, it would end every later poll at once.
        if (fds[1].revents) {
            uint64_t count;
            [[maybe_unused]] const ssize_t got = ::read(m_wake, &count, sizeof count);
        }
        // What is read now meets the faults as they are now: a change may have come during the wait.
        {
            TLock lock(m_mutex);
            faults = m_faults;
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            auto [link, slot] = owners[i - 2];
            // An earlier descriptor in this same pass may have closed the link.
            if (link->Closed)
                continue;
            if (slot >= 2) { // room to write again
                link->Way[slot - 2].Blocked = false;
                continue;
            }
            TLink::TWay& way = link->Way[slot];
            const ssize_t got = ::recv(way.From, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0) {
                m_received[slot] += got;
                schedule(way, faults.Way[slot], buffer, got);
            } else if (got == 0)
                way.Ended = true;
            else if (errno != EAGAIN && errno != EWOULDBLOCK)
                closeLink(*link, true); // a reset on one side is passed on as one
        }
        if (fds[0].revents & POLLIN) {
            for (int client; (client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                const sockaddr_in target = Loopback(m_targetPort);
                // The client is already accepted by now, so a target that refuses is passed on to
                // it as a reset.
                if (::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
                    ::close(server);
                    ResetAndClose(client);
                    continue;
                }
                const int connection = ++m_accepted;
                // Copied out and called without the mutex, because the callback may use the
                // setters, which lock it. The new link is first read in a later round, with the
                // faults set there.
                std::function<void(int)> onAccept;
                {
                    TLock lock(m_mutex);
                    onAccept = m_onAccept;
                }
                if (onAccept)
                    onAccept(connection);
                const int one = 1;
                auto link = std::make_unique<TLink>();
                link->Client = client;
                link->Server = server;
                for (int socket : {client, server}) // every piece a segment of its own
                    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                link->Way[kClientToServer].From = client;
                link->Way[kClientToServer].To = server;
                link->Way[kServerToClient].From = server;
                link->Way[kServerToClient].To = client;
                links.push_back(std::move(link));
            }
        }
    }
    for (const std::unique_ptr<TLink>& link : links)
        closeLink(*link, false);
}
