// The session's socket component: its properties, its events on the opening
// thread, its errors, and that no handler runs while its lock is held.
#include "MwSocket.h"
#include "PumpWait.h"
#include "ScriptedPeer.h"
#include "ThreadMailbox.h"
#include "WaitFor.h"

#include <QStringList>
#include <gtest/gtest.h>

#include <future>

namespace {

TEST(MwSocket, ClosedSocketAnswersWithoutTraffic) {
    TMwClientSocket component;
    char byte = 0;
    EXPECT_EQ(component.Socket()->ReceiveBuf(&byte, 1), 0);
    EXPECT_EQ(component.Socket()->SendBuf(&byte, 1), -2);
    EXPECT_EQ(component.Socket()->ReceiveLength(), 0);
    EXPECT_EQ(component.Socket()->LocalAddress(), QByteArray());
}

TEST(MwSocket, NonBlockingOpenReportsConnectOnTheOpeningThread) {
    ScriptedPeer peer([](int socket) { ScriptedPeer::WaitClosed(socket, 5000); });
    TMwClientSocket component;
    QStringList events;
    component.OnLookup = [&](TMwClientSocket*, TMwCustomWinSocket*) { events << "lookup"; };
    component.OnConnecting = [&](TMwClientSocket*, TMwCustomWinSocket*) { events << "connecting"; };
    component.OnConnect = [&](TMwClientSocket*, TMwCustomWinSocket*) { events << "connect"; };
    component.OnDisconnect = [&](TMwClientSocket*, TMwCustomWinSocket*) { events << "disconnect"; };
    component.SetHost("localhost"); // looked up in the background
    component.SetPort(peer.Port());
    component.SetActive(true);
    EXPECT_FALSE(component.Active());
    ASSERT_TRUE(WaitFor([&] { return component.Active(); }, 5000));
    EXPECT_EQ(events, QStringList({"lookup", "connecting", "connect"}));
    EXPECT_EQ(component.Socket()->LocalAddress(), QByteArray("127.0.0.1"));

    try {
        component.SetHost("elsewhere");
        FAIL();
    } catch (const ESocketError& e) {
        EXPECT_STREQ(e.what(), "Can't change value while socket is active");
    }
    component.SetHost("LOCALHOST"); // the same host, in other letters: nothing to change
    EXPECT_THROW(component.Socket()->Open("", "127.0.0.1", "", peer.Port(), false), ESocketError);

    component.SetActive(false); // hard close
    EXPECT_FALSE(component.Active());
    EXPECT_EQ(events.last(), "disconnect");
}

TEST(MwSocket, UnknownHostEndsWithALookupErrorTheHandlerMayClear) {
    TMwClientSocket component;
    std::vector<TErrorEvent> errors;
    component.OnError = [&](TMwClientSocket*, TMwCustomWinSocket*, TErrorEvent event, int& code) {
        errors.push_back(event);
        code = 0;
    };
    component.SetHost("no-such-host.invalid");
    component.SetPort(5882);
    component.SetActive(true);
    WaitFor([&] { return !errors.empty(); }, 10000);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], eeLookup);
    EXPECT_EQ(component.Socket()->Handle(), -1); // closed
}

TEST(MwSocket, NoAddressAtAllIsRefused) {
    TMwClientSocket component;
    try {
        component.SetActive(true);
        FAIL();
    } catch (const ESocketError& e) {
        EXPECT_STREQ(e.what(), "No address specified");
    }
}

