// A small web server on a loopback port for the client's browser tests: it
// serves the demo portal's files and any page a test adds, and remembers
// every request it was sent.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTcpServer>

class PortalHttpServer : public QTcpServer {
public:
    explicit PortalHttpServer(const QString& rootFolder);

    // Serves body at path (without query) ahead of the files under the root, with the status given.
    void AddPage(const QString& path, const QByteArray& contentType, const QByteArray& body,
                 const QByteArray& extraHeaders = {}, const QByteArray& status = "200 OK");
    QString BaseUrl() const;
    // Every request's path with its query, in arrival order.
    const QStringList& Requests() const { return m_requests; }

private:
    void Answer(QTcpSocket* socket, const QByteArray& request);

    struct Page {
        QByteArray contentType;
        QByteArray body;
        QByteArray extraHeaders;
        QByteArray status;
    };
    QString m_root;
    QMap<QString, Page> m_pages;
    QStringList m_requests;
    QHash<QTcpSocket*, QByteArray> m_pending;
};
