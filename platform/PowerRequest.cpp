/*
 * Turns a yes/no request into the life of a child process, which is started when the request
 * begins and killed when it is withdrawn or the object goes.
 */
#include "PowerRequest.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

PowerRequest::PowerRequest() = default;

PowerRequest::~PowerRequest() {
    SetSystemRequired(false);
}

void PowerRequest::SetSystemRequired(bool required) {
    if (required == m_required)
        return;
    // Set even when no inhibitor can be started below, so SystemRequired() tells what was asked
    // for, and asking again with True does not try again.
    m_required = required;
    if (!required) {
        if (m_inhibitor) {
            m_inhibitor->kill();
            m_inhibitor->waitForFinished(1000);
            m_inhibitor.reset();
        }
        return;
    }
    // Only a running systemd-logind can take the request.
    const QString inhibit = QStandardPaths::findExecutable("systemd-inhibit");
    if (inhibit.isEmpty() || !QFileInfo::exists("/run/systemd/system") || !QCoreApplication::instance())
        return;
    m_inhibitor = std::make_unique<QProcess>();
    m_inhibitor->setStandardOutputFile(QProcess::nullDevice());
    m_inhibitor->setStandardErrorFile(QProcess::nullDevice());
    m_inhibitor->start(inhibit, {"--what=sleep", "--who=freightdesk", "--why=Middleware session open", "--mode=block",
                                 "sleep", "infinity"});
}
