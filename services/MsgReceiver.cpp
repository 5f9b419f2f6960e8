#include "MsgReceiver.h"

#include "MwCodePage.h"
#include "ServiceProperties.h"

namespace {

// Field values are bytes in the ANSI code page; the events hand out text.
QString Text(const QByteArray& bytes) { return AnsiToUnicode(bytes); }

} // namespace

TMsgReceiver::TMsgReceiver(QObject* parent) : QObject(parent) {
    m_backupTimer.setSingleShot(true);
    m_backupTimer.setInterval(kBackupDelayMs);
    connect(&m_backupTimer, &QTimer::timeout, this, [this] {
        if (OnBackupMessages) {
            OnBackupMessages(this, m_backupList);
            m_backupList.clear(); // reported once
        }
    });
    m_dispatchTimer.setSingleShot(true);
    m_dispatchTimer.setInterval(kDispatchMs);
    connect(&m_dispatchTimer, &QTimer::timeout, this, [this] { DispatchQueuedMessages(); });
}

TMsgReceiver::~TMsgReceiver() {
    m_backupTimer.disconnect();
    m_dispatchTimer.disconnect();
    OnOneUserMessage = OnMultiUserMessage = OnAllConnectionsMessage = OnOneConnectionMessage = nullptr;
    OnIntPropConnectionsMessage = OnStrPropConnectionsMessage = OnRoleIdConnectionsMessage = nullptr;
    OnCallbackMessage = nullptr;
    OnBackupMessages = nullptr;
    OnWorkflowAction = nullptr;
    if (m_active)
        SetActive(false);
}

void TMsgReceiver::SetTaskTimeout(int seconds) { ::SetTaskTimeout(m_taskTimeout, seconds); }

void TMsgReceiver::SetActive(bool active) {
    if (!active) {
        m_active = false;
        if (m_connection)
            m_connection->OnMessageArrived = nullptr;
        Drain();
        return;
    }
    if (!m_connection)
        return;
    m_active = true;
    m_connection->OnMessageArrived = [this](TMwParcel& message, const QByteArray& fromId) {
        HandleArrivedMessage(message, fromId);
    };
    if (m_connection->LoggedIn() && QueryBackupMessages(m_backupList) && !m_backupList.isEmpty())
        m_backupTimer.start();
}

void TMsgReceiver::Drain() {
    while (m_queue.Take()) {
    }
}

bool TMsgReceiver::QueryBackupMessages(QStringList& list) {
    TUserConnection* connection = m_connection;
    bool ok = false;
    QByteArray response;
    bool ran = false;
    if (connection) {
        try {
            // The logged-in form of the envelope whatever the login state: the target is the user's own node.
            auto request = connection->NewParcel();
            const TTaskIdentity identity = connection->TaskIdentity();
            request->PutCipherString("SystemFlag", "Task_Request");
            request->PutCipherString("RequestUserId", identity.UserId + "@" + identity.UserNodeId);
            request->PutInt64("SessionId", identity.SessionId);
            request->PutInteger("TaskId", 7);
            ran = RunTask(connection, identity.UserNodeId, *request, response, m_taskTimeout);
        } catch (const std::exception&) {
            ran = false;
        }
    }
    list.clear();
    if (ran) {
        auto answer = connection->NewParcel();
        if (answer->LoadFromBytes(response) && answer->FieldCount() > 0 && answer->GetBoolean("ProcessResult")) {
            ok = true;
            const QString text = Text(answer->GetCipherString("MessageIdList"));
            for (QString line : text.split('\n', Qt::SkipEmptyParts)) {
                if (line.endsWith('\r'))
                    line.chop(1);
                if (!line.isEmpty())
                    list << line;
            }
        }
    }
    return ok;
}

void TMsgReceiver::HandleArrivedMessage(TMwParcel& msgParcel, const QByteArray& fromId) {
    TMemoryStream image;
    msgParcel.SaveToStream(&image);
    auto copy = std::make_unique<TMwParcel>();
    if (m_connection)
        copy->SetCipherKey(m_connection->TransferKey());
    copy->LoadFromStream(&image);
    if (!m_queue.Put({std::move(copy), fromId}))
        return; // queue full: the message is dropped
    if (!m_dispatchScheduled) {
        m_dispatchScheduled = true;
        m_dispatchTimer.start();
    }
}

