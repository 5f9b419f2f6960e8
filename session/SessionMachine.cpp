/*
 * Computes the life of a session as a function: Step takes a state and an event and returns the
 * next state with the effects for its caller to carry out, performing none itself. The usual path
 * runs from Idle through Opening, Open and LoggingIn to LoggedIn, with Unverified as a side branch
 * after a failed welcome. A close leads back to Idle and leaves a teardown due, which TeardownDone
 * settles. Session serials tell current events from late ones, and Applied turns false for many
 * that no longer fit.
 */
#include "SessionMachine.h"

#include <algorithm>

bool TSessionMachine::Connected() const {
    // Unverified is left out: its socket is open, yet the session does not count as connected.
    return Phase == TSessionPhase::Open || Phase == TSessionPhase::LoggingIn || Phase == TSessionPhase::LoggedIn;
}

namespace {

bool IsOpenPhase(TSessionPhase phase) {
    return phase != TSessionPhase::Idle && phase != TSessionPhase::Opening;
}

// The phase moves to `to`; the link follows whether it counts as connected before and after.
void MoveTo(TSessionStep& step, TSessionPhase to) {
    // Open to LoggingIn is connected on both sides and leaves Link alone, while Open to Unverified
    // sets it Down.
    const bool before = step.Next.Connected();
    step.Next.Phase = to;
    const bool after = step.Next.Connected();
    if (before != after)
        step.Effects.Link = after ? TSessionLink::Up : TSessionLink::Down;
}

} // namespace

TSessionStep Step(const TSessionMachine& state, const TSessionEvent& event) {
    using enum TSessionPhase;
    TSessionStep step{state, {}};
    TSessionMachine& next = step.Next;
    const bool aboutOpenSession = event.Session != 0 && event.Session == state.Session && IsOpenPhase(state.Phase);
    switch (event.Kind) {
    case TSessionEventKind::OpeningBegins:
        if (state.Phase == Idle)
            next.Phase = Opening;
        else
            step.Effects.Applied = false; // a socket is open already: Connect closes it first
        break;
    case TSessionEventKind::OpeningEnds:
        // After a successful opening the phase is already past Opening, and this event then
        // changes nothing.
        if (state.Phase == Opening)
            next.Phase = Idle;
        break;
    case TSessionEventKind::SocketOpened:
        // A socket closed (by a Disconnect, say) before its connection was reported stays closed.
        if (event.Session <= state.LastClosed) {
            // Serials grow with each socket: once 3 has closed, an opening reported for 3 is
            // refused, and one for 4 goes ahead.
            step.Effects.Applied = false;
            break;
        }
        next.Session = event.Session;
        MoveTo(step, Open);
        step.Effects.StartThreads = true;
        break;
    case TSessionEventKind::SocketClosed:
        // Recorded for a socket that never opened too; the maximum keeps a late close of an older
        // one from lowering the mark.
        next.LastClosed = std::max(state.LastClosed, event.Session);
        if (aboutOpenSession) {
            // Read from the old state, before the move to Idle. An unverified session thus ends
            // without a disconnect event.
            next.RaiseDisconnect = state.Connected();
            // Keeps the serial for TeardownDone, as Session is cleared next.
            next.TeardownDue = event.Session;
            next.Session = 0;
            MoveTo(step, Idle);
            step.Effects.ScheduleTeardown = true;
        } else if (state.Phase == Opening) {
            next.Phase = Idle; // the attempt's socket failed before it opened
        } else {
            step.Effects.Applied = false;
        }
        break;
    case TSessionEventKind::Welcomed:
        if (!aboutOpenSession)
            step.Effects.Applied = false;
        else if (!event.Verified)
            MoveTo(step, Unverified);
        else if (state.Phase == Unverified)
            MoveTo(step, Open);
        break;
    case TSessionEventKind::LoginSent:
        if (aboutOpenSession && state.Connected()) {
            MoveTo(step, LoggingIn);
            // Clears the answer of an earlier login, which would otherwise pass for this one's.
            next.LoginAnswer = TLoginAnswer::None;
        } else {
            step.Effects.Applied = false; // closed meanwhile: no login timer for a session gone
        }
        break;
    case TSessionEventKind::LoginEnds:
        // An accepted login has already moved on to LoggedIn and is not pulled back.
        if (state.Phase == LoggingIn)
            MoveTo(step, Open);
        break;
    case TSessionEventKind::LoginAccepted:
        // Any connected phase will do, so an acceptance that arrives after LoginEnds still logs
        // the session in.
        if (aboutOpenSession && state.Connected()) {
            MoveTo(step, LoggedIn);
            next.LoginAnswer = TLoginAnswer::Accepted;
        } else {
            step.Effects.Applied = false;
        }
        break;
    case TSessionEventKind::LoginRejected:
        // A rejection is the Login's answer even when the session closes under it.
        next.LoginAnswer = TLoginAnswer::Rejected;
        if (aboutOpenSession && (state.Phase == LoggingIn || state.Phase == LoggedIn))
            MoveTo(step, Open);
        break;
    case TSessionEventKind::LoggedOut:
        if (aboutOpenSession && state.Phase == LoggedIn)
            MoveTo(step, Open);
        else
            step.Effects.Applied = aboutOpenSession;
        // On an open session that is not logged in, the event counts as applied but moves nothing.
        break;
    case TSessionEventKind::TeardownDone:
        // Zero means none is due, so it must not match. With 5 due, the first report for 5 clears
        // the field and a second is refused.
        if (event.Session == 0 || event.Session != state.TeardownDue) {
            step.Effects.Applied = false;
            break;
        }
        // Passes on what the close recorded, so the disconnect event comes after the teardown and
        // once per close.
        step.Effects.RaiseDisconnect = state.RaiseDisconnect;
        next.TeardownDue = 0;
        next.RaiseDisconnect = false;
        break;
    case TSessionEventKind::Destroyed:
        // Goes through MoveTo so that a connected session still reports its link as Down.
        MoveTo(step, Idle);
        next.Session = 0;
        break;
    }
    return step;
}

const char* PhaseName(TSessionPhase phase) {
    switch (phase) {
    case TSessionPhase::Idle:
        return "idle";
    case TSessionPhase::Opening:
        return "opening";
    case TSessionPhase::Open:
        return "open";
    case TSessionPhase::Unverified:
        return "unverified";
    case TSessionPhase::LoggingIn:
        return "logging in";
    case TSessionPhase::LoggedIn:
        return "logged in";
    }
    return "?";
}
