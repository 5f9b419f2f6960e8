/*
 * Downloads a remote file in fixed-size blocks with several worker threads while the calling
 * thread waits in Download and lets events run. Download checks the request, learns the size,
 * prepares the local file and resets the shared counters before it starts a worker. Workers then
 * draw indexes from NextBlock and report through BlockFinished and ThreadFinished, which wake the
 * waiting caller. One lock guards the handing out of blocks, another the completion map and error
 * texts. The file is closed only after the workers are joined.
 */
#include "FileTransfer.h"

#include "AbortSignal.h"
#include "FileBlockThread.h"
#include "InvalidValueBox.h"
#include "ServiceProperties.h"
#include "ServicesLog.h"
#include "TaskCall.h"

#include <algorithm>

namespace {

// Both timeouts are in seconds: one for the size request, the other for each block exchange.
constexpr int kSizeTimeout = 45;
constexpr int kBlockTimeout = 120;
constexpr int kMaxThreads = 16;
// The wait for the workers has no bound of its own: each block exchange has one.
constexpr std::chrono::hours kNoTimeLimit(24 * 365);

} // namespace

TFileTransfer::TFileTransfer() = default;

TFileTransfer::~TFileTransfer() {
    OnDownloadSuccess = nullptr;
    OnDownloadFail = nullptr;
    OnFileTransferProgress = nullptr;
    // Destroyed by an event handler during its own download: the workers must not outlive it.
    if (m_stop)
        m_stop->Raise();
    // Destroying the workers joins their threads while the file, locks and counters they use still
    // exist.
    m_workers.clear();
}

void TFileTransfer::SetTargetNodeId(const QByteArray& value) {
    if (value.compare(m_targetNodeId, Qt::CaseInsensitive) != 0)
        m_targetNodeId = value;
}

void TFileTransfer::SetTaskTimeout(int seconds) {
    ::SetTaskTimeout(m_taskTimeout, seconds);
}

void TFileTransfer::SetThreadCount(int count) {
    if (count < 1 || count > kMaxThreads) {
        ShowInvalidValue("Invalid value! (1-16 threads allowed)");
        return;
    }
    m_threadCount = count;
}

void TFileTransfer::SetAssociatedPluginPassword(const QByteArray& value) {
    if (value.trimmed() != m_pluginPassword)
        m_pluginPassword = value;
}

// The lock is needed because the getter may be called while another thread is storing an error;
// the caller gets a copy.
QByteArray TFileTransfer::ErrorCode() const {
    TLock lock(m_completionLock);
    return m_errorCode;
}

QByteArray TFileTransfer::ErrorText() const {
    TLock lock(m_completionLock);
    return m_errorText;
}

bool TFileTransfer::Fail(const TMwError& error, const QByteArray& detail) {
    const QByteArray text = MwErrorText(error, detail);
    {
        // The lock ends with this scope, before OnDownloadFail runs, because its handler may call
        // ErrorCode or ErrorText, which take it again.
        TLock lock(m_completionLock);
        m_errorCode = error.Code;
        m_errorText = text;
    }
    qCInfo(lcServices, "download failed: %s %s", error.Code, text.constData());
    if (OnDownloadFail)
        OnDownloadFail(this);
    return false;
}

// Failure is told by the result alone: no error is stored and no event raised here. Download turns
// it into NoFileSize.
bool TFileTransfer::GetRemoteFileSize(const QString& remoteFileName, int& fileSize) {
    TUserConnection* connection = m_connection;
    if (m_targetNodeId.trimmed().isEmpty())
        return false;
    const TTaskCallResult call = CallTask(
        connection, m_targetNodeId, MwTask::FileSize,
        [&](TMwParcel& request) { request.PutText(MwField::FileName, remoteFileName); }, m_taskTimeout);
    if (!call.Done())
        return false;
    try {
        fileSize = call.Answer->GetInteger(MwField::FileSize);
        return true;
    } catch (const std::exception&) { // a size that is no number
        return false;
    }
}

