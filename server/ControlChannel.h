// The operator's way into a running server: a local socket in the server's
// data folder that only the server's user can reach. One JSON request per
// connection, one JSON answer:
//   {"responseId":22,"connection":0,"fields":{"fields":[…]}} -> {"delivered":N}, the sessions of this node
//     that got it; in a cluster, a push to all also says "cluster": "stored" (for the other nodes),
//     "queued" (here, until the cluster's database takes it) or "refused".
//   {"command":"stats"} -> sessions, tasks run, refusals by kind, the task pool's queue
#pragma once

#include "MiddlewareServer.h"

#include <QLocalServer>
#include <nlohmann/json_fwd.hpp>

class TControlChannel : public QObject {
public:
    TControlChannel(TMiddlewareServer& server, QObject* parent = nullptr);
    // Raises std::runtime_error when the socket cannot be had.
    void Start(const QString& path);
    QString Path() const { return m_server.fullServerName(); }

private:
    using TAnswer = std::function<void(const nlohmann::ordered_json& answer)>;
    // Answers now or, for a push the cluster takes, once it has.
    void Handle(const nlohmann::ordered_json& request, const TAnswer& answer);

    TMiddlewareServer& m_node;
    QLocalServer m_server;
};

// Sends one request to the control socket at path and returns the answer; raises std::runtime_error.
nlohmann::ordered_json SendControlRequest(const QString& path, const nlohmann::ordered_json& request);
