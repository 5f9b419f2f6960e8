#include "ThreadMailbox.h"

#include "HappensBefore.h"
#include "Mutex.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QObject>
#include <QThread>
#include <thread>

struct TThreadMailbox::TState {
    TMutex Mutex;
    QObject* Receiver GUARDED_BY(Mutex) = nullptr; // lives on the mailbox's thread
    std::thread::id Thread;
};

namespace {

// One piece of posted work. The event is ours from end to end: it is made on the posting thread, and
// Qt frees it on the receiving thread once it has run (or when the receiver goes with it unrun). The
// hand-off through Qt's queue is marked for ThreadSanitizer, which cannot see Qt's locks.
class TWorkEvent : public QEvent {
public:
    static Type Kind() {
        static const Type kind = Type(registerEventType());
        return kind;
    }
    explicit TWorkEvent(std::function<void()> work) : QEvent(Kind()), m_work(std::move(work)) { HappensBefore(this); }
    ~TWorkEvent() override { HappensAfter(this); }
    void Run() { m_work(); }

private:
    std::function<void()> m_work;
};

class TWorkReceiver : public QObject {
protected:
    bool event(QEvent* event) override {
        HappensAfter(event); // before even its type is read: a work event was made on another thread
        if (event->type() != TWorkEvent::Kind())
            return QObject::event(event);
        static_cast<TWorkEvent*>(event)->Run();
        return true;
    }
};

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
        state->Receiver = new TWorkReceiver;
    }
    State = state.get();
    Mailbox = std::make_shared<TThreadMailbox>(std::move(state));
}

TThreadEnd::~TThreadEnd() {
    QObject* receiver;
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
    auto event = std::make_unique<TWorkEvent>(std::move(work)); // one refused goes outside the lock
    TLock lock(m_state->Mutex);
    if (!m_state->Receiver)
        return false;
    // Posting only queues the event; nothing runs here.
    QCoreApplication::postEvent(m_state->Receiver, event.release());
    return true;
}

bool TThreadMailbox::OnCurrentThread() const {
    return m_state->Thread == std::this_thread::get_id();
}
