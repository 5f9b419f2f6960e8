// A file that lives on a middleware node, downloaded block by block: task 33
// tells its size, then up to ThreadCount workers fetch blocks (task 35) over
// their own pooled task sockets and write each at its offset. The caller's
// thread runs its events while it waits; a download can resume from a first
// block id, the blocks below it taken as present in the local file.
#pragma once

#include "BlockFile.h"
#include "Mutex.h"
#include "MwErrors.h"
#include "PumpWait.h"
#include "UserConnection.h"

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

class TAbortSignal;
class TBlockThread;

class TFileTransfer {
public:
    TFileTransfer();
    ~TFileTransfer(); // never while a download runs
    TFileTransfer(const TFileTransfer&) = delete;
    TFileTransfer& operator=(const TFileTransfer&) = delete;

    TUserConnection* UserConnection() const { return m_connection; }
    void SetUserConnection(TUserConnection* connection) { m_connection = connection; }
    const QByteArray& TargetNodeId() const { return m_targetNodeId; }
    void SetTargetNodeId(const QByteArray& value);
    int TaskTimeout() const { return m_taskTimeout; }
    void SetTaskTimeout(int seconds);
    int ThreadCount() const { return m_threadCount; }
    // 1..16; any other value shows "Invalid value! (1-16 threads allowed)" and is not taken.
    void SetThreadCount(int count);
    int BlockSize() const { return m_blockSize; }
    void SetBlockSize(int bytes) { m_blockSize = bytes; } // checked by Download
    bool CompressBlock = false;
    // The largest remote file Download takes, in bytes; 0: any. A larger one fails before anything is
    // written, as does one the local folder has no room for.
    qint64 MaxFileSize = 0;
    const QByteArray& AssociatedPluginPassword() const { return m_pluginPassword; }
    void SetAssociatedPluginPassword(const QByteArray& value);

    // Events. OnFileTransferProgress comes from a worker thread: it must not touch UI objects. Its
    // calls never overlap and OkBlocks only grows within a download.
    std::function<void(TFileTransfer* sender)> OnDownloadSuccess;
    std::function<void(TFileTransfer* sender)> OnDownloadFail;
    std::function<void(int maxBlocks, int okBlocks)> OnFileTransferProgress;
    // Declared for callers that assign them; nothing here fires them.
    std::function<void(TFileTransfer* sender)> OnUploadSuccess;
    std::function<void(TFileTransfer* sender)> OnUploadFail;
    std::function<void(TFileTransfer* sender, int allObjects, int okObjects)> OnFolderTransferProgress;

    // The whole download; fires OnDownloadSuccess or OnDownloadFail before it returns, and returns
    // only after every worker has ended.
    bool Download(const QString& remoteFileName, const QString& localFileName, int firstBlockId);
    // Task 33; inside Download with a time-out of 45 s.
    bool GetRemoteFileSize(const QString& remoteFileName, int& fileSize);

    // Why the last download failed.
    QByteArray ErrorCode() const;
    QByteArray ErrorText() const;

    // What a worker is handed: one block to fetch.
    struct TBlock {
        const TBlockFile* File = nullptr; // written at the block's offset
        int Index = 0;
        int Length = 0;
        QString RemoteFileName;
    };
    // Used by the workers. False when no block is left or the download has failed.
    bool NextBlock(TBlock& block);
    void BlockFinished(int index, bool done, const QByteArray& errorText);
    void ThreadFinished();

private:
    bool Fail(const TMwError& error, const QByteArray& detail = {});
    void ReportProgress();
    bool Finished() const;

    // Properties: the caller's thread.
    QPointer<TUserConnection> m_connection;
    QByteArray m_targetNodeId;
    int m_taskTimeout = 30;
    int m_threadCount = 4;
    int m_blockSize = 8192;
    QByteArray m_pluginPassword;

    // The download: set by the caller's thread before the workers start, read by them after.
    bool m_busy = false;
    TBlockFile m_file;
    int m_fileSize = 0;
    int m_blockCount = 0;
    QString m_remoteFileName;
    QByteArray m_nodeAddress;
    int m_nodeTaskPort = 0;
    std::vector<std::unique_ptr<TBlockThread>> m_workers;
    std::unique_ptr<TAbortSignal> m_stop; // raised when a block fails: stops every worker's exchange

    mutable TMutex m_blockLock; // hands out blocks
    int m_nextBlock GUARDED_BY(m_blockLock) = 0;

    mutable TMutex m_completionLock; // the done flags and the leading run of done blocks
    std::vector<bool> m_done GUARDED_BY(m_completionLock);
    int m_contiguous GUARDED_BY(m_completionLock) = -1;
    QByteArray m_errorCode GUARDED_BY(m_completionLock); // of the last Download
    QByteArray m_errorText GUARDED_BY(m_completionLock);
    QByteArray m_blockError GUARDED_BY(m_completionLock); // of the first block that failed

    std::function<void(int maxBlocks, int okBlocks)> m_progress; // set before the workers start

    std::atomic<bool> m_failed{false};
    std::atomic<int> m_running{0};
    // Progress is reported by one worker at a time, for all: no handler runs under a lock.
    std::atomic<int> m_okBlocks{0};
    std::atomic<bool> m_reporting{false};
    std::atomic<int> m_reported{0}; // written by the worker that holds m_reporting

    TPumpCondition m_changed; // a block finished or a worker ended
};
