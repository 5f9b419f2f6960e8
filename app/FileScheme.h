// The program's own "dcef" scheme: a standard (host-style) scheme, neither
// local nor display-isolated, that answers with files from under one folder.
// A file answers with its bytes, a folder with a listing, anything else (also
// a path that leads out of the folder or into one of its private entries)
// with a "not found" page.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QWebEngineUrlSchemeHandler>

inline constexpr char kFileSchemeName[] = "dcef";

// Registers the scheme; must run before the application object exists.
void RegisterFileScheme();

class TFileScheme : public QWebEngineUrlSchemeHandler {
public:
    // privateEntries: names under the root that are never served nor listed (the browser's own
    // cache and cookie store, the settings), with everything under them, however a path reaches them.
    TFileScheme(const QString& rootFolder, const QStringList& privateEntries, QObject* parent = nullptr);
    void requestStarted(QWebEngineUrlRequestJob* job) override;

    struct Answer {
        QByteArray mimeType;
        QByteArray body;
        QString filePath; // set when the answer is this file's bytes
    };
    // What a request for urlPath answers; the file itself is read only when it is sent.
    Answer AnswerFor(const QString& urlPath) const;

private:
    bool IsPrivate(const QString& canonicalPath) const;

    QString m_root;             // canonical, no trailing separator
    QStringList m_privatePaths; // under m_root, no trailing separator
};