bool TFileTransfer::Download(const QString& remoteFileName, const QString& localFileName, int firstBlockId) {
    if (m_busy)
        return Fail(MwError::TransferBusy);
    TUserConnection* connection = m_connection;
    if (m_targetNodeId.trimmed().isEmpty() || !connection || !connection->Connected())
        return Fail(MwError::TransferNotReady);
    if (m_blockSize < 1) // describes no download
        return Fail(MwError::BadBlockSize);
    int msgPort = 0, webPort = 0, wsPort = 0;
    if (!connection->ResolveNode(m_targetNodeId, m_nodeAddress, msgPort, m_nodeTaskPort, webPort, wsPort))
        return Fail(MwError::BlockFailed, "Locate target node failed.");
    // GetRemoteFileSize reads its limit from this field, so it is set before the call and changed
    // to the block limit later.
    m_taskTimeout = kSizeTimeout;
    int fileSize = 0;
    if (!GetRemoteFileSize(remoteFileName, fileSize) || fileSize < 0)
        return Fail(MwError::NoFileSize);
    // Checked before the local file is made, so that a server cannot fill the disk.
    if (MaxFileSize > 0 && fileSize > MaxFileSize)
        return Fail(MwError::FileTooLarge, QByteArray::number(MaxFileSize));
    // Rounds up: 20000 bytes in blocks of 8192 give 28191 / 8192 = 3 blocks, and an empty file
    // gives 0. The 64-bit sum keeps a size near the int limit from overflowing.
    const int blockCount = int((int64_t(fileSize) + m_blockSize - 1) / m_blockSize);
    // An index equal to the block count is allowed: nothing is left to fetch and the download
    // succeeds without a request for a block.
    if (firstBlockId < 0 || firstBlockId > blockCount)
        return Fail(MwError::BadFirstBlock);
    // Only the missing part counts: resuming those 20000 bytes at block 2 needs 20000 - 16384 =
    // 3616. A negative free value skips the check.
    const qint64 needed = std::max<qint64>(0, fileSize - qint64(firstBlockId) * m_blockSize);
    if (const qint64 free = TBlockFile::FreeBytesBeside(localFileName); free >= 0 && free < needed)
        return Fail(MwError::NoSpace, "Not enough free space for the file: " + QByteArray::number(needed) +
                                          " bytes needed, " + QByteArray::number(free) + " free.");
    // Only a download from block 0 creates the file; a later start opens the existing one and
    // keeps its earlier blocks.
    if (firstBlockId == 0 && !TBlockFile::Create(localFileName, fileSize))
        return Fail(MwError::CreateFileFailed);
    if (!m_file.Open(localFileName))
        return Fail(firstBlockId == 0 ? MwError::OpenNewFileFailed : MwError::OpenFileFailed);

    try {
        // Each download gets its own signal, since one raised by an earlier failure would stop the
        // new workers at once.
        m_stop = std::make_unique<TAbortSignal>();
    } catch (const std::exception&) {
        m_file.Close();
        return Fail(MwError::BlockFailed, "Start download threads failed.");
    }
    m_taskTimeout = kBlockTimeout;
    m_busy = true;
    m_progress = OnFileTransferProgress; // the workers' copy: a handler may change the event meanwhile
    m_fileSize = fileSize;
    m_blockCount = blockCount;
    m_remoteFileName = remoteFileName;
    m_failed = false;
    m_okBlocks = firstBlockId;
    m_reported = firstBlockId;
    {
        TLock lock(m_blockLock);
        m_nextBlock = firstBlockId;
    }
    {
        TLock lock(m_completionLock);
        m_done.assign(size_t(blockCount), false);
        // Blocks before the first one count as done. Starting at block 2 sets m_contiguous to 1,
        // the last index of the unbroken finished run.
        std::fill_n(m_done.begin(), firstBlockId, true);
        m_contiguous = firstBlockId - 1;
        m_blockError.clear();
    }
    // An empty file gets no workers, and Finished holds at once because -1 >= -1.
    const int workers = std::min(blockCount, m_threadCount);
    // Set before any thread starts, because a quick worker may count itself out while the others
    // are still being made.
    m_running = workers;
    // Everything the workers need of the connection is read here, on the calling thread.
    TBlockThread::TSnapshot snapshot{m_nodeAddress,
                                     m_nodeTaskPort,
                                     m_taskTimeout,
                                     m_targetNodeId,
                                     m_blockSize,
                                     CompressBlock,
                                     connection->TransferKey(),
                                     connection->TaskIdentity(),
                                     connection->CompressMode(),
                                     connection->SessionDropSignal(),
                                     m_stop.get()};
    bool started = true;
    try {
        for (int i = 0; i < workers; ++i)
            m_workers.push_back(std::make_unique<TBlockThread>(*this, snapshot));
    } catch (const std::exception&) {
        // No thread to be had: the ones that started stop after their block.
        started = false;
        // Workers that never started cannot count themselves out: with 2 of 4 running, 2 are taken
        // off here, or the wait for zero would not end.
        m_running -= workers - int(m_workers.size());
        // The index -1 belongs to no block and is not looked up, since a failure leaves m_done
        // alone.
        BlockFinished(-1, false, "Start download threads failed.");
    }

    // The caller's events run meanwhile; a Download called from one of them finds the transfer busy.
    using TResult = TPumpCondition::TResult;
    if (m_changed.Wait([this] { return Finished() || m_failed; }, kNoTimeLimit) == TResult::Abandoned)
        return false; // destroyed by one of those events: touch nothing
    PumpWait(10);
    // A failure ends the first wait while other workers may still be in an exchange; this one lets
    // them finish before they are joined and the file closes.
    if (m_changed.Wait([this] { return m_running == 0; }, kNoTimeLimit) == TResult::Abandoned)
        return false;
    m_workers.clear();
    m_file.Close();

    const bool succeeded = started && !m_failed && Finished();
    if (succeeded) {
        if (OnDownloadSuccess)
            OnDownloadSuccess(this);
    } else {
        QByteArray blockError;
        {
            TLock lock(m_completionLock);
            // Copied out first, because Fail takes the same lock.
            blockError = m_blockError;
        }
        Fail(MwError::BlockFailed, blockError);
    }
    m_busy = false; // after the events: a Download from their handlers still finds it busy
    return succeeded;
}

