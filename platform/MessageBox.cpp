/*
 * Shows modal boxes and translates the program's icon kinds to Qt's. Once installed, the handler
 * brings texts given to ShowInvalidValue to the UI thread, whichever thread reports them.
 */
#include "MessageBox.h"

#include "InvalidValueBox.h"

#include <QApplication>
#include <QMessageBox>
#include <QThread>

namespace {

QMessageBox::Icon BoxIcon(MessageIcon icon) {
    switch (icon) {
    case MessageIcon::Information:
    case MessageIcon::Success:
        return QMessageBox::Information;
    case MessageIcon::Error:
        return QMessageBox::Critical;
    case MessageIcon::Question:
        return QMessageBox::Question;
    case MessageIcon::None:
        break;
    }
    return QMessageBox::NoIcon;
}

} // namespace

void ShowMessageBox(QWidget* parent, const QString& title, const QString& text, MessageIcon icon) {
    QMessageBox box(BoxIcon(icon), title, text, QMessageBox::Ok, parent);
    box.exec();
}

void InstallInvalidValueMessageBox() {
    SetInvalidValueHandler([](const QString& text) {
        auto show = [text] { ShowMessageBox(QApplication::activeWindow(), "Invalid", text, MessageIcon::Error); };
        // Components may reject a value on any thread; boxes belong to the UI thread.
        if (QThread::currentThread() == qApp->thread())
            show();
        else
            QMetaObject::invokeMethod(qApp, show, Qt::BlockingQueuedConnection);
    });
}
