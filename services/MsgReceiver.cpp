/*
 * Buffers the parcels a connection pushes and hands them to callbacks later, so handlers run from
 * a timer and not inside the connection's own call. SetActive hooks HandleArrivedMessage to the
 * connection; that copies each parcel into the bounded m_queue and schedules a dispatch.
 * DispatchQueuedMessages then empties the queue, and Dispatch picks the event, unpacking an inner
 * body or diverting workflow messages where the case asks for it. The connection has to be set
 * before SetActive(true), which otherwise leaves the receiver inactive without an error.
 */
#include "MsgReceiver.h"

#include "MwCodePage.h"
#include "ServiceProperties.h"
#include "ServicesLog.h"
#include "SessionDiagnostics.h"
#include "TaskCall.h"

#include <QStringTokenizer>

namespace {

// Field values are bytes in the ANSI code page; the events hand out text.
QString Text(const QByteArray& bytes) {
    return AnsiToUnicode(bytes);
}

} // namespace

// The queue is bounded by slots and by bytes; the lambda weighs a record by its parcel alone, so
// FromId is not counted.
TMsgReceiver::TMsgReceiver(QObject* parent)
    : QObject(parent),
      m_queue(kQueueSlots, kQueueBytes, [](const TMessageRecord& record) { return ParcelBytes(*record.MsgParcel); }) {
    m_backupTimer.setSingleShot(true);
    m_backupTimer.setInterval(kBackupDelayMs);
    // The handler is looked up when the timer fires, so it may still be assigned after SetActive
    // has returned. With no handler the list stays in place. The handler gets a reference to
    // m_backupList, which is cleared as soon as it returns, so it must copy the ids it wants to
    // keep.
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
    // The timers are cut off before anything else, so no timeout can call into the receiver while
    // it is being taken down.
    m_backupTimer.disconnect();
    m_dispatchTimer.disconnect();
    OnOneUserMessage = OnMultiUserMessage = OnAllConnectionsMessage = OnOneConnectionMessage = nullptr;
    OnIntPropConnectionsMessage = OnStrPropConnectionsMessage = OnRoleIdConnectionsMessage = nullptr;
    OnCallbackMessage = nullptr;
    OnBackupMessages = nullptr;
    OnWorkflowAction = nullptr;
    // The connection may outlive this object, and its hook captures a bare this; deactivating
    // removes it.
    if (m_active)
        SetActive(false);
}

void TMsgReceiver::SetTaskTimeout(int seconds) {
    ::SetTaskTimeout(m_taskTimeout, seconds);
}

// Turning off discards what is still queued without firing events; a dispatch already timed then
// finds an empty queue. The hook is taken off the connection set at that moment, so change
// connections only while inactive.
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
    // Asked only after the hook is in place, so a message pushed during the query is already
    // captured.
    if (m_connection->LoggedIn() && QueryBackupMessages(m_backupList) && !m_backupList.isEmpty())
        m_backupTimer.start();
}

void TMsgReceiver::Drain() {
    while (m_queue.Take()) {
    }
}

// The list is emptied first, so a false return leaves it empty; true with an empty list means the
// call was answered and named no ids.
bool TMsgReceiver::QueryBackupMessages(QStringList& list) {
    TUserConnection* connection = m_connection;
    list.clear();
    // The logged-in form of the envelope whatever the login state: the target is the user's own node.
    const TTaskCallResult call = connection
                                     ? CallTask(connection, connection->TaskIdentity().UserNodeId,
                                                MwTask::BackupMessages, {}, m_taskTimeout, TTaskEnvelope::BySession)
                                     : TTaskCallResult();
    if (!call.Done())
        return false;
    // One id a line, CR LF or LF; a peer cannot make the list grow without end.
    const QString text = Text(call.Answer->GetCipherString(MwField::MessageIdList));
    qsizetype unread = 0;
    // "a\r\n\r\nb" splits into "a\r", "\r" and "b". SkipEmptyParts does not catch the middle
    // piece, which is empty only after its CR is chopped, hence the second check below.
    for (QStringView line : QStringTokenizer(text, u'\n', Qt::SkipEmptyParts)) {
        if (line.endsWith(u'\r'))
            line.chop(1);
        if (line.isEmpty())
            continue;
        // The cap shortens the list but does not fail the query: of 65540 ids the first 65536 are
        // kept, 4 are counted as dropped, and the result is still true.
        if (list.size() < kMaxBackupIds)
            list << line.toString();
        else
            ++unread;
    }
    if (unread > 0) {
        Count(TSessionCounter::ListLinesDropped, uint64_t(unread));
        qCInfo(lcServices, "backup messages: %lld ids beyond the %lld read are dropped", qlonglong(unread),
               qlonglong(kMaxBackupIds));
    }
    return true;
}

