// The operator's way into a running server: a local socket in the server's
// data folder that only the server's user can reach. One JSON request per
// connection, one JSON answer:
//   {"responseId":22,"connection":0,"fields":{"fields":[…]}} -> {"delivered":N}
//   {"command":"stats"} -> sessions, tasks run, refusals by kind, the task pool's queue
#pragma once

#include "MiddlewareServer.h"

#include <QLocalServer>
#include <nlohmann/json.hpp>

class TControlChannel : public QObject {
public:
    TControlChannel(TMiddlewareServer& server, QObject* parent = nullptr);
    // Raises std::runtime_error when the socket cannot be had.
    void Start(const QString& path);
    QString Path() const { return m_server.fullServerName(); }

private:
    nlohmann::ordered_json Handle(const nlohmann::ordered_json& request);

    TMiddlewareServer& m_node;
    QLocalServer m_server;
};

// Sends one request to the control socket at path and returns the answer; raises std::runtime_error.
nlohmann::ordered_json SendControlRequest(const QString& path, const nlohmann::ordered_json& request);
