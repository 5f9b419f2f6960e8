// Values of an ini file that lives on a middleware node, read through the
// node's "RemoteIniFile" plug-in (task 53: a compressed in-parcel goes out, a
// compressed out-parcel comes back).
#pragma once

#include "UserConnection.h"

#include <QPointer>
#include <QString>

class TRemoteIniFile {
public:
    TUserConnection* UserConn() const { return m_connection; }
    void SetUserConn(TUserConnection* connection) { m_connection = connection; }
    int TaskTimeout() const { return m_taskTimeout; }
    void SetTaskTimeout(int seconds);
    const QByteArray& DllPassword() const { return m_dllPassword; }
    void SetDllPassword(const QByteArray& value);
    QString IniFilename;
    const QByteArray& TargetNodeId() const { return m_targetNodeId; }
    void SetTargetNodeId(const QByteArray& value) { m_targetNodeId = value; }

    // On success value holds the server's text; on failure it is left as it was.
    bool ReadString(const QString& section, const QString& key, const QString& defaultValue, QString& value);
    bool CallPlugin(const QByteArray& pluginId, const QByteArray& pluginPassword, TMwParcel& outParcel,
                    const TMwParcel& inParcel);

private:
    QPointer<TUserConnection> m_connection;
    int m_taskTimeout = 30;
    QByteArray m_dllPassword;
    QByteArray m_targetNodeId;
};
