// Stands where the desktop's programs would be: every address the client
// hands to the desktop (through QDesktopServices) for one of the schemes is
// recorded instead; by default the web's, which the user's browser opens.
#pragma once

#include <QDesktopServices>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QUrl>

class ShellRecorder : public QObject {
    Q_OBJECT
public:
    explicit ShellRecorder(const QStringList& schemes = {"http", "https"}) : m_schemes(schemes) {
        for (const QString& scheme : m_schemes)
            QDesktopServices::setUrlHandler(scheme, this, "Open");
    }
    ~ShellRecorder() override {
        for (const QString& scheme : m_schemes)
            QDesktopServices::unsetUrlHandler(scheme);
    }
    QList<QUrl> opened;

public Q_SLOTS:
    void Open(const QUrl& url) { opened << url; }

private:
    QStringList m_schemes;
};