void TMsgReceiver::DispatchQueuedMessages() {
    m_dispatchTimer.stop();
    while (std::optional<TMessageRecord> record = m_queue.Take())
        Dispatch(*record);
    m_dispatchScheduled = false;
}

bool TMsgReceiver::WorkflowCheck(TMwParcel& message) {
    if (!message.FieldExists("$IsWorkflowMsg$"))
        return false;
    if (OnWorkflowAction)
        OnWorkflowAction(this, TActionType(message.GetInteger("ActionType") & 0xFF),
                         Text(message.GetRawString("FlowInstanceId")), Text(message.GetRawString("TaskId")));
    return true;
}

void TMsgReceiver::Dispatch(TMessageRecord& record) {
    TMwParcel& queued = *record.MsgParcel;
    const QString from = Text(record.FromId);
    // The body is a fresh parcel with the default key: bodies are never re-keyed.
    TMwParcel body;
    bool bodyLoaded = false;
    auto loadBody = [&] { bodyLoaded = queued.GetParcel("MessageBody", &body); };
    auto msg = [&]() -> TMwParcel& {
        if (!queued.FieldExists("FromPluginId"))
            return queued;
        loadBody();
        return body;
    };
    auto cipher = [&queued](const char* name) { return Text(queued.GetCipherString(name)); };
    auto fire = [this](const ParcelEvent& event, TMwParcel& parcel, const QString& id) {
        if (event)
            event(this, parcel, id);
    };
    switch (queued.GetInteger("ResponseId")) {
    case 4: {
        TMwParcel& m = msg();
        if (m.FieldExists("Sys_Msg_Id")) {
            if (OnOneUserLargeMessage)
                OnOneUserLargeMessage(this, Text(m.GetCipherString("Sys_Msg_Id")), from);
        } else {
            fire(OnOneUserMessage, m, from);
        }
        break;
    }
    case 5:
        fire(OnMultiUserMessage, msg(), from);
        break;
    case 6:
        if (OnNodeRegistered)
            OnNodeRegistered(this, cipher("NodeId"));
        break;
    case 7:
        if (OnNodeUpdated)
            OnNodeUpdated(this, cipher("OldNodeId"), cipher("NodeId"));
        break;
    case 8:
        if (OnNodeRemoved)
            OnNodeRemoved(this, cipher("NodeId"));
        break;
    case 9:
        if (OnRootNodeDropped)
            OnRootNodeDropped(this);
        break;
    case 10:
        if (OnNodeOffline)
            OnNodeOffline(this, cipher("OfflineNodeId"));
        break;
    case 11:
        if (OnRootNodeConnected)
            OnRootNodeConnected(this);
        break;
    case 15:
        if (OnUserGroupUpdated)
            OnUserGroupUpdated(this, cipher("OldGroupId"), cipher("NewGroupId"));
        break;
    case 16:
        if (OnUserGroupRemoved)
            OnUserGroupRemoved(this, cipher("GroupId"));
        break;
    case 17:
        if (OnGroupMemberJoin)
            OnGroupMemberJoin(this, cipher("GroupId"), cipher("JoinUserId"), cipher("JoinUserName"));
        break;
    case 18:
        if (OnGroupMemberQuit)
            OnGroupMemberQuit(this, cipher("GroupId"), cipher("QuitUserId"));
        break;
    case 20:
        if (queued.FieldExists("LargeMessageId")) {
            if (OnUserGroupLargeMessage)
                OnUserGroupLargeMessage(this, cipher("GroupId"), cipher("LargeMessageId"));
        } else {
            loadBody();
            if (bodyLoaded && OnUserGroupMessage)
                OnUserGroupMessage(this, cipher("GroupId"), body);
        }
        break;
    case 21:
        loadBody();
        if (!WorkflowCheck(body))
            fire(OnCallbackMessage, body, from);
        break;
    case 22: {
        TMwParcel& m = msg();
        if (!WorkflowCheck(m))
            fire(OnAllConnectionsMessage, m, from);
        break;
    }
    case 23:
        fire(OnOneConnectionMessage, msg(), from);
        break;
    case 24:
        fire(OnIntPropConnectionsMessage, msg(), from);
        break;
    case 25:
        fire(OnStrPropConnectionsMessage, msg(), from);
        break;
    case 26: {
        TMwParcel& m = msg();
        if (!WorkflowCheck(m))
            fire(OnRoleIdConnectionsMessage, m, from);
        break;
    }
    default:
        break; // discarded
    }
}
