#include "ControlChannel.h"

#include "MwProtocol.h"
#include "ParcelJson.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace {

// How long a push to all waits to hear what the cluster made of it before it is answered "queued".
constexpr std::chrono::seconds kClusterAnswerBound{5};

} // namespace

TControlChannel::TControlChannel(TMiddlewareServer& server, QObject* parent) : QObject(parent), m_node(server) {}

void TControlChannel::Start(const QString& path) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile::setPermissions(QFileInfo(path).absolutePath(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QLocalServer::removeServer(path); // a socket left by a server that died
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server.listen(path))
        throw std::runtime_error("cannot open the control socket " + path.toStdString() + ": " +
                                 m_server.errorString().toStdString());
    connect(&m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* client = m_server.nextPendingConnection()) {
            connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            connect(client, &QLocalSocket::readyRead, this, [this, client] {
                if (!client->canReadLine())
                    return;
                // The answer may come later; the operator's tool may have gone by then.
                auto answer = [client = QPointer<QLocalSocket>(client)](const nlohmann::ordered_json& answer) {
                    if (!client)
                        return;
                    client->write(QByteArray::fromStdString(answer.dump() + "\n"));
                    client->flush();
                    client->disconnectFromServer();
                };
                try {
                    Handle(nlohmann::ordered_json::parse(client->readLine().toStdString()), answer);
                } catch (const std::exception& e) {
                    answer({{"error", e.what()}});
                }
            });
        }
    });
}

void TControlChannel::Handle(const nlohmann::ordered_json& request, const TAnswer& answer) {
    if (request.value("command", "") == "stats")
        return answer(m_node.Stats());
    const int responseId = request.at("responseId").get<int>();
    const qint64 connection = request.value("connection", qint64(0));
    TMwParcel fields;
    fields.SetCipherKey(m_node.Config().TransferKey);
    JsonToParcel(request.at("fields"), fields);
    // A message from a user names its sender; what the operator sends comes from the node itself.
    if (RouteOf(responseId) == TResponseRoute::FromUser && !fields.FieldExists(MwField::FromUserId))
        fields.PutCipherString(MwField::FromUserId, kSystemSenderPrefix + m_node.Config().NodeId);
    // A push to all in a cluster is answered once the cluster has it stored, or queued.
    if (connection != 0 || m_node.Config().ClusterDatabase.isEmpty())
        return answer({{"delivered", m_node.Push(responseId, fields, connection)}});
    struct TPending {
        int Delivered = 0;
        bool Answered = false;
    };
    auto pending = std::make_shared<TPending>();
    const auto tell = [answer, pending](TClusterOutcome outcome) {
        if (!std::exchange(pending->Answered, true))
            answer({{"delivered", pending->Delivered}, {"cluster", ClusterOutcomeName(outcome)}});
    };
    pending->Delivered = m_node.Push(responseId, fields, 0, [this, tell](TClusterOutcome outcome) {
        // Told within Push at times (a push refused at once): answered once Push has counted.
        QMetaObject::invokeMethod(
            this, [tell, outcome] { tell(outcome); }, Qt::QueuedConnection);
    });
    // A database that does not answer holds the cluster's worker: the push waits there, queued.
    QTimer::singleShot(kClusterAnswerBound, this, [tell] { tell(TClusterOutcome::Queued); });
}

nlohmann::ordered_json SendControlRequest(const QString& path, const nlohmann::ordered_json& request) {
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(5000))
        throw std::runtime_error("no server listens on " + path.toStdString() + ": " +
                                 socket.errorString().toStdString());
    socket.write(QByteArray::fromStdString(request.dump() + "\n"));
    socket.flush();
    while (!socket.canReadLine())
        if (!socket.waitForReadyRead(30000)) // a push waits for the cluster to take it
            throw std::runtime_error("the server did not answer");
    return nlohmann::ordered_json::parse(socket.readLine().toStdString());
}