void TMsgReceiver::HandleArrivedMessage(TMwParcel& msgParcel, const QByteArray& fromId) {
    TMemoryStream image;
    msgParcel.SaveToStream(&image);
    auto copy = std::make_unique<TMwParcel>();
    // Dispatch reads cipher fields from the copy later, so the copy needs the connection's
    // transfer key.
    if (m_connection)
        copy->SetCipherKey(m_connection->TransferKey());
    copy->LoadFromStream(&image);
    // When the queue refuses a record the new message is lost and the older ones stay; their
    // dispatch is already scheduled.
    if (!m_queue.Put({std::move(copy), fromId})) {
        Count(TSessionCounter::ReceiverQueueFull);
        qCInfo(lcServices, "message queue full: a pushed message is dropped");
        return;
    }
    // Only the first message of a batch starts the timer. Arrivals at 0, 40 and 90 ms all go out
    // at about 100 ms; restarting the timer each time would let a steady stream postpone delivery.
    if (!m_dispatchScheduled) {
        m_dispatchScheduled = true;
        m_dispatchTimer.start();
    }
}

void TMsgReceiver::DispatchQueuedMessages() {
    m_dispatchTimer.stop();
    // Each record leaves the queue before its event fires, so a handler that deactivates the
    // receiver ends the loop after its own message. A handler must not delete the receiver, whose
    // members are used again afterwards.
    while (std::optional<TMessageRecord> record = m_queue.Take())
        Dispatch(*record);
    // Cleared only once the queue is empty: a message that arrives while a handler runs starts no
    // timer and is taken by the loop above.
    m_dispatchScheduled = false;
}

// True means the message is a workflow one and the caller must not fire its ordinary event, even
// when no OnWorkflowAction is assigned.
bool TMsgReceiver::WorkflowCheck(TMwParcel& message) {
    if (!message.FieldExists(MwField::IsWorkflowMsg))
        return false;
    // Only the low byte of the action counts: 0x102 gives 2, wfAdvance.
    if (OnWorkflowAction)
        OnWorkflowAction(this, TActionType(message.GetInteger(MwField::ActionType) & 0xFF),
                         Text(message.GetRawString(MwField::FlowInstanceId)),
                         Text(message.GetRawString(MwField::TaskId)));
    return true;
}

