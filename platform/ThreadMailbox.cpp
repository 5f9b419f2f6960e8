#include "ThreadMailbox.h"

#include "Mutex.h"
#include "WorkInbox.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QObject>
#include <QThread>
#include <thread>

struct TThreadMailbox::TState {
    TMutex Mutex;
    TWorkInbox* Receiver GUARDED_BY(Mutex) = nullptr; // lives on the mailbox's thread
    std::thread::id Thread;
};

namespace {

// Held by the thread itself: when the thread ends, its receiver goes (on that thread) and the
// mailbox stops taking work. It is made after the receiver, and so goes before Qt's own record of
// the thread.
struct TThreadEnd {
    TThreadEnd();
    ~TThreadEnd();
    TThreadMailbox::TState* State;
    std::shared_ptr<TThreadMailbox> Mailbox;
};

} // namespace

TThreadMailbox::TThreadMailbox(std::unique_ptr<TState> state) : m_state(std::move(state)) {}
TThreadMailbox::~TThreadMailbox() = default;

TThreadEnd::TThreadEnd() {
    // A thread not started by Qt gets its event dispatcher with its first event loop; without one,
    // the work posted to it would never run.
    if (!QThread::currentThread()->eventDispatcher())
        QEventLoop dispatcherMaker;
    auto state = std::make_unique<TThreadMailbox::TState>();
    state->Thread = std::this_thread::get_id();
    {
        TLock lock(state->Mutex);
        state->Receiver = new TWorkInbox;
    }
    State = state.get();
    Mailbox = std::make_shared<TThreadMailbox>(std::move(state));
}

TThreadEnd::~TThreadEnd() {
    TWorkInbox* receiver;
    {
        TLock lock(State->Mutex);
        receiver = std::exchange(State->Receiver, nullptr);
    }
    delete receiver; // on its own thread; work still queued for it goes with it
}

std::shared_ptr<TThreadMailbox> TThreadMailbox::OfCurrentThread() {
    thread_local TThreadEnd end;
    return end.Mailbox;
}

bool TThreadMailbox::Post(std::function<void()> work) {
    TLock lock(m_state->Mutex);
    if (!m_state->Receiver)
        return false; // the work goes when this returns, outside the lock
    // Posting only queues the work; nothing runs here.
    m_state->Receiver->Post(std::move(work));
    return true;
}

bool TThreadMailbox::OnCurrentThread() const {
    return m_state->Thread == std::this_thread::get_id();
}
