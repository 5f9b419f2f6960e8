#include "WorkInbox.h"

#include "HappensBefore.h"

#include <QCoreApplication>
#include <QEvent>

namespace {

// One piece of posted work. The event is ours from end to end: it is made on the posting thread, and
// Qt frees it on the receiving thread once it has run (or when the receiver goes with it unrun).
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

} // namespace

void TWorkInbox::Post(std::function<void()> work) {
    QCoreApplication::postEvent(this, new TWorkEvent(std::move(work)));
}

bool TWorkInbox::event(QEvent* event) {
    HappensAfter(event); // before even its type is read: a work event was made on another thread
    if (event->type() != TWorkEvent::Kind())
        return QObject::event(event);
    static_cast<TWorkEvent*>(event)->Run();
    return true;
}
