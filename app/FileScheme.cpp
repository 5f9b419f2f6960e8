/*
 * Answers browser requests with content from one folder. requestStarted passes the URL's path to
 * AnswerFor, which decides on canonical paths and returns either a finished HTML body or the path
 * of a file to send; the former goes out through a buffer, the latter through an open file.
 * IsPrivate serves both the check of the requested path and the filtering of listings, so the two
 * agree.
 */
#include "FileScheme.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QUrl>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace {

QByteArray NotFoundPage(const QString& urlPath) {
    return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Not found</title></head><body>"
           "<h1>Not found</h1><p>" +
           urlPath.toHtmlEscaped().toUtf8() + "</p></body></html>";
}

QByteArray ListingPage(const QString& urlPath, const QFileInfoList& entries) {
    // The links hold the full path from the root, so they work whether or not the request ended in
    // a slash: "/docs" with "a b.txt" gives "/docs/a%20b.txt".
    QString base = urlPath.endsWith('/') ? urlPath : urlPath + '/';
    QByteArray page = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + urlPath.toHtmlEscaped().toUtf8() +
                      "</title></head><body><h1>" + urlPath.toHtmlEscaped().toUtf8() + "</h1><ul>";
    for (const QFileInfo& entry : entries) {
        const QString name = entry.fileName() + (entry.isDir() ? "/" : "");
        const QString href = QString::fromLatin1(QUrl::toPercentEncoding(base + name, "/"));
        page += "<li><a href=\"" + href.toHtmlEscaped().toUtf8() + "\">" + name.toHtmlEscaped().toUtf8() + "</a></li>";
    }
    return page + "</ul></body></html>";
}

} // namespace

void RegisterFileScheme() {
    QWebEngineUrlScheme scheme(kFileSchemeName);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags({}); // standard, not local, not display-isolated
    QWebEngineUrlScheme::registerScheme(scheme);
}

TFileScheme::TFileScheme(const QString& rootFolder, const QStringList& privateEntries, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), m_root(QFileInfo(rootFolder).canonicalFilePath()) {
    // Named, not resolved: an entry may not exist yet (the browser makes its cache later).
    for (const QString& entry : privateEntries)
        m_privatePaths << QDir::cleanPath(m_root + '/' + entry);
}

bool TFileScheme::IsPrivate(const QString& canonicalPath) const {
    // The added slash keeps the match to whole names: an entry "cache" covers "cache/x" but not
    // "cache2".
    for (const QString& entry : m_privatePaths)
        if (canonicalPath == entry || canonicalPath.startsWith(entry + '/'))
            return true;
    return false;
}

TFileScheme::Answer TFileScheme::AnswerFor(const QString& urlPath) const {
    const Answer notFound{"text/html", NotFoundPage(urlPath), {}};
    // The root is empty when the folder did not exist at construction; going on would let every
    // absolute path pass the prefix test below.
    if (m_root.isEmpty())
        return notFound;
    // Links are followed before the check, so neither "..", nor a link can lead out of the folder.
    const QFileInfo target(m_root + '/' + urlPath);
    const QString canonical = target.canonicalFilePath();
    // An empty canonical path means that nothing exists there. The slash in the prefix test keeps
    // out siblings: root "/srv/app" does not admit "/srv/app2/x".
    if (canonical.isEmpty() || (canonical != m_root && !canonical.startsWith(m_root + '/')) || IsPrivate(canonical))
        return notFound;
    const QFileInfo resolved(canonical);
    if (resolved.isDir()) {
        QFileInfoList entries =
            QDir(canonical).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::DirsFirst | QDir::Name);
        entries.removeIf([this](const QFileInfo& entry) {
            // A link is judged by its target, so one that points into a private entry is not
            // listed either; without a canonical path the entry's own place decides.
            const QString target = entry.canonicalFilePath();
            return IsPrivate(target.isEmpty() ? entry.absoluteFilePath() : target);
        });
        return {"text/html", ListingPage(urlPath, entries), {}};
    }
    if (!resolved.isFile() || !resolved.isReadable())
        return notFound;
    return {QMimeDatabase().mimeTypeForFile(resolved).name().toUtf8(), {}, canonical};
}

void TFileScheme::requestStarted(QWebEngineUrlRequestJob* job) {
    const QString path = job->requestUrl().path();
    Answer answer = AnswerFor(path);
    if (!answer.filePath.isEmpty()) {
        auto* file = new QFile(answer.filePath, job); // the job owns what it sends
        if (file->open(QIODevice::ReadOnly)) {
            job->reply(answer.mimeType, file);
            return;
        }
        // The file may have gone or become unreadable since AnswerFor looked.
        answer = {"text/html", NotFoundPage(path), {}};
    }
    auto* buffer = new QBuffer(job);
    buffer->setData(answer.body);
    buffer->open(QIODevice::ReadOnly);
    job->reply(answer.mimeType, buffer);
}
