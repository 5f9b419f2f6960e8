#include "UiHandOff.h"

#include <QMetaObject>
#include <QObject>

struct TUiHandOff::TShared {
    TMutex Mutex;
    TCondition Changed;
    bool CalledOff GUARDED_BY(Mutex) = false;
};

TUiHandOff::TUiHandOff(QObject* context) : m_context(context), m_shared(std::make_shared<TShared>()) {}

TUiHandOff::~TUiHandOff() {
    CallOff();
}

bool TUiHandOff::Run(std::function<void()> work) {
    const std::shared_ptr<TShared> shared = m_shared;
    {
        TLock lock(shared->Mutex);
        if (shared->CalledOff)
            return false;
    }
    auto done = std::make_shared<bool>(false); // guarded by shared->Mutex
    QMetaObject::invokeMethod(
        m_context,
        [shared, done, work = std::move(work)] {
            {
                TLock lock(shared->Mutex);
                if (shared->CalledOff)
                    return;
            }
            // Told done however the work ends, so that the worker never waits for nothing.
            struct TDone {
                TShared& Shared;
                bool& Done;
                ~TDone() {
                    TLock lock(Shared.Mutex);
                    Done = true;
                    Shared.Changed.NotifyAll();
                }
            } told{*shared, *done};
            // No lock while the work runs: it may show a box and run events.
            work();
        },
        Qt::QueuedConnection);
    TLock lock(shared->Mutex);
    while (!*done && !shared->CalledOff)
        shared->Changed.Wait(lock);
    return *done;
}

void TUiHandOff::CallOff() {
    TLock lock(m_shared->Mutex);
    m_shared->CalledOff = true;
    m_shared->Changed.NotifyAll();
}
