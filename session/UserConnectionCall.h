// What the connection's own sources share: the call under way, and how long
// a call waits for the teardown of the session before it.
#pragma once

#include "CallbackGate.h"
#include "UserConnection.h"

#include <QPointer>
#include <memory>

// How long Connect and Disconnect wait for the teardown of the session before (a main-thread timer).
inline constexpr int kTeardownWaitMs = 30000;

// A call under way: it keeps the connection's call gate passed while it runs, and tells whether the
// connection went away while the call ran the thread's events (then nothing of it may be touched).
class TUserConnection::TCall {
public:
    explicit TCall(TUserConnection& owner) : m_self(owner.m_self), m_calls(owner.m_calls), m_pass(*m_calls) {}
    bool Entered() const { return bool(m_pass); }
    bool Alive() const { return !m_self.isNull(); }

private:
    const QPointer<TUserConnection> m_self;
    const std::shared_ptr<TCallbackGate> m_calls;
    TCallbackGate::TPass m_pass;
};
