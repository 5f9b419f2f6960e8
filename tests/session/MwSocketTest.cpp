#include "MwSocket.h"
#include "MwSysUtils.h"
#include "ScriptedPeer.h"

#include <gtest/gtest.h>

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
    PumpWhile([&] { return !component.Active(); }, 5000);
    ASSERT_TRUE(component.Active());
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
    PumpWhile([&] { return errors.empty(); }, 10000);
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

TEST(MwSocket, APeerThatHangsUpClosesTheSocketGracefully) {
    ScriptedPeer peer([](int socket) { ScriptedPeer::Write(socket, "bye"); });
    TMwClientSocket component;
    int disconnects = 0;
    component.OnDisconnect = [&](TMwClientSocket*, TMwCustomWinSocket*) { ++disconnects; };
    component.SetAddress("127.0.0.1");
    component.SetPort(peer.Port());
    component.SetActive(true);
    PumpWhile([&] { return !component.Active(); }, 5000);
    char buffer[8];
    PumpWhile([&] { return component.Socket()->WaitForData(10) < 3; }, 5000);
    EXPECT_EQ(component.Socket()->ReceiveBuf(buffer, 8), 3);
    PumpWhile([&] { return component.Socket()->WaitForData(10) >= 0 && component.Active(); }, 5000);
    EXPECT_FALSE(component.Active());
    EXPECT_EQ(disconnects, 1);
}

} // namespace