// Handlers get references to the queued parcel or to the local body, both gone after the dispatch,
// so anything kept longer must be copied.
void TMsgReceiver::Dispatch(TMessageRecord& record) {
    TMwParcel& queued = *record.MsgParcel;
    const QString from = Text(record.FromId);
    // The body is a fresh parcel with the default key: bodies are never re-keyed.
    TMwParcel body;
    bool bodyLoaded = false;
    auto loadBody = [&] { bodyLoaded = queued.GetParcel(MwField::MessageBody, &body); };
    // A parcel with FromPluginId is a wrapper whose MessageBody is the real message; otherwise the
    // queued parcel is the message itself. Each call unpacks the body again, so a case calls this
    // once and keeps the reference.
    auto msg = [&]() -> TMwParcel& {
        if (!queued.FieldExists(MwField::FromPluginId))
            return queued;
        loadBody();
        return body;
    };
    // Reads from the outer parcel, which carries the transfer key, even in cases that hand out the
    // body.
    auto cipher = [&queued](const char* name) { return Text(queued.GetCipherString(name)); };
    auto fire = [this](const ParcelEvent& event, TMwParcel& parcel, const QString& id) {
        if (event)
            event(this, parcel, id);
    };
    switch (queued.GetInteger(MwField::ResponseId)) {
    case MwResponse::OneUser: {
        TMwParcel& m = msg();
        // A large message arrives as an id only; the handler gets that id in place of a parcel.
        if (m.FieldExists(MwField::SysMsgId)) {
            if (OnOneUserLargeMessage)
                OnOneUserLargeMessage(this, Text(m.GetCipherString(MwField::SysMsgId)), from);
        } else {
            fire(OnOneUserMessage, m, from);
        }
        break;
    }
    case MwResponse::MultiUser:
        fire(OnMultiUserMessage, msg(), from);
        break;
    case MwResponse::NodeRegistered:
        if (OnNodeRegistered)
            OnNodeRegistered(this, cipher(MwField::NodeId));
        break;
    case MwResponse::NodeUpdated:
        if (OnNodeUpdated)
            OnNodeUpdated(this, cipher(MwField::OldNodeId), cipher(MwField::NodeId));
        break;
    case MwResponse::NodeRemoved:
        if (OnNodeRemoved)
            OnNodeRemoved(this, cipher(MwField::NodeId));
        break;
    case MwResponse::RootNodeDropped:
        if (OnRootNodeDropped)
            OnRootNodeDropped(this);
        break;
    case MwResponse::NodeOffline:
        if (OnNodeOffline)
            OnNodeOffline(this, cipher(MwField::OfflineNodeId));
        break;
    case MwResponse::RootNodeConnected:
        if (OnRootNodeConnected)
            OnRootNodeConnected(this);
        break;
    case MwResponse::UserGroupUpdated:
        if (OnUserGroupUpdated)
            OnUserGroupUpdated(this, cipher(MwField::OldGroupId), cipher(MwField::NewGroupId));
        break;
    case MwResponse::UserGroupRemoved:
        if (OnUserGroupRemoved)
            OnUserGroupRemoved(this, cipher(MwField::GroupId));
        break;
    case MwResponse::GroupMemberJoin:
        if (OnGroupMemberJoin)
            OnGroupMemberJoin(this, cipher(MwField::GroupId), cipher(MwField::JoinUserId),
                              cipher(MwField::JoinUserName));
        break;
    case MwResponse::GroupMemberQuit:
        if (OnGroupMemberQuit)
            OnGroupMemberQuit(this, cipher(MwField::GroupId), cipher(MwField::QuitUserId));
        break;
    case MwResponse::UserGroupMessage:
        if (queued.FieldExists(MwField::LargeMessageId)) {
            if (OnUserGroupLargeMessage)
                OnUserGroupLargeMessage(this, cipher(MwField::GroupId), cipher(MwField::LargeMessageId));
        } else {
            // Group messages are unpacked whether or not FromPluginId is there, and the event is
            // skipped when the body cannot be loaded.
            loadBody();
            if (bodyLoaded && OnUserGroupMessage)
                OnUserGroupMessage(this, cipher(MwField::GroupId), body);
        }
        break;
    case MwResponse::Callback:
        loadBody();
        if (!WorkflowCheck(body))
            fire(OnCallbackMessage, body, from);
        break;
    case MwResponse::AllConnections: {
        TMwParcel& m = msg();
        // The workflow check comes first, so a workflow message reaches OnWorkflowAction and not
        // this event as well.
        if (!WorkflowCheck(m))
            fire(OnAllConnectionsMessage, m, from);
        break;
    }
    case MwResponse::OneConnection:
        fire(OnOneConnectionMessage, msg(), from);
        break;
    case MwResponse::IntPropConnections:
        fire(OnIntPropConnectionsMessage, msg(), from);
        break;
    case MwResponse::StrPropConnections:
        fire(OnStrPropConnectionsMessage, msg(), from);
        break;
    case MwResponse::RoleIdConnections: {
        TMwParcel& m = msg();
        if (!WorkflowCheck(m))
            fire(OnRoleIdConnectionsMessage, m, from);
        break;
    }
    default:
        break; // discarded
    }
}