// Data and the peer's close come as events on the opening thread: nobody has to poll for them.
TEST(MwSocket, APeerThatHangsUpIsReportedWithoutAnyonePolling) {
    ScriptedPeer peer([](int socket) { ScriptedPeer::Write(socket, "bye"); });
    TMwClientSocket component;
    QStringList events;
    QByteArray read;
    component.OnRead = [&](TMwClientSocket*, TMwCustomWinSocket* socket) {
        events << "read";
        char buffer[16];
        const int got = socket->ReceiveBuf(buffer, sizeof buffer);
        if (got > 0)
            read.append(buffer, got);
    };
    component.OnDisconnect = [&](TMwClientSocket*, TMwCustomWinSocket*) { events << "disconnect"; };
    component.SetAddress("127.0.0.1");
    component.SetPort(peer.Port());
    component.SetActive(true);
    ASSERT_TRUE(WaitFor([&] { return events.contains("disconnect"); }, 5000));
    PumpWait(100);
    EXPECT_EQ(read, QByteArray("bye"));
    EXPECT_EQ(events.count("disconnect"), 1);
    EXPECT_EQ(events.first(), "read");
    EXPECT_FALSE(component.Active());
}

// The read notification comes again only after a receive, as the stack gives it; room to write comes
// with the connection. All of it on the thread that opened the socket, here a worker of its own.
TEST(MwSocket, ReadAndWriteNotificationsFollowTheStacksRules) {
    std::promise<void> secondBatch;
    auto sendSecond = secondBatch.get_future().share();
    ScriptedPeer peer([sendSecond](int socket) {
        ScriptedPeer::Write(socket, "one");
        sendSecond.wait();
        ScriptedPeer::Write(socket, "two");
        ScriptedPeer::WaitClosed(socket, 5000);
    });
    std::atomic<int> reads{0}, writes{0}, wrongThread{0};
    std::atomic<bool> done{false}, received{false};
    QByteArray data;
    TPumpCondition finished;
    std::thread opener([&] {
        const std::thread::id self = std::this_thread::get_id();
        TMwClientSocket component;
        component.OnWrite = [&](TMwClientSocket*, TMwCustomWinSocket*) {
            ++writes;
            wrongThread += std::this_thread::get_id() != self;
        };
        TPumpCondition idle;
        component.OnRead = [&](TMwClientSocket*, TMwCustomWinSocket*) {
            ++reads; // not read here: the next notification waits for a receive
            wrongThread += std::this_thread::get_id() != self;
            idle.Notify();
        };
        component.SetAddress("127.0.0.1");
        component.SetPort(peer.Port());
        component.SetActive(true);
        idle.Wait([&] { return reads == 1; }, std::chrono::seconds(5));
        idle.Wait([] { return false; }, std::chrono::milliseconds(200));
        EXPECT_EQ(reads, 1) << "a second read notification came without a receive";
        char buffer[16];
        const int got = component.Socket()->ReceiveBuf(buffer, sizeof buffer);
        data.append(buffer, std::max(got, 0));
        secondBatch.set_value();
        idle.Wait([&] { return reads == 2; }, std::chrono::seconds(5));
        received = true;
        finished.Wait([&] { return done.load(); }, std::chrono::seconds(10));
    });
    WaitFor([&] { return received.load(); }, 10000);
    done = true;
    finished.Notify();
    opener.join();
    EXPECT_EQ(data, QByteArray("one"));
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(wrongThread, 0);
}

