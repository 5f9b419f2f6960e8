/*
 * Answers HTTP requests on a loopback port, looking first in the pages held in memory and then in
 * the files under one root folder. Each connection's bytes gather in a buffer keyed by its socket
 * until the header's closing blank line; Answer then records the target and sends one response
 * through Reply, which ends the connection. All of it runs in signal handlers, so the owning
 * thread must run its event loop.
 */
#include "PortalHttpServer.h"

#include <QFile>
#include <QFileInfo>
#include <QTcpSocket>
#include <QUrl>

namespace {

QByteArray ContentTypeOf(const QString& path) {
    if (path.endsWith(".html") || path.endsWith(".jsp"))
        return "text/html; charset=utf-8";
    if (path.endsWith(".css"))
        return "text/css";
    return "application/octet-stream";
}

void Reply(QTcpSocket* socket, const QByteArray& status, const QByteArray& contentType, const QByteArray& body,
           const QByteArray& extraHeaders = {}) {
    // extraHeaders goes in unchanged, so each header in it must end with its own \r\n.
    socket->write("HTTP/1.1 " + status + "\r\nContent-Type: " + contentType + "\r\nContent-Length: " +
                  QByteArray::number(body.size()) + "\r\n" + extraHeaders + "Connection: close\r\n\r\n" + body);
    socket->disconnectFromHost();
}

} // namespace

PortalHttpServer::PortalHttpServer(const QString& rootFolder) : m_root(QFileInfo(rootFolder).canonicalFilePath()) {
    // Port 0 lets the system pick a free port, which BaseUrl reads back.
    listen(QHostAddress::LocalHost, 0);
    connect(this, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = nextPendingConnection()) {
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                // A request may come in pieces: it is answered once its header is complete.
                QByteArray& pending = m_pending[socket];
                pending += socket->readAll();
                if (pending.contains("\r\n\r\n"))
                    Answer(socket, m_pending.take(socket));
            });
            // Drops a half-received header, which a later socket at the same address would
            // otherwise inherit.
            connect(socket, &QObject::destroyed, this, [this, socket] { m_pending.remove(socket); });
        }
    });
}

void PortalHttpServer::AddPage(const QString& path, const QByteArray& contentType, const QByteArray& body,
                               const QByteArray& extraHeaders, const QByteArray& status) {
    m_pages.insert(path, {contentType, body, extraHeaders, status});
}

QString PortalHttpServer::BaseUrl() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(serverPort());
}

void PortalHttpServer::Answer(QTcpSocket* socket, const QByteArray& request) {
    const QList<QByteArray> line = request.left(request.indexOf("\r\n")).split(' ');
    if (line.size() < 2) {
        Reply(socket, "400 Bad Request", "text/plain", "bad request");
        return;
    }
    const QString target = QString::fromLatin1(line[1]);
    m_requests << target;
    const QString path = QUrl(target).path();
    if (auto page = m_pages.constFind(path); page != m_pages.constEnd()) {
        Reply(socket, page->status, page->contentType, page->body, page->extraHeaders);
        return;
    }
    // The canonical path has links and .. resolved and is empty for a missing file, which then
    // fails the prefix test and gets the 404. The slash matters: with root /srv/demo,
    // /srv/demo2/a.css must not match.
    const QString file = QFileInfo(m_root + path).canonicalFilePath();
    QFile content(file);
    if (file.startsWith(m_root + '/') && QFileInfo(file).isFile() && content.open(QIODevice::ReadOnly))
        Reply(socket, "200 OK", ContentTypeOf(file), content.readAll());
    else
        Reply(socket, "404 Not Found", "text/html", "<html><body>not found</body></html>");
}
