// Lets calls into an object pass until the gate is closed, and makes Close wait
// for the calls still inside on other threads, so that the object can then go
// away. No lock is held while a call is inside; a call that closes the gate of
// its own object does not wait for itself.
#pragma once

#include "Mutex.h"

#include <thread>
#include <vector>

class TCallbackGate {
public:
    // False once the gate is closed: the call must not go ahead.
    bool Enter();
    void Leave();
    // No call enters any more; returns when those inside on other threads have left.
    void Close();
    bool Closed() const;

    // Enters for the lifetime of a scope.
    class TPass {
    public:
        explicit TPass(TCallbackGate& gate) : m_gate(gate), m_entered(gate.Enter()) {}
        ~TPass() {
            if (m_entered)
                m_gate.Leave();
        }
        TPass(const TPass&) = delete;
        TPass& operator=(const TPass&) = delete;
        explicit operator bool() const { return m_entered; }

    private:
        TCallbackGate& m_gate;
        bool m_entered;
    };

private:
    bool OthersInside() const REQUIRES(m_mutex);

    mutable TMutex m_mutex;
    TCondition m_left;
    bool m_closed GUARDED_BY(m_mutex) = false;
    std::vector<std::thread::id> m_inside GUARDED_BY(m_mutex);
};
