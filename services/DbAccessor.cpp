/*
 * Sends one SQL statement as a task to the target node and turns the outcome into a bool, an
 * affected-row count or a stored error, with events for success and for failures after the
 * readiness checks. ExecuteSQL needs both target ids and a connected session first. A stored error
 * stays, even through a later success, until another replaces it or GetLastErrorInfo takes it. The
 * pool lends accessors from numbered slots, and the number kept in Tag ties a return to its loan.
 */
#include "DbAccessor.h"

#include "InvalidValueBox.h"
#include "ServiceProperties.h"
#include "TaskCall.h"

namespace {

// Blank once spaces and control characters are trimmed away.
bool IsBlank(const QByteArray& value) {
    return value.trimmed().isEmpty();
}

constexpr const char* kAllocated = "Can not change this property when objects have be allocated.";

} // namespace

void TDBAccessor::SetTaskTimeout(int seconds) {
    ::SetTaskTimeout(m_taskTimeout, seconds);
}

// The comparison ignores case, so "NODE1" set over "node1" changes nothing and the first spelling
// stays in use.
void TDBAccessor::SetTargetNodeId(const QByteArray& value) {
    if (value.compare(m_targetNodeId, Qt::CaseInsensitive) != 0)
        m_targetNodeId = value;
}

void TDBAccessor::SetTargetDatabaseId(const QByteArray& value) {
    if (value.compare(m_targetDatabaseId, Qt::CaseInsensitive) != 0)
        m_targetDatabaseId = value;
}

// Returns false so that a caller can record the error and leave in one statement.
bool TDBAccessor::Fail(const TMwError& error, bool raiseEvent) {
    m_lastErrorCode = error.Code;
    m_lastErrorText = error.Text;
    if (raiseEvent && OnCommandFail)
        OnCommandFail(this);
    return false;
}

bool TDBAccessor::ExecuteSQL(const QString& sql, int& affectedRows) {
    TUserConnection* connection = m_connection;
    // Not being ready is recorded but raises no event, and affectedRows keeps the caller's value,
    // as on every failure.
    if (IsBlank(m_targetDatabaseId) || IsBlank(m_targetNodeId) || !connection || !connection->Connected())
        return Fail(MwError::CommitNotReady, false);
    const TTaskCallResult call = CallTask(
        connection, m_targetNodeId, MwTask::ExecuteSql,
        [&](TMwParcel& request) {
            request.PutCipherString(MwField::DatabaseId, m_targetDatabaseId);
            request.PutText(MwField::SQLCommand, sql);
            // The same limit travels to the node and bounds the call made here.
            request.PutInteger(MwField::CommandTimeout, m_taskTimeout);
            request.PutBoolean(MwField::EnableBCD, EnableBCD);
            request.PutInteger(MwField::IsolationLevel, IsolationLevel);
        },
        m_taskTimeout);
    switch (call.Failure) {
    case TTaskCallFailure::None:
        break;
    case TTaskCallFailure::NotConnected: // the session dropped since the check above
        return Fail(MwError::CommitNotReady, false);
    case TTaskCallFailure::NotBuilt: // a request that cannot be made is never sent: told as one not sent
    case TTaskCallFailure::NoAnswer:
        return Fail(MwError::CommitCommunication, true);
    case TTaskCallFailure::Invalid:
        return Fail(MwError::CommitInvalidAnswer, true);
    case TTaskCallFailure::Refused:
        // A refusal keeps the node's own code and text in place of a local MwError.
        m_lastErrorCode = call.Answer->GetCipherString(MwField::ErrorCode);
        m_lastErrorText = call.Answer->GetCipherString(MwField::ErrorText);
        if (OnCommandFail)
            OnCommandFail(this);
        return false;
    }
    affectedRows = call.Answer->GetInteger(MwField::RecordsAffected);
    if (OnCommandSuccess)
        OnCommandSuccess(this);
    return true;
}

void TDBAccessor::GetLastErrorInfo(QByteArray& errorCode, QByteArray& errorText) {
    errorCode = std::exchange(m_lastErrorCode, {});
    errorText = std::exchange(m_lastErrorText, {});
}

TDBAPool::~TDBAPool() = default;

void TDBAPool::SetMinObjects(int value) {
    if (value == m_minObjects)
        return;
    if (value < 1 || value > 16)
        return ShowInvalidValue("Invalid value! (1-16 be allowed)");
    if (m_lent > 0)
        return ShowInvalidValue(kAllocated);
    m_minObjects = value;
    // Raising the minimum lifts the maximum with it: a minimum of 12 over a maximum of 10 makes
    // both 12.
    m_maxObjects = std::max(m_maxObjects, value);
}

void TDBAPool::SetMaxObjects(int value) {
    if (value == m_maxObjects)
        return;
    if (value < 1 || value > 64)
        return ShowInvalidValue("Invalid value! (1-64 be allowed)");
    if (value < m_minObjects)
        return ShowInvalidValue("Invalid value! (MaxObjects must be higher than MinObjects)");
    if (m_lent > 0)
        return ShowInvalidValue(kAllocated);
    m_maxObjects = value;
}

TDBAccessor* TDBAPool::BorrowAccessor() {
    if (m_lent >= m_maxObjects)
        return nullptr;
    // The lowest free slot is reused before the list grows, so it has no more slots than
    // MaxObjects.
    size_t index = 0;
    while (index < m_slots.size() && m_slots[index].InUse)
        ++index;
    if (index == m_slots.size())
        m_slots.emplace_back();
    TDBARecord& slot = m_slots[index];
    slot.InUse = true;
    slot.Accessor = std::make_unique<TDBAccessor>();
    slot.Accessor->Tag = int(index);
    ++m_lent;
    return slot.Accessor.get();
}

void TDBAPool::ReturnAccessor(TDBAccessor* accessor) {
    if (!accessor)
        return;
    // Tag must stay unchanged during the loan. A negative one becomes a huge index and fails the
    // bound check, and the pointer comparison rejects an accessor from elsewhere.
    const size_t index = size_t(accessor->Tag);
    if (index < m_slots.size() && m_slots[index].InUse && m_slots[index].Accessor.get() == accessor) {
        m_slots[index].InUse = false;
        m_slots[index].Accessor.reset();
        --m_lent;
    }
    // Only free slots at the end are dropped, because removing one in the middle would shift the
    // indexes that lent accessors carry in Tag.
    while (!m_slots.empty() && !m_slots.back().InUse)
        m_slots.pop_back();
}
