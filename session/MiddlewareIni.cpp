#include "MiddlewareIni.h"

#include "UserConnection.h"

#include <QSettings>
#include <functional>

bool ApplyMiddlewareSettings(QSettings& ini, TUserConnection& connection, QStringList* problems) {
    using TBytesSetter = std::function<void(const QByteArray&)>;
    using TNumberSetter = std::function<void(int)>;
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
    struct TNumber {
        const char* Key;
        int Low, High;
        TNumberSetter Set;
    };
    const TNumber numbers[] = {
        {"addressing_port", 1, 65535, [&](int v) { connection.SetRootNodeAddressingPort(v); }},
        {"standby_addressing_port", 1, 65535, [&](int v) { connection.SetStandbyRootNodeAddressingPort(v); }},
        {"msg_port", 1, 65535, [&](int v) { connection.SetUserNodeMsgPort(v); }},
        {"task_port", 1, 65535, [&](int v) { connection.SetUserNodeTaskPort(v); }},
        // Checked here rather than by the property, whose refusal is a box: a file's fault is logged.
        {"heartbeat_interval", 15, 300, [&](int v) { connection.SetUserHeartbeatInterval(v); }},
    };
    const qsizetype before = problems->size();
    ini.beginGroup("middleware");
    for (const auto& [key, set] : texts)
        if (ini.contains(key))
            set(ini.value(key).toString().toUtf8());
    for (const TNumber& number : numbers) {
        if (!ini.contains(number.Key))
            continue;
        const QString text = ini.value(number.Key).toString();
        bool whole = false;
        const int value = text.toInt(&whole);
        if (whole && value >= number.Low && value <= number.High && !text.startsWith('+') && text == text.trimmed())
            number.Set(value);
        else
            problems->append(QString("%1 in %2 needs a whole number from %3 to %4, not \"%5\"")
                                 .arg(number.Key, ini.fileName())
                                 .arg(number.Low)
                                 .arg(number.High)
                                 .arg(text));
    }
    ini.endGroup();
    return problems->size() == before;
}
