// An object that runs work handed to it from any thread on its own thread,
// in that thread's event loop. Work still queued when the inbox goes is
// dropped with it, so posted work never outlives what it was posted to. The
// hand-off through Qt's queue is marked for ThreadSanitizer, which cannot see
// Qt's locks.
#pragma once

#include <QObject>
#include <functional>

class TWorkInbox : public QObject {
public:
    using QObject::QObject;
    // From any thread while the inbox lives; the work runs later, never inside this call.
    void Post(std::function<void()> work);

protected:
    bool event(QEvent* event) override;
};
