// The open stream of a client socket: bytes both ways, the peer's close, and
// waits that a close or a wake on another thread ends.
#include "SocketStream.h"
#include "AbortSignal.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A stream on one end of a connected pair; the test holds the other end.
struct StreamPair {
    StreamPair() {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            throw std::runtime_error("socketpair");
        Stream = std::make_unique<TSocketStream>(ends[0]);
        Peer = ends[1];
    }
    ~StreamPair() {
        if (Peer >= 0)
            ::close(Peer);
    }
    void PeerWrites(const char* text) const { ASSERT_EQ(::write(Peer, text, strlen(text)), ssize_t(strlen(text))); }
    QByteArray PeerReads() const {
        char buffer[64];
        const ssize_t got = ::read(Peer, buffer, sizeof buffer);
        return got > 0 ? QByteArray(buffer, int(got)) : QByteArray();
    }
    void PeerCloses() {
        ::close(Peer);
        Peer = -1;
    }

    std::unique_ptr<TSocketStream> Stream;
    int Peer = -1;
};

TEST(SocketStream, CarriesBytesBothWaysAndTellsThePeersClose) {
    StreamPair pair;
    int error = -1;
    EXPECT_EQ(pair.Stream->Send("abc", 3, error), 3);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(pair.PeerReads(), QByteArray("abc"));

    char buffer[16];
    EXPECT_EQ(pair.Stream->Receive(buffer, sizeof buffer, error), -1) << "nothing to read yet";
    EXPECT_EQ(error, 0) << "having to wait is no failure";

    pair.PeerWrites("xyz");
    EXPECT_EQ(pair.Stream->WaitReadable(-1), TSocketStream::TReadiness::Readable);
    EXPECT_EQ(pair.Stream->Waiting(), 3);
    EXPECT_EQ(pair.Stream->Receive(buffer, sizeof buffer, error), 3);
    EXPECT_EQ(QByteArray(buffer, 3), QByteArray("xyz"));

    pair.PeerCloses();
    EXPECT_EQ(pair.Stream->WaitReadable(-1), TSocketStream::TReadiness::Readable) << "the close is news to read";
    EXPECT_EQ(pair.Stream->Receive(buffer, sizeof buffer, error), 0);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(pair.Stream->Send("a", 1, error), -1);
    EXPECT_EQ(error, EPIPE) << "a send to a closed peer fails, and does not raise SIGPIPE";
}

// The waits of the session's threads end when another thread closes the stream, and every call after
// the close says so without touching a handle that may belong to someone else by now.
TEST(SocketStream, ACloseElsewhereEndsTheWaitsAndLaterCallsSayClosed) {
    StreamPair pair;
    auto waiting = std::async(std::launch::async, [&] { return pair.Stream->WaitReadable(-1); });
    ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << "nothing to wait for";
    EXPECT_TRUE(pair.Stream->Close(false));
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the close did not end the wait";
    EXPECT_EQ(waiting.get(), TSocketStream::TReadiness::Closed);

    EXPECT_FALSE(pair.Stream->Close(true)) << "closed once only";
    EXPECT_FALSE(pair.Stream->IsOpen());
    int error = 0;
    char byte = 0;
    EXPECT_EQ(pair.Stream->Send(&byte, 1, error), TSocketStream::kClosed);
    EXPECT_EQ(pair.Stream->Receive(&byte, 1, error), TSocketStream::kClosed);
    EXPECT_EQ(pair.Stream->Waiting(), 0);
    EXPECT_EQ(pair.Stream->WaitReadable(-1), TSocketStream::TReadiness::Closed);
    EXPECT_FALSE(pair.Stream->WaitWritable(-1, 1000));
    EXPECT_EQ(pair.Stream->LocalAddress(), QByteArray());
    EXPECT_EQ(pair.PeerReads(), QByteArray()) << "the peer sees the end of the stream";
}

// A stop comes before data that waits: a thread told to end does not read on.
TEST(SocketStream, AWakeComesBeforeWaitingData) {
    StreamPair pair;
    TAbortSignal stop;
    pair.PeerWrites("data");
    EXPECT_EQ(pair.Stream->WaitReadable(stop.Descriptor()), TSocketStream::TReadiness::Readable);
    stop.Raise();
    EXPECT_EQ(pair.Stream->WaitReadable(stop.Descriptor()), TSocketStream::TReadiness::Woken);
    EXPECT_FALSE(pair.Stream->WaitWritable(stop.Descriptor(), 1000));
    EXPECT_TRUE(pair.Stream->WaitWritable(-1, 1000)) << "room to write, without the wake";
}

// A peer that stops sending but not reading leaves a full stream unwritable: the write wait waits
// for room instead of answering at once, again and again, as a spinning sender would ask it.
TEST(SocketStream, AWriteWaitIgnoresAPeerThatOnlyStoppedSending) {
    StreamPair pair;
    const QByteArray piece(4096, 'x');
    int error = 0;
    while (pair.Stream->Send(piece.constData(), int(piece.size()), error) > 0) {
    }
    ASSERT_EQ(error, 0) << "the stream is full, not failed";
    ASSERT_EQ(::shutdown(pair.Peer, SHUT_WR), 0);
    EXPECT_FALSE(pair.Stream->WaitWritable(-1, 200)) << "no room was made";
    char sink[65536];
    ssize_t drained = 0;
    for (ssize_t got; (got = ::recv(pair.Peer, sink, sizeof sink, MSG_DONTWAIT)) > 0;)
        drained += got;
    EXPECT_GT(drained, 0) << "the peer still reads";
    EXPECT_TRUE(pair.Stream->WaitWritable(-1, 5000)) << "room once the peer has read";
}

} // namespace
