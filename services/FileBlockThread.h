// One worker of a download: fetches blocks the transfer hands out, over its
// own pooled task sockets, and writes each at its offset, until none is left
// or the download has failed. What it needs of the connection is taken when
// it is made, so that it never touches the connection from its thread.
#pragma once

#include "FileTransfer.h"
#include "MwParcel.h"
#include "TaskCommon.h"

#include <QByteArray>
#include <memory>
#include <thread>

class TAbortSignal;

class TBlockThread {
public:
    struct TSnapshot {
        QByteArray NodeAddress;
        int NodeTaskPort = 0;
        int TaskTimeout = 120;
        QByteArray TargetNodeId;
        int BlockSize = 8192;
        bool CompressBlock = false;
        QByteArray TransferKey;
        TTaskIdentity Identity;
        QByteArray CompressMode;
        std::shared_ptr<TAbortSignal> SessionDrop; // raised when the session ends
        const TAbortSignal* Stop = nullptr;        // raised when the download fails
    };

    // Starts at once.
    TBlockThread(TFileTransfer& transfer, TSnapshot snapshot);
    ~TBlockThread(); // waits for the thread

private:
    void Run();
    // Fetches and writes one block; false with the reason when it failed.
    bool FetchBlock(const TFileTransfer::TBlock& block, QByteArray& errorText);
    bool WriteBlock(const TFileTransfer::TBlock& block, QByteArray& errorText);

    TFileTransfer& m_transfer;
    const TSnapshot m_snapshot;
    TMwParcel m_parcel; // the request, cleared for each block; then the answer
    int m_socket = -1;  // the pool's task socket this worker keeps from block to block
    std::thread m_thread;
};
