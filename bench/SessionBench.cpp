// Speed of the session over loopback, beside a raw TCP echo of the same bytes:
// pushed news items per second (and the median push-to-event latency), and
// task round trips on one socket. The server runs in-process on its own thread.
// Pushes go in batches the response ring (512) can hold: a larger burst is
// dropped by design while the 50 ms dispatch timer has not yet run.
#include "InProcessServer.h"
#include "Loopback.h"
#include "MwRequests.h"
#include "PumpWait.h"
#include "SocketPool.h"
#include "TaskThreadUnit.h"
#include "UserConnection.h"

#include "RatioReporter.h"
#include <QCoreApplication>
#include <QThread>
#include <arpa/inet.h>

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Both ends of a latency are read here, in one process and from a steady clock, so their
// difference cannot be bent by a change of the wall clock.
int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Set before any benchmark runs; Server() dereferences it without a check.
InProcessServer* g_server = nullptr; // lives in main, beside the application object

InProcessServer& Server() {
    return *g_server;
}

// A burst of news items, each stamped with the time it leaves.
void PushNews(InProcessServer& server, int count) {
    // The lambda takes count by value, since it may run after PushNews has returned. Each item is
    // stamped inside it, just before its own Push, so the wait for the posted work to start is not
    // part of the latency.
    server.Post([count](TMiddlewareServer& node) {
        for (int i = 0; i < count; ++i) {
            TMwParcel news;
            news.PutText("title", "Rates up");
            news.PutInt64("SentNs", NowNs());
            node.Push(22, news, 0);
        }
    });
}

// Logs one client in, then times whole bursts: an iteration ends when the callback has counted the
// entire batch. Connecting and logging in happen before the loop and stay out of the timing.
void PushThroughput(benchmark::State& state) {
    InProcessServer& server = Server();
    TUserConnection client;
    client.SetRootNodeId("china");
    client.SetRootNodeAddress("127.0.0.1");
    client.SetUserNodeId("china");
    client.SetUserNodeMsgPort(server.MessagePort());
    client.SetUserId("bench");
    client.SetUserPassword("bench");
    // Pushes to all go to sessions that logged in.
    if (!client.Connect() || !client.Login()) {
        state.SkipWithError("no session");
        return;
    }
    // Grows over all iterations, so the median covers every item received, whereas the counter
    // below starts again with each burst.
    std::vector<int64_t> latencies;
    int received = 0;
    TPumpCondition arrived;
    client.OnMessageArrived = [&](TMwParcel& message, const QByteArray&) {
        latencies.push_back(NowNs() - message.GetInt64("SentNs"));
        ++received;
        arrived.Notify();
    };
    const int batch = int(state.range(0));
    for (auto _ : state) {
        // Cleared before the burst is posted; clearing it afterwards could wipe out arrivals
        // already counted and leave the wait short.
        received = 0;
        PushNews(server, batch);
        arrived.Wait([&] { return received >= batch; }, std::chrono::seconds(30));
    }
    // Counts items rather than bursts: 10 iterations of 400 report 4000 items, from which the
    // library derives the rate per second.
    state.SetItemsProcessed(state.iterations() * batch);
    // The median is the element at the middle index, the upper one of an even count: index 200 of
    // 400. Stamps are in nanoseconds, so 25,000,000 becomes 25,000 microseconds.
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty())
        state.counters["median_latency_us"] = double(latencies[latencies.size() / 2]) / 1000.0;
    client.Disconnect();
}

