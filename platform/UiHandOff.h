// Work a worker thread hands to the UI thread and waits for: timers, windows
// and boxes belong to the thread that made them. The wait ends when the work
// has run, or when the owner calls the hand-off off (the program is ending),
// so that a worker and a UI thread waiting for each other can never hang.
#pragma once

#include "Mutex.h"

#include <functional>
#include <memory>

class QObject;

class TUiHandOff {
public:
    // context: an object of the UI thread, which the work runs in the name of. The owner calls the
    // hand-off off before the context goes.
    explicit TUiHandOff(QObject* context);
    ~TUiHandOff();

    // From a worker (never the UI thread, which would wait for itself): runs work on the UI thread
    // and returns when it has run (true), or at once when the hand-off is called off (false).
    bool Run(std::function<void()> work);
    // From the UI thread: no work runs any more, and waiting workers return.
    void CallOff();

    struct TShared;

private:
    QObject* const m_context;
    std::shared_ptr<TShared> m_shared;
};
