// Turns the messages the server pushes over a connection into typed events on
// the main thread: each pushed parcel is copied into a 512-slot queue and the
// queue is drained by a 100 ms timer that fires the event its "ResponseId"
// names. On activation it also asks for the ids of the messages kept for the
// user while away (task 7) and reports them once, 500 ms later.
#pragma once

#include "ParcelRing.h"
#include "UserConnection.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <functional>

enum TActionType { wfCreate, wfRemove, wfAdvance, wfReject, wfComplete };

struct TMessageRecord {
    std::unique_ptr<TMwParcel> MsgParcel;
    QByteArray FromId;
};

class TMsgReceiver : public QObject {
public:
    static constexpr int kQueueSlots = 512;
    // What undelivered messages may hold together; a peer cannot make the queue fill memory.
    static constexpr qint64 kQueueBytes = 64 << 20;
    // The most message ids one backup list gives.
    static constexpr qsizetype kMaxBackupIds = 65536;
    static constexpr int kDispatchMs = 100;
    static constexpr int kBackupDelayMs = 500;

    using ParcelEvent = std::function<void(TMsgReceiver* sender, TMwParcel& msgParcel, const QString& fromId)>;
    using IdEvent = std::function<void(TMsgReceiver* sender, const QString& id)>;
    using TwoIdEvent = std::function<void(TMsgReceiver* sender, const QString& first, const QString& second)>;
    using Event = std::function<void(TMsgReceiver* sender)>;

    explicit TMsgReceiver(QObject* parent = nullptr);
    ~TMsgReceiver() override;

    TUserConnection* UserConnection() const { return m_connection; }
    void SetUserConnection(TUserConnection* connection) { m_connection = connection; }
    bool Active() const { return m_active; }
    void SetActive(bool active);
    int TaskTimeout() const { return m_taskTimeout; }
    void SetTaskTimeout(int seconds);

    // The connection's message hook while the receiver is active.
    void HandleArrivedMessage(TMwParcel& msgParcel, const QByteArray& fromId);
    bool QueryBackupMessages(QStringList& list);
    int QueuedMessages() const { return m_queue.Count(); }

    ParcelEvent OnOneUserMessage, OnMultiUserMessage, OnAllConnectionsMessage, OnOneConnectionMessage,
        OnIntPropConnectionsMessage, OnStrPropConnectionsMessage, OnRoleIdConnectionsMessage;
    TwoIdEvent OnOneUserLargeMessage; // MsgId, FromId
    std::function<void(TMsgReceiver* sender, const QStringList& msgIdList)> OnBackupMessages;
    ParcelEvent OnCallbackMessage; // the parcel and its DllFilename
    std::function<void(TMsgReceiver* sender, TActionType actionType, const QString& flowInstanceId,
                       const QString& taskId)>
        OnWorkflowAction;
    IdEvent OnNodeRegistered, OnNodeRemoved, OnNodeOffline, OnUserGroupRemoved;
    TwoIdEvent OnNodeUpdated, OnUserGroupUpdated, OnGroupMemberQuit;
    Event OnRootNodeDropped, OnRootNodeConnected;
    std::function<void(TMsgReceiver* sender, const QString& groupId, const QString& userId, const QString& userName)>
        OnGroupMemberJoin;
    std::function<void(TMsgReceiver* sender, const QString& groupId, TMwParcel& msgParcel)> OnUserGroupMessage;
    TwoIdEvent OnUserGroupLargeMessage; // GroupId, MsgId

private:
    void DispatchQueuedMessages();
    void Dispatch(TMessageRecord& record);
    bool WorkflowCheck(TMwParcel& message);
    void Drain();

    QPointer<TUserConnection> m_connection;
    bool m_active = false;
    int m_taskTimeout = 30;
    TRing<TMessageRecord> m_queue;
    QStringList m_backupList;
    QTimer m_backupTimer, m_dispatchTimer;
    bool m_dispatchScheduled = false;
};
