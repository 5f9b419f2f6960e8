// SQL against a database behind a middleware node: the statement travels as
// task 107 and the node answers with a result flag, the affected rows, or its
// own error code and text. TDBAPool lends fresh accessors, at most MaxObjects at once.
#pragma once

#include "MwErrors.h"
#include "UserConnection.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

enum TIsolationLevel {
    ilUnspecified,
    ilChaos,
    ilReadUncommitted,
    ilBrowse,
    ilCursorStability,
    ilReadCommitted,
    ilRepeatableRead,
    ilSerializable,
    ilIsolated,
};

class TDBAccessor {
public:
    using Event = std::function<void(TDBAccessor* sender)>;

    TUserConnection* UserConnection() const { return m_connection; }
    void SetUserConnection(TUserConnection* connection) { m_connection = connection; }
    int TaskTimeout() const { return m_taskTimeout; }
    void SetTaskTimeout(int seconds);
    const QByteArray& TargetNodeId() const { return m_targetNodeId; }
    void SetTargetNodeId(const QByteArray& value);
    const QByteArray& TargetDatabaseId() const { return m_targetDatabaseId; }
    void SetTargetDatabaseId(const QByteArray& value);
    bool EnableBCD = false;
    TIsolationLevel IsolationLevel = ilCursorStability;
    int Tag = 0;

    bool ExecuteSQL(const QString& sql, int& affectedRows);
    // Returns the last error and empties it.
    void GetLastErrorInfo(QByteArray& errorCode, QByteArray& errorText);

    Event OnCommandSuccess, OnCommandFail;

private:
    bool Fail(const TMwError& error, bool raiseEvent);

    QPointer<TUserConnection> m_connection;
    int m_taskTimeout = 30;
    QByteArray m_targetNodeId, m_targetDatabaseId;
    QByteArray m_lastErrorCode, m_lastErrorText;
};

class TDBAPool {
public:
    TDBAPool() = default;
    ~TDBAPool();

    int MinObjects() const { return m_minObjects; }
    void SetMinObjects(int value);
    int MaxObjects() const { return m_maxObjects; }
    void SetMaxObjects(int value);
    int Lent() const { return m_lent; }
    int SlotCount() const { return int(m_slots.size()); }

    // A fresh accessor, or none when MaxObjects are lent already.
    TDBAccessor* BorrowAccessor();
    // Takes the accessor back and frees it.
    void ReturnAccessor(TDBAccessor* accessor);

private:
    struct TDBARecord {
        bool InUse = false;
        std::unique_ptr<TDBAccessor> Accessor;
    };

    int m_minObjects = 1;
    int m_maxObjects = 10;
    int m_lent = 0;
    std::vector<TDBARecord> m_slots;
};