// The same number of frames of the same size, echoed by a bare TCP peer.
void PushPeerEcho(benchmark::State& state) {
    TMwParcel news;
    news.PutText("title", "Rates up");
    news.PutInt64("SentNs", 0);
    // Put in by hand because this frame never passes through Push, which is given the same 22 in
    // PushNews.
    news.PutInteger("ResponseId", 22);
    QByteArray frame;
    news.ToWireBytes(frame);
    int port = 0;
    const int listener = ListenOnLoopback(port, 1);
    sockaddr_in address = Loopback(port);
    const int batch = int(state.range(0));
    // Plays the server: each byte from the client releases one batch, and the loop ends when recv
    // reports that the client has closed.
    std::thread sender([&] {
        const int peer = ::accept(listener, nullptr, nullptr);
        const int one = 1;
        // Turns off Nagle's algorithm, which could otherwise hold small frames back until earlier
        // ones are acknowledged and so distort the comparison.
        setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char go;
        while (::recv(peer, &go, 1, 0) == 1)
            for (int i = 0; i < batch; ++i)
                ::send(peer, frame.constData(), size_t(frame.size()), 0);
        ::close(peer);
    });
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Exactly one batch long; a full buffer is what marks the end of an iteration, as the frames
    // are not parsed here.
    QByteArray buffer(frame.size() * batch, '\0');
    for (auto _ : state) {
        ::send(client, "g", 1, 0);
        // TCP keeps no message boundaries, so one recv may return part of a frame or several of
        // them; the loop adds up the pieces.
        for (qsizetype got = 0; got < buffer.size();)
            got += ::recv(client, buffer.data() + got, size_t(buffer.size() - got), 0);
    }
    state.SetItemsProcessed(state.iterations() * batch);
    ::close(client);
    // Joined only after the client socket is closed: that close ends the sender's recv loop, and
    // joining earlier would wait forever.
    sender.join();
    ::close(listener);
}

// Both task benchmarks send these bytes, so that they differ in the handling and not in the
// payload.
QByteArray EchoRequest() {
    TMwParcel request;
    PutCredentialTaskEnvelope(request, "bench", "bench");
    request.PutInteger("TaskId", 9000);
    request.PutRawString("Echo", QByteArray(200, 'e'));
    QByteArray wire;
    request.ToWireBytes(wire);
    return wire;
}

// The socket is acquired once, ahead of the loop, so the time measured is that of the exchanges
// without the setting up of a connection.
void TaskRoundTrip(benchmark::State& state) {
    const QByteArray wire = EchoRequest();
    const int socket = TaskSocketPool().Acquire("127.0.0.1", Server().TaskPort(), 8);
    for (auto _ : state) {
        // A new exchange for each round, so no reply or error code carries over from the one
        // before.
        TTaskExchange exchange;
        exchange.CSocket = socket;
        exchange.RequestData = wire;
        exchange.Timeout = 8;
        RunTaskExchange(exchange);
        if (exchange.ErrorCode != kTaskOk) {
            state.SkipWithError("exchange failed");
            // SkipWithError only marks the run as failed and does not leave the loop. Breaking
            // out, rather than returning, still gives the socket back to the pool.
            break;
        }
    }
    TaskSocketPool().Release(socket);
}

void TaskPeerEcho(benchmark::State& state) {
    const QByteArray wire = EchoRequest();
    int port = 0;
    const int listener = ListenOnLoopback(port, 1);
    sockaddr_in address = Loopback(port);
    std::thread echo([&] {
        const int peer = ::accept(listener, nullptr, nullptr);
        const int one = 1;
        setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        QByteArray buffer(wire.size(), '\0');
        for (;;) {
            qsizetype got = 0;
            // Collects the whole request before answering, so that each request gets one complete
            // reply. The length is known beforehand, which spares any framing.
            while (got < buffer.size()) {
                const ssize_t n = ::recv(peer, buffer.data() + got, size_t(buffer.size() - got), 0);
                // The client's close makes recv return 0; this is the normal way out of the
                // endless loop and what lets join return.
                if (n <= 0) {
                    ::close(peer);
                    return;
                }
                got += n;
            }
            ::send(peer, buffer.constData(), size_t(buffer.size()), 0);
        }
    });
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    QByteArray buffer(wire.size(), '\0');
    for (auto _ : state) {
        ::send(client, wire.constData(), size_t(wire.size()), 0);
        for (qsizetype got = 0; got < buffer.size();)
            got += ::recv(client, buffer.data() + got, size_t(buffer.size() - got), 0);
    }
    ::close(client);
    echo.join();
    ::close(listener);
}

// Wall time is used because much of the work happens on another thread, whose CPU time the
// benchmark thread's own clock would miss. The batch of 400 stays below the ring's 512.
BENCHMARK(PushThroughput)->Name("Push400/ours")->Arg(400)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PushPeerEcho)->Name("Push400/peer:raw-tcp")->Arg(400)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TaskRoundTrip)->Name("TaskRoundTrip/ours")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(TaskPeerEcho)->Name("TaskRoundTrip/peer:raw-tcp-echo")->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Declared after the application object and therefore destroyed before it.
    InProcessServer server(InProcessServer::QuietConfig("bench", "bench"));
    g_server = &server;
    return RunBenchmarksWithRatios(argc, argv);
}
