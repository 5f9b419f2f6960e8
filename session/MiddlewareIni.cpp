#include "MiddlewareIni.h"

#include "UserConnection.h"

#include <QSettings>
#include <functional>

bool ApplyMiddlewareSettings(QSettings& ini, TUserConnection& connection, QString* error) {
    using TBytesSetter = std::function<void(const QByteArray&)>;
    using TPortSetter = std::function<void(int)>;
    const std::pair<const char*, TBytesSetter> texts[] = {
        {"transfer_key", [&](const QByteArray& v) { connection.SetTransferKey(v); }},
        {"root_node_id", [&](const QByteArray& v) { connection.SetRootNodeId(v); }},
        {"root_node_address", [&](const QByteArray& v) { connection.SetRootNodeAddress(v); }},
        {"standby_root_node_address", [&](const QByteArray& v) { connection.SetStandbyRootNodeAddress(v); }},
        {"user_node_id", [&](const QByteArray& v) { connection.SetUserNodeId(v); }},
        {"user_node_address", [&](const QByteArray& v) { connection.SetUserNodeAddress(v); }},
        {"user_id", [&](const QByteArray& v) { connection.SetUserId(v); }},
        {"user_password", [&](const QByteArray& v) { connection.SetUserPassword(v); }},
    };
    const std::pair<const char*, TPortSetter> ports[] = {
        {"addressing_port", [&](int v) { connection.SetRootNodeAddressingPort(v); }},
        {"standby_addressing_port", [&](int v) { connection.SetStandbyRootNodeAddressingPort(v); }},
        {"msg_port", [&](int v) { connection.SetUserNodeMsgPort(v); }},
        {"task_port", [&](int v) { connection.SetUserNodeTaskPort(v); }},
    };
    ini.beginGroup("middleware");
    for (const auto& [key, set] : texts)
        if (ini.contains(key))
            set(ini.value(key).toString().toUtf8());
    bool ok = true;
    for (const auto& [key, set] : ports) {
        if (!ok || !ini.contains(key))
            continue;
        const QString text = ini.value(key).toString();
        bool number = false;
        const int port = text.toInt(&number);
        ok = number && port >= 1 && port <= 65535 && !text.startsWith('+') && text == text.trimmed();
        if (ok)
            set(port);
        else
            *error =
                QString("%1 in %2 needs a whole number from 1 to 65535, not \"%3\"").arg(key, ini.fileName(), text);
    }
    if (ok && ini.contains("heartbeat_interval"))
        connection.SetUserHeartbeatInterval(ini.value("heartbeat_interval").toInt());
    ini.endGroup();
    return ok;
}
