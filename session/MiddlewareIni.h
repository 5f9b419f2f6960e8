// The connection settings of section "middleware" of an ini file. The client
// and the CLI read them here, so that one file points both at the same server:
// root_node_id, root_node_address, standby_root_node_address, addressing_port,
// standby_addressing_port, user_node_id, user_node_address, msg_port,
// task_port, transfer_key, user_id, user_password, heartbeat_interval.
#pragma once

#include <QStringList>

class QSettings;
class TUserConnection;

// Applies the keys present over what the connection has, by the properties' rules. Every bad value is
// left out and adds a problem (its key, the file and why) to problems; the good ones are applied all
// the same. False when there was a problem.
bool ApplyMiddlewareSettings(QSettings& ini, TUserConnection& connection, QStringList* problems);
