// Lets one Connect or Login run at a time. A call from another thread finds
// the gate busy and waits (in a wait of its own, so that it can keep its
// thread's events flowing); a call nested in the one under way on the same
// thread is told so and refused, as it could never get in. Disconnect calls
// the one under way off: it stops waiting, and its addressing exchange ends.
#pragma once

#include "AbortSignal.h"
#include "Mutex.h"

#include <memory>
#include <thread>

class TOperationGate {
public:
    enum class TEntry { Entered, Nested, Busy };

    TEntry TryEnter();
    void Leave();
    // A call is under way, on whatever thread.
    bool Held() const;
    // The call under way, if any, is called off.
    void CallOff();
    // Whether the call under way has been called off; for that call.
    bool CalledOff() const;
    // Raised when the call under way is called off; none if no descriptor could be had for it.
    std::shared_ptr<TAbortSignal> Abort() const;

private:
    mutable TMutex m_mutex;
    std::thread::id m_owner GUARDED_BY(m_mutex);
    bool m_calledOff GUARDED_BY(m_mutex) = false;
    std::shared_ptr<TAbortSignal> m_abort GUARDED_BY(m_mutex);
};
