/*
 * Drives the session state machine as a function: Step takes a state and an event, and returns the
 * next state together with the effects its caller should carry out. One test checks single
 * transitions from a table, each from a fresh state. The others chain steps by feeding Next back
 * in, which shows what the phase alone does not tell: the last closed serial, the teardown still
 * due and the login's answer. Events carry a session serial, so a late report about an ended
 * session can be told from one about the open session.
 */
#include "SessionMachine.h"

#include <gtest/gtest.h>

namespace {

using enum TSessionPhase;
using Kind = TSessionEventKind;

constexpr uint64_t kOpen = 7;  // the session the open phases are about
constexpr uint64_t kOther = 5; // an earlier session's serial

// Builds a state directly, without walking through the events that lead to it. Idle and Opening
// hold session 0, since a serial is taken over only when the socket opens. LastClosed is kOther in
// each phase, which is why the table's SocketOpened with serial 5 is refused while 7 and 9 are
// accepted.
TSessionMachine At(TSessionPhase phase) {
    TSessionMachine state;
    state.Phase = phase;
    state.Session = phase == Idle || phase == Opening ? 0 : kOpen;
    state.LastClosed = kOther;
    return state;
}

// The defaults describe a verified event of the open session. Rows pass 0 for OpeningBegins,
// OpeningEnds, LoginEnds and Destroyed, which are not tied to a serial. The verified flag is set
// to false only for Welcomed.
TSessionEvent Event(Kind kind, uint64_t session = kOpen, bool verified = true) {
    TSessionEvent event{kind, session};
    event.Verified = verified;
    return event;
}

// One transition and its expected effects. The member defaults describe an event that applies
// without side effects, so a row spells out only what differs. A row that writes {} for Link gets
// the enumerator with value 0 and not the member's default, so it means Same only while Same has
// that value.
struct TRow {
    const char* Case;
    TSessionPhase From;
    TSessionEvent What;
    TSessionPhase To;
    TSessionLink Link = TSessionLink::Same;
    bool Applied = true;
    bool Threads = false;
    bool Teardown = false;
};

// The closing rows differ by what had been reached before. A socket refused in Opening goes back
// to Idle with no teardown, as no session had opened. An unverified session does schedule one, but
// its link stays Same because it already went down at the welcome. Destroyed ends each phase
// listed without scheduling a teardown.
const TRow kRows[] = {
    {"Connect opens a socket", Idle, Event(Kind::OpeningBegins, 0), Opening},
    {"an open socket is closed before the next opens", Open, Event(Kind::OpeningBegins, 0), Open, {}, false},
    {"the socket opens: connected, threads start", Opening, Event(Kind::SocketOpened), Open, TSessionLink::Up, true,
     true},
    {"opened after a Disconnect ended the attempt", Idle, Event(Kind::SocketOpened), Open, TSessionLink::Up, true,
     true},
    {"opened after its close was reported", Opening, Event(Kind::SocketOpened, kOther), Opening, {}, false},
    {"the attempt gives up", Opening, Event(Kind::OpeningEnds, 0), Idle},
    {"giving up changes no open session", Open, Event(Kind::OpeningEnds, 0), Open},
    {"refused before it opened", Opening, Event(Kind::SocketClosed), Idle},
    {"a second socket replaces the first, as one opened before its close was seen",
     LoggedIn,
     Event(Kind::SocketOpened, 9),
     Open,
     {},
     true,
     true},
    {"a verified welcome keeps it connected", Open, Event(Kind::Welcomed), Open},
    {"an unverified welcome: open, not connected", Open, Event(Kind::Welcomed, kOpen, false), Unverified,
     TSessionLink::Down},
    {"a later verified welcome connects again", Unverified, Event(Kind::Welcomed), Open, TSessionLink::Up},
    {"an unverified welcome ends a login", LoggedIn, Event(Kind::Welcomed, kOpen, false), Unverified,
     TSessionLink::Down},
    {"a welcome of an ended session", Open, Event(Kind::Welcomed, kOther, false), Open, {}, false},
    {"an unverified welcome while logging in ends the login", LoggingIn, Event(Kind::Welcomed, kOpen, false),
     Unverified, TSessionLink::Down},
    {"login sent", Open, Event(Kind::LoginSent), LoggingIn},
    {"no login while unverified", Unverified, Event(Kind::LoginSent), Unverified, {}, false},
    {"no login timer for a session gone", Idle, Event(Kind::LoginSent), Idle, {}, false},
    {"login accepted", LoggingIn, Event(Kind::LoginAccepted), LoggedIn},
    {"a late acceptance still logs in", Open, Event(Kind::LoginAccepted), LoggedIn},
    {"an acceptance for an ended session", LoggingIn, Event(Kind::LoginAccepted, kOther), LoggingIn, {}, false},
    {"no acceptance for a session that failed the key check",
     Unverified,
     Event(Kind::LoginAccepted),
     Unverified,
     {},
     false},
    {"a rejection of a logged-in session", LoggedIn, Event(Kind::LoginRejected), Open, TSessionLink::Same},
    {"login rejected", LoggingIn, Event(Kind::LoginRejected), Open},
    {"login timer runs out", LoggingIn, Event(Kind::LoginEnds, 0), Open},
    {"logged out", LoggedIn, Event(Kind::LoggedOut), Open},
    {"a logout answer when not logged in", Open, Event(Kind::LoggedOut), Open},
    {"a logout answer of an ended session", LoggedIn, Event(Kind::LoggedOut, kOther), LoggedIn, {}, false},
    {"a logged-in session closes", LoggedIn, Event(Kind::SocketClosed), Idle, TSessionLink::Down, true, false, true},
    {"an unverified session closes", Unverified, Event(Kind::SocketClosed), Idle, {}, true, false, true},
    {"a close while logging in ends the login", LoggingIn, Event(Kind::SocketClosed), Idle, TSessionLink::Down, true,
     false, true},
    {"an earlier session's close", Open, Event(Kind::SocketClosed, kOther), Open, {}, false},
    {"destroyed while logged in", LoggedIn, Event(Kind::Destroyed, 0), Idle, TSessionLink::Down},
    {"destroyed while idle", Idle, Event(Kind::Destroyed, 0), Idle},
    {"destroyed while opening", Opening, Event(Kind::Destroyed, 0), Idle},
    {"destroyed while unverified", Unverified, Event(Kind::Destroyed, 0), Idle},
};

TEST(SessionMachine, EachPhaseAnswersEachEventAsTheTableSays) {
    for (const TRow& row : kRows) {
        SCOPED_TRACE(row.Case);
        const TSessionStep step = Step(At(row.From), row.What);
        // Names are compared so that a failure prints them; the std::string makes it a comparison
        // of text, not of pointers.
        EXPECT_EQ(PhaseName(step.Next.Phase), std::string(PhaseName(row.To)));
        EXPECT_EQ(step.Effects.Link, row.Link);
        EXPECT_EQ(step.Effects.Applied, row.Applied);
        EXPECT_EQ(step.Effects.StartThreads, row.Threads);
        EXPECT_EQ(step.Effects.ScheduleTeardown, row.Teardown);
        // Connected and its link agree: the send thread and the drop signal follow the phase.
        EXPECT_EQ(step.Next.Connected(),
                  row.Link == TSessionLink::Same ? At(row.From).Connected() : row.Link == TSessionLink::Up);
        if (!row.Applied) {
            // Nothing changes but the latest close seen, which must hold whatever the phase.
            TSessionMachine unchanged = At(row.From);
            unchanged.LastClosed = step.Next.LastClosed;
            EXPECT_EQ(step.Next, unchanged) << "an event that does not apply changes nothing";
        }
    }
}

TEST(SessionMachine, ASessionLivesFromItsSocketToItsTeardownAndReportsTheDisconnectOnce) {
    TSessionMachine state;
    // Stores the next state before handing back the effects, so each call builds on the one before
    // and the order of the calls below matters.
    const auto apply = [&state](TSessionEvent event) {
        const TSessionStep step = Step(state, event);
        state = step.Next;
        return step.Effects;
    };
    apply(Event(Kind::OpeningBegins, 0));
    apply(Event(Kind::SocketOpened));
    EXPECT_EQ(state.OpenSession(), kOpen);
    apply(Event(Kind::LoginSent));
    apply(Event(Kind::LoginAccepted));
    EXPECT_TRUE(state.LoggedIn());
    EXPECT_EQ(state.LoginAnswer, TLoginAnswer::Accepted);

    // The close ends the session at once but only schedules its teardown. Serial 7 stays in
    // TeardownDue until a TeardownDone with the same serial arrives, and the disconnect is raised
    // then, not here.
    EXPECT_TRUE(apply(Event(Kind::SocketClosed)).ScheduleTeardown);
    EXPECT_EQ(state.OpenSession(), 0u) << "no request goes out on a closed session";
    EXPECT_EQ(state.TeardownDue, kOpen);
    EXPECT_EQ(state.LastClosed, kOpen);
    EXPECT_EQ(state.LoginAnswer, TLoginAnswer::Accepted) << "the Login waiting on it still reads its answer";

    EXPECT_FALSE(apply(Event(Kind::SocketClosed)).ScheduleTeardown) << "a second close schedules nothing";
    EXPECT_FALSE(apply(Event(Kind::SocketOpened)).StartThreads) << "a closed session never opens again";
    // Serial 5 does not match the 7 that is due, so the pending teardown survives for the next
    // step.
    EXPECT_FALSE(apply(Event(Kind::TeardownDone, kOther)).Applied);
    EXPECT_TRUE(apply(Event(Kind::TeardownDone)).RaiseDisconnect);
    EXPECT_EQ(state.TeardownDue, 0u);
    EXPECT_FALSE(apply(Event(Kind::TeardownDone)).Applied) << "the teardown runs once";
}

// The two runs differ only in the welcome's flag. By the time TeardownDone arrives the session has
// closed, so the machine has to carry past the close whether it had counted as connected.
TEST(SessionMachine, OnlyASessionThatCountedAsConnectedReportsItsDisconnect) {
    for (const bool verified : {true, false}) {
        SCOPED_TRACE(verified ? "verified" : "unverified");
        TSessionMachine state = At(Open);
        state = Step(state, Event(Kind::Welcomed, kOpen, verified)).Next;
        state = Step(state, Event(Kind::SocketClosed)).Next;
        EXPECT_EQ(Step(state, Event(Kind::TeardownDone)).Effects.RaiseDisconnect, verified);
    }
}

// A close is remembered even when it changes no phase: a Disconnect may have ended the attempt before its
// socket reported, and that socket must not open the session afterwards.
TEST(SessionMachine, ACloseSeenInAnyPhaseKeepsThatSocketFromOpeningLater) {
    for (const TSessionPhase phase : {Idle, Opening, Open, LoggedIn}) {
        SCOPED_TRACE(PhaseName(phase));
        // Serial 9 is neither kOpen nor kOther, so this close belongs to no session the state
        // knows. LastClosed still has to move from 5 to 9.
        TSessionMachine state = Step(At(phase), Event(Kind::SocketClosed, 9)).Next;
        EXPECT_EQ(state.LastClosed, 9u);
        // Forces the same starting point whatever phase the close left behind, so that only
        // LastClosed can refuse serial 9. Neither result below is stored, so 9 and 10 are tried on
        // the same state.
        state.Phase = Opening;
        state.Session = 0;
        EXPECT_FALSE(Step(state, Event(Kind::SocketOpened, 9)).Effects.StartThreads);
        EXPECT_TRUE(Step(state, Event(Kind::SocketOpened, 10)).Effects.StartThreads);
    }
}

TEST(SessionMachine, ARejectionIsTheLoginsAnswerEvenWhenTheSessionClosedFirst) {
    TSessionMachine state = Step(At(LoggingIn), Event(Kind::SocketClosed)).Next;
    // The close already took the phase to Idle. The late rejection must still be recorded for the
    // waiting Login, without reviving the session.
    state = Step(state, Event(Kind::LoginRejected)).Next;
    EXPECT_EQ(state.LoginAnswer, TLoginAnswer::Rejected);
    EXPECT_EQ(state.Phase, Idle);
    EXPECT_EQ(Step(At(Open), Event(Kind::LoginSent)).Next.LoginAnswer, TLoginAnswer::None)
        << "a new login forgets the last answer";
}

} // namespace