// Once handed over, the stream is its new owner's alone: data is not reported to the opening thread
// as well, and what the owner finds ends the socket as the socket's own receive would.
TEST(MwSocket, AHandedOverStreamIsWatchedByItsNewOwnerAlone) {
    std::promise<void> handedOver;
    auto write = handedOver.get_future().share();
    ScriptedPeer peer([write](int socket) {
        write.wait();
        ScriptedPeer::Write(socket, "hi"); // and hang up
    });
    TMwClientSocket component;
    QStringList events;
    component.OnRead = [&](TMwClientSocket*, TMwCustomWinSocket*) { events << "read"; };
    component.OnDisconnect = [&](TMwClientSocket*, TMwCustomWinSocket*) { events << "disconnect"; };
    component.OnError = [&](TMwClientSocket*, TMwCustomWinSocket*, TErrorEvent, int&) { events << "error"; };
    component.SetAddress("127.0.0.1");
    component.SetPort(peer.Port());
    component.SetActive(true);
    ASSERT_TRUE(WaitFor([&] { return component.Active(); }, 5000));

    const TMwCustomWinSocket::TOwnedStream owned = component.Socket()->HandOver();
    ASSERT_TRUE(owned.Stream);
    handedOver.set_value();
    ASSERT_EQ(owned.Stream->WaitReadable(-1), TSocketStream::TReadiness::Readable);
    // Data waits unread on a stream that is still the socket's: a read notification for it, had the
    // reactor still watched, would be raised while this thread runs its events.
    PumpWait(100);
    EXPECT_TRUE(events.isEmpty()) << events.join(", ").toStdString();
    QByteArray read;
    char buffer[16];
    int got, error = 0;
    do {
        ASSERT_EQ(owned.Stream->WaitReadable(-1), TSocketStream::TReadiness::Readable);
        got = owned.Stream->Receive(buffer, sizeof buffer, error);
        read.append(buffer, std::max(got, 0));
    } while (got != 0 && error == 0);
    EXPECT_EQ(read, QByteArray("hi"));
    owned.Ended(eeReceive, error);
    EXPECT_FALSE(component.Active());
    EXPECT_FALSE(owned.Stream->IsOpen());
    EXPECT_EQ(events, QStringList({"disconnect"}));
}

// What the new owner's threads find goes through the socket's one error sequence: the error event,
// whose handler may clear the code, the close and its event, and the exception for a code left.
TEST(MwSocket, WhatTheStreamsOwnerFindsEndsTheSocketOnce) {
    struct Case {
        TErrorEvent Event;
        int Error;
        bool Clear;
        QStringList Events;
        const char* Thrown; // the API named, or none
    };
    const Case cases[] = {
        {eeReceive, 0, true, {"disconnect"}, nullptr},
        {eeSend, EPIPE, true, {"error 1", "disconnect"}, nullptr},
        {eeReceive, ECONNRESET, false, {"error 2", "disconnect"}, "on API 'recv'"},
    };
    for (const Case& c : cases) {
        ScriptedPeer peer([](int socket) { ScriptedPeer::WaitClosed(socket, 5000); });
        TMwClientSocket component;
        QStringList events;
        component.OnDisconnect = [&](TMwClientSocket*, TMwCustomWinSocket*) { events << "disconnect"; };
        component.OnError = [&](TMwClientSocket*, TMwCustomWinSocket*, TErrorEvent event, int& code) {
            events << QStringLiteral("error %1").arg(int(event));
            if (c.Clear)
                code = 0;
        };
        component.SetAddress("127.0.0.1");
        component.SetPort(peer.Port());
        component.SetActive(true);
        ASSERT_TRUE(WaitFor([&] { return component.Active(); }, 5000));
        const TMwCustomWinSocket::TOwnedStream owned = component.Socket()->HandOver();
        try {
            owned.Ended(c.Event, c.Error);
            EXPECT_EQ(c.Thrown, nullptr) << "error " << c.Error;
        } catch (const ESocketError& e) {
            ASSERT_NE(c.Thrown, nullptr) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.Thrown), std::string::npos) << e.what();
        }
        owned.Ended(c.Event, c.Error); // a second report of the same end changes nothing
        EXPECT_EQ(events, c.Events) << "error " << c.Error;
        EXPECT_FALSE(component.Active());
        EXPECT_TRUE(peer.Accepted() == 1);
    }
}

// A connect the stack refuses at once is an error event, not an exception lost in the event loop.
TEST(MwSocket, AConnectRefusedAtOnceIsReportedAsAnError) {
    TMwClientSocket component;
    std::vector<TErrorEvent> errors;
    component.OnError = [&](TMwClientSocket*, TMwCustomWinSocket*, TErrorEvent event, int& code) {
        errors.push_back(event);
        code = 0;
    };
    component.SetHost("255.255.255.255"); // no route: connect() fails before anything is sent
    component.SetPort(5882);
    component.SetActive(true);
    WaitFor([&] { return !errors.empty(); }, 5000);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], eeConnect);
    EXPECT_FALSE(component.Active());
    EXPECT_EQ(component.Socket()->Handle(), -1);
}

