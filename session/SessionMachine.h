// Where the client's session stands, and the one function that moves it.
//
// The connection's calls (Connect, Login, Disconnect), the socket's handlers and the dispatcher
// each report an event; Step gives the new state and what the connection must do about it. Step
// touches nothing else, so the whole table is tested without a socket; the connection applies it
// under its state lock and carries out the effects.
#pragma once

#include <cstdint>

enum class TSessionPhase {
    Idle,       // no socket
    Opening,    // Connect opens a socket that has not reported yet
    Open,       // the socket is open and counts as connected; the welcome may still be due
    Unverified, // the welcome did not prove our transfer key: open, but not connected
    LoggingIn,  // a login request is out and its timer runs
    LoggedIn,
};

// What the latest login request was told; it outlives the session, for the Login that waits on it.
enum class TLoginAnswer { None, Accepted, Rejected };

struct TSessionMachine {
    TSessionPhase Phase = TSessionPhase::Idle;
    uint64_t Session = 0;         // the open socket's session serial; 0 while Idle or Opening
    uint64_t TeardownDue = 0;     // a closed session whose teardown (on the main thread) has not run
    uint64_t LastClosed = 0;      // the latest session whose socket closed; serials only grow
    bool RaiseDisconnect = false; // the session due for teardown counted as connected when it closed
    TLoginAnswer LoginAnswer = TLoginAnswer::None;

    bool Connected() const;
    bool LoggedIn() const { return Phase == TSessionPhase::LoggedIn; }
    // The session a request goes out on: the open socket's, connected or not; 0 when none is open.
    uint64_t OpenSession() const { return Session; }
    bool operator==(const TSessionMachine&) const = default;
};

enum class TSessionEventKind {
    OpeningBegins, // Connect opens a socket
    OpeningEnds,   // the attempt gives up: thrown, timed out or called off (a no-op unless Opening)
    SocketOpened,  // Session: the socket reports its connection
    SocketClosed,  // Session: the socket reports its close or error
    Welcomed,      // Session, Verified: a welcome (also the answer to a connection info request)
    LoginSent,     // Session: the login request is queued for that session
    LoginEnds,     // the login timer stops without an answer: timed out, or the request was never queued
    LoginAccepted, // Session
    LoginRejected, // Session
    LoggedOut,     // Session: a logout answer, or the user supplanted by another login
    TeardownDone,  // Session: the ended session's threads, rings and socket are gone
    Destroyed,     // the connection goes: whatever is open stops counting as connected
};

struct TSessionEvent {
    TSessionEventKind Kind;
    uint64_t Session = 0;
    bool Verified = true; // Welcomed: it proved that the server holds our transfer key
};

// Whether the session starts or stops counting as connected: the send thread takes requests while it
// does, and the session's tasks watch a drop signal raised when it stops.
enum class TSessionLink { Same, Up, Down };

struct TSessionEffects {
    bool Applied = true; // false: the event is about a session that is not the open one, and changed nothing
    TSessionLink Link = TSessionLink::Same;
    bool StartThreads = false;     // the session's send and receive threads take the socket over
    bool ScheduleTeardown = false; // the main thread tears the closed session down
    bool RaiseDisconnect = false;  // the teardown ran for a session that counted as connected
    bool operator==(const TSessionEffects&) const = default;
};

struct TSessionStep {
    TSessionMachine Next;
    TSessionEffects Effects;
};

TSessionStep Step(const TSessionMachine& state, const TSessionEvent& event);

const char* PhaseName(TSessionPhase phase);
