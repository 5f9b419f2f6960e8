/*
 * Runs one download worker: it takes a block from the transfer, requests it from the node, writes
 * the answer at the block's offset and reports the result, then repeats. One parcel serves both
 * directions, so WriteBlock must follow a successful FetchBlock directly. The first failed block
 * ends the worker, as does a raised stop signal or a transfer with no blocks left.
 */
#include "FileBlockThread.h"

#include "AbortSignal.h"
#include "MwProtocol.h"
#include "MwZLibEx.h"
#include "SocketPool.h"

// The thread is the last member and so is built last: Run finds the snapshot, parcel and socket
// ready.
TBlockThread::TBlockThread(TFileTransfer& transfer, TSnapshot snapshot)
    : m_transfer(transfer), m_snapshot(std::move(snapshot)), m_thread([this] { Run(); }) {}

TBlockThread::~TBlockThread() {
    m_thread.join();
}

void TBlockThread::Run() {
    m_parcel.SetCipherKey(m_snapshot.TransferKey);
    TFileTransfer::TBlock block;
    while (!m_snapshot.Stop->Raised() && m_transfer.NextBlock(block)) {
        QByteArray errorText;
        // WriteBlock runs only after a good fetch, and either one fills errorText with the reason
        // passed on.
        const bool done = FetchBlock(block, errorText) && WriteBlock(block, errorText);
        m_transfer.BlockFinished(block.Index, done, errorText);
        if (!done)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2)); // the pacing between blocks
    }
    // The socket is still -1 when no exchange ever obtained one, and then there is nothing to give
    // back.
    if (m_socket >= 0)
        TaskSocketPool().Release(m_socket);
    // This comes last, since the transfer counts the worker as gone from here and may go on to
    // join it and close the file.
    m_transfer.ThreadFinished();
}

bool TBlockThread::FetchBlock(const TFileTransfer::TBlock& block, QByteArray& errorText) {
    QByteArray wire;
    try {
        m_parcel.Clear();
        PutTaskEnvelope(m_parcel, m_snapshot.Identity, m_snapshot.TargetNodeId);
        m_parcel.PutText(MwField::FileName, block.RemoteFileName);
        m_parcel.PutInteger(MwField::BlockSize, block.Length);
        // The product fits an int, because every block starts below the file size, itself an int.
        m_parcel.PutInteger(MwField::BlockOffset, block.Index * m_snapshot.BlockSize);
        m_parcel.PutBoolean(MwField::IsCompressed, m_snapshot.CompressBlock);
        m_parcel.PutInteger(MwField::TaskId, MwTask::FileBlock);
        if (!m_parcel.ToWireBytes(wire))
            throw std::runtime_error("no wire form");
    } catch (const std::exception&) {
        errorText = "Generate request parcel error.";
        return false;
    }
    QByteArray response;
    // Both signals go along, so the session's end or another worker's failure can reach a running
    // exchange.
    if (!CommitBlockTask(m_snapshot.SessionDrop.get(), *m_snapshot.Stop, m_snapshot.NodeAddress, errorText, response,
                         m_snapshot.TaskTimeout, wire, m_snapshot.NodeTaskPort, m_socket))
        return false;
    // Loading the answer replaces the request in the parcel, and WriteBlock later reads BlockData
    // from it.
    if (!m_parcel.LoadFromBytes(response) || m_parcel.FieldCount() == 0) {
        errorText = "The response message is invalid.";
        return false;
    }
    if (!m_parcel.GetBoolean(MwField::ProcessResult)) {
        errorText = "Remote Error is [" + m_parcel.GetCipherString(MwField::ErrorText) + "]";
        return false;
    }
    return true;
}

bool TBlockThread::WriteBlock(const TFileTransfer::TBlock& block, QByteArray& errorText) {
    // Blocks may arrive in any order, so each is placed by its index: block 2 at 8192 bytes per
    // block starts at 16384.
    const qint64 offset = qint64(block.Index) * m_snapshot.BlockSize;
    if (m_snapshot.CompressBlock) {
        try {
            TMemoryStream packed, plain;
            // A block unpacks to its own length: more would be a peer filling memory.
            if (!m_parcel.GetStream(MwField::BlockData, &packed) ||
                !DecompressStream(m_snapshot.CompressMode, &packed, &plain, block.Length) ||
                !block.File->WriteAt(plain.Bytes(), offset)) {
                errorText = "File block decompress failed.";
                return false;
            }
        } catch (const std::exception&) {
            errorText = "File block decompress exception.";
            return false;
        }
        return true;
    }
    try {
        const QByteArray data = m_parcel.GetRawString(MwField::BlockData);
        // Written as received, whatever the count.
        if (data.isEmpty() || !block.File->WriteAt(data, offset)) {
            errorText = "Retry to write block to local file failed.";
            return false;
        }
    } catch (const std::exception&) {
        errorText = "Error occured while writing to local file.";
        return false;
    }
    return true;
}
