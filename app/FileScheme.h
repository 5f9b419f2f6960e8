// The program's own "dcef" scheme: a standard (host-style) scheme, neither
// local nor display-isolated, that answers with files from under one folder.
// A file answers with its bytes, a folder with a listing, anything else (also
// a path that leads out of the folder) with a "not found" page.
#pragma once

#include <QByteArray>
#include <QString>
#include <QWebEngineUrlSchemeHandler>

inline constexpr char kFileSchemeName[] = "dcef";

// Registers the scheme; must run before the application object exists.
void RegisterFileScheme();

class TFileScheme : public QWebEngineUrlSchemeHandler {
public:
    explicit TFileScheme(const QString& rootFolder, QObject* parent = nullptr);
    void requestStarted(QWebEngineUrlRequestJob* job) override;

    struct Answer {
        QByteArray mimeType;
        QByteArray body;
        QString filePath; // set when the answer is this file's bytes
    };
    // What a request for urlPath answers; the file itself is read only when it is sent.
    Answer AnswerFor(const QString& urlPath) const;

private:
    QString m_root; // canonical, no trailing separator
};