bool TFileTransfer::Finished() const {
    TLock lock(m_completionLock);
    return m_contiguous >= m_blockCount - 1;
}

bool TFileTransfer::NextBlock(TBlock& block) {
    TLock lock(m_blockLock);
    if (m_failed || m_nextBlock >= m_blockCount)
        return false;
    block.File = &m_file;
    block.Index = m_nextBlock;
    // The last block takes the remainder: 20000 - 2 * 8192 = 3616. For an exact multiple this is a
    // full block.
    block.Length = block.Index == m_blockCount - 1 ? m_fileSize - (m_blockCount - 1) * m_blockSize : m_blockSize;
    block.RemoteFileName = m_remoteFileName;
    ++m_nextBlock;
    return true;
}

void TFileTransfer::BlockFinished(int index, bool done, const QByteArray& errorText) {
    {
        TLock lock(m_completionLock);
        if (!done) {
            // The first failure says why; the workers it stopped only follow it.
            if (!m_failed)
                m_blockError = errorText;
            m_failed = true;
        } else {
            m_done[size_t(index)] = true;
            // Blocks can finish out of order. With 0 and 2 done, the run ends at 0; when 1 arrives
            // it moves to 2 and m_okBlocks becomes 3.
            int last = m_contiguous;
            while (last + 1 < m_blockCount && m_done[size_t(last + 1)])
                ++last;
            if (last != m_contiguous) {
                m_contiguous = last;
                m_okBlocks = last + 1;
            }
        }
    }
    if (!done)
        m_stop->Raise(); // every worker stops after its current exchange
    else
        ReportProgress();
    // Notifying after the state has changed lets the waiting Download see the new values when it
    // checks its condition.
    m_changed.Notify();
}

void TFileTransfer::ReportProgress() {
    // Whoever finds no report under way reports, also for the others, until the latest is out.
    while (!m_reporting.exchange(true)) {
        // Reports only ever rise, and may skip counts when several blocks finish during one
        // handler call.
        const int ok = m_okBlocks;
        if (ok > m_reported) {
            m_reported = ok;
            if (m_progress) {
                try {
                    m_progress(m_blockCount, ok);
                } catch (...) {
                    // a handler's fault is no fault of the download
                }
            }
        }
        // The flag is cleared before the count is read again. If a worker finished block 4 while 3
        // was being reported, it found the flag set and left; this check sees 4 > 3 and loops. In
        // the reverse order that report could be lost.
        m_reporting = false;
        if (m_okBlocks <= m_reported)
            return;
    }
}

void TFileTransfer::ThreadFinished() {
    // The count drops before the notification, so the waiter that it wakes can see zero.
    --m_running;
    m_changed.Notify();
}
