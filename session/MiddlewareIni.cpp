/*
 * Carries the "middleware" group of an ini file over to a connection. Two tables pair each key
 * with a TConnectionSettings setter; the setters work on a copy, their refusals are collected as
 * messages, and the copy is handed back to the connection at the end.
 */
#include "MiddlewareIni.h"

#include "UserConnection.h"

#include <QSettings>
#include <functional>

bool ApplyMiddlewareSettings(QSettings& ini, TUserConnection& connection, QStringList* problems) {
    // The keys are applied in this order by the properties' own rules, to a copy: a refused value is a
    // problem of the file, told with its key, not an "Invalid" box.
    TConnectionSettings settings = connection.Settings();
    using TTextSetter = QString (TConnectionSettings::*)(const QByteArray&);
    using TNumberSetter = QString (TConnectionSettings::*)(int);
    // The order matters because the setters look at each other's values. With root_node_id=A,
    // root_node_address=host and user_node_id=a, the ids match when the third is set, and the user
    // node takes over "host". A user_node_address in the file comes later and so has the last
    // word.
    const std::pair<const char*, TTextSetter> texts[] = {
        {"transfer_key", &TConnectionSettings::SetTransferKey},
        {"root_node_id", &TConnectionSettings::SetRootNodeId},
        {"root_node_address", &TConnectionSettings::SetRootNodeAddress},
        {"standby_root_node_address", &TConnectionSettings::SetStandbyRootNodeAddress},
        {"user_node_id", &TConnectionSettings::SetUserNodeId},
        {"user_node_address", &TConnectionSettings::SetUserNodeAddress},
        {"user_id", &TConnectionSettings::SetUserId},
        {"user_password", &TConnectionSettings::SetUserPassword},
    };
    const std::pair<const char*, TNumberSetter> numbers[] = {
        {"addressing_port", &TConnectionSettings::SetRootNodeAddressingPort},
        {"standby_addressing_port", &TConnectionSettings::SetStandbyRootNodeAddressingPort},
        {"msg_port", &TConnectionSettings::SetUserNodeMsgPort},
        {"task_port", &TConnectionSettings::SetUserNodeTaskPort},
        {"heartbeat_interval", &TConnectionSettings::SetUserHeartbeatInterval},
    };
    // The list must not be null and may already hold earlier problems, so success is judged by
    // whether it has grown.
    const qsizetype before = problems->size();
    const auto refused = [&](const char* key, const QString& why) {
        problems->append(QString("%1 in %2: %3").arg(key, ini.fileName(), why.trimmed()));
    };
    ini.beginGroup("middleware");
    for (const auto& [key, set] : texts) {
        // A missing key keeps the connection's current value; a key present with an empty value
        // still goes through its setter.
        if (!ini.contains(key))
            continue;
        if (const QString refusal = (settings.*set)(ini.value(key).toString().toUtf8()); !refusal.isEmpty())
            refused(key, refusal);
    }
    for (const auto& [key, set] : numbers) {
        if (!ini.contains(key))
            continue;
        const QString text = ini.value(key).toString();
        bool whole = false;
        const int value = text.toInt(&whole);
        // toInt alone would accept "+80" and " 80", so both are turned away here. "-5" is a whole
        // number and passes on to the setter, whose range check refuses it.
        if (!whole || text.startsWith('+') || text != text.trimmed())
            refused(key, QString("\"%1\" is no whole number").arg(text));
        else if (const QString refusal = (settings.*set)(value); !refusal.isEmpty())
            refused(key, refusal);
    }
    // Takes the group prefix off again, so that the caller's later reads from ini are not looked
    // up under "middleware".
    ini.endGroup();
    // Done even when some keys were refused: the accepted values take effect, and a refused one
    // leaves its property to the other keys' rules and its earlier value.
    connection.SetSettings(settings);
    return problems->size() == before;
}