// A blocking open of a name that does not resolve fails; it never connects to 0.0.0.0, which
// here is this machine.
TEST(MwSocket, ABlockingOpenOfAnUnknownNameFails) {
    ScriptedPeer peer([](int socket) { ScriptedPeer::WaitClosed(socket, 2000); });
    TMwClientSocket component;
    component.SetClientType(ctBlocking);
    component.SetHost("no-such-host.invalid");
    component.SetPort(peer.Port());
    std::vector<TErrorEvent> errors;
    component.OnError = [&](TMwClientSocket*, TMwCustomWinSocket*, TErrorEvent event, int&) {
        errors.push_back(event);
    };
    EXPECT_THROW(component.SetActive(true), ESocketError);
    EXPECT_FALSE(component.Active());
    EXPECT_EQ(errors, std::vector<TErrorEvent>{eeLookup});
    EXPECT_EQ(peer.Accepted(), 0);
}

// A handler may use the socket from another thread: the lock is not held while it runs.
TEST(MwSocket, NoHandlerRunsUnderTheSocketsLock) {
    ScriptedPeer peer([](int socket) { ScriptedPeer::Write(socket, "x"); }); // and hang up
    TMwClientSocket component;
    std::future_status other = std::future_status::deferred;
    component.OnDisconnect = [&](TMwClientSocket*, TMwCustomWinSocket* socket) {
        auto elsewhere = std::async(std::launch::async, [socket] { return socket->LocalAddress(); });
        other = elsewhere.wait_for(std::chrono::seconds(5));
    };
    component.SetAddress("127.0.0.1");
    component.SetPort(peer.Port());
    component.SetActive(true);
    ASSERT_TRUE(WaitFor([&] { return other != std::future_status::deferred; }, 10000)) << "no disconnect reported";
    EXPECT_EQ(other, std::future_status::ready) << "the other thread waited for the socket's lock";
}

// The component goes while its lookup is still to be reported to a thread that has not run its
// events yet; the report, when it comes, finds nothing to touch.
TEST(MwSocket, ASocketFreedBeforeItsLookupIsReportedIsLeftAlone) {
    ScriptedPeer peer([](int socket) { ScriptedPeer::WaitClosed(socket, 2000); });
    auto component = std::make_unique<TMwClientSocket>();
    std::atomic<int> events{0};
    component->OnConnect = [&](TMwClientSocket*, TMwCustomWinSocket*) { ++events; };
    component->SetHost("localhost");
    component->SetPort(peer.Port());
    std::promise<void> opened, freed;
    std::thread opener([&] {
        TThreadMailbox::OfCurrentThread();
        component->SetActive(true);
        opened.set_value();
        freed.get_future().wait();
        PumpWait(300); // the lookup's answer arrives now, for a socket that is gone
    });
    opened.get_future().wait();
    component.reset();
    freed.set_value();
    opener.join();
    EXPECT_EQ(events, 0);
}

// Destroying the component waits for a handler under way on the opening thread.
TEST(MwSocket, DestructionWaitsForAHandlerRunningElsewhere) {
    ScriptedPeer peer([](int socket) { ScriptedPeer::WaitClosed(socket, 5000); });
    auto component = std::make_unique<TMwClientSocket>();
    std::atomic<bool> inHandler{false}, handlerDone{false};
    TPumpCondition wait;
    component->OnConnect = [&](TMwClientSocket*, TMwCustomWinSocket*) {
        inHandler = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        handlerDone = true;
        wait.Notify();
    };
    component->SetAddress("127.0.0.1");
    component->SetPort(peer.Port());
    std::thread opener([&] {
        TThreadMailbox::OfCurrentThread();
        component->SetActive(true);
        wait.Wait([&] { return handlerDone.load(); }, std::chrono::seconds(5));
    });
    while (!inHandler)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    component.reset();
    EXPECT_TRUE(handlerDone) << "the component went while its handler still ran";
    opener.join();
}

} // namespace
