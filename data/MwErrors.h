// The error codes the system reports, with their texts, under one name each: the session's (01…,
// 02…), the services' (021…, 025…), and those a node answers a task with (900…, 901…). Callers
// name the error; the code and the text stay here, where clients, the server and the tools agree.
// A text with "%1" takes a detail (MwErrorText); one without a text carries the detail alone.
#pragma once

#include <QByteArray>

struct TMwError {
    const char* Code;
    const char* Text;
};

namespace MwError {
// Connect.
inline constexpr TMwError InvalidProperties{"01001", "Invalid properties of userconnection component."};
inline constexpr TMwError AddressingUserNodeFailed{"01002", "Addressing user node failed."};
inline constexpr TMwError ConnectFailed{"01003", "Connect to server [%1] failed."};
inline constexpr TMwError ConnectException{"01004", "Exception on connecting to user node server."};
inline constexpr TMwError AddressingTargetNodeFailed{"01005", "Addressing target node failed."};
inline constexpr TMwError NoConnectionId{"01006", "No connectionid received."};
inline constexpr TMwError StandbyConnectFailed{"01007", "Connect to node server failed."};
inline constexpr TMwError StandbyConnectException{"01008", "Connect to node server failed."};
inline constexpr TMwError ConnectionVerificationFailed{"01009", "Connection verification failed."};
inline constexpr TMwError ConnectBusy{"01010", "Another connect or login is under way."};
// Login; a rejection carries the server's reason under the code of invalid properties.
inline constexpr TMwError LoginRejected{"01001", nullptr};
inline constexpr TMwError NotConnected{"02001", "Not connected before user login."};
inline constexpr TMwError LoginRequestFailed{"02002", "Generate login request failed."};
inline constexpr TMwError LoginTimeout{"02003", "Login timeout."};
inline constexpr TMwError RequestQueueFull{"02004", "Request queue full."};
inline constexpr TMwError LoginBusy{"02005", "Another connect or login is under way."};
// Remote SQL.
inline constexpr TMwError CommitNotReady{"0210705", "System not ready to commit task."};
inline constexpr TMwError CommitInvalidAnswer{"0210707", "The response message is invalid."};
inline constexpr TMwError CommitCommunication{"0210708", "Communication error on commit task."};
// Block file transfer.
inline constexpr TMwError TransferBusy{"0250201", "System busy."};
inline constexpr TMwError TransferNotReady{"0250202", "System not ready to transfer."};
inline constexpr TMwError NoFileSize{"0250203", "Get remote file size failed."};
inline constexpr TMwError BadFirstBlock{"0250204", "Invalid first block Id."};
inline constexpr TMwError CreateFileFailed{"0250205", "Create local file failed."};
inline constexpr TMwError OpenFileFailed{"0250206", "Open local file failed."};
inline constexpr TMwError OpenNewFileFailed{"0250206", "Create local file failed."}; // made, but not opened
inline constexpr TMwError BlockFailed{"0250207", nullptr};
inline constexpr TMwError BadBlockSize{"0250208", "Invalid block size."};
inline constexpr TMwError FileTooLarge{"0250209", "The remote file is larger than %1 bytes."};
inline constexpr TMwError NoSpace{"0250210", nullptr};
// The command-line tool's own: a session that drops while it listens.
inline constexpr TMwError SessionEnded{"09001", "The session ended: %1"};
// What a node answers a task with; the texts name the case.
inline constexpr TMwError NotATask{"9000001", nullptr};
inline constexpr TMwError NotAuthenticated{"9000002", nullptr};
inline constexpr TMwError UnknownTask{"9000003", nullptr};
inline constexpr TMwError ServerBusy{"9000004", nullptr};
inline constexpr TMwError FileName{"9003301", nullptr};
inline constexpr TMwError FileRead{"9003302", nullptr};
inline constexpr TMwError BlockRange{"9003501", nullptr};
inline constexpr TMwError BlockPack{"9003502", nullptr};
inline constexpr TMwError UnknownPlugin{"9005301", nullptr};
inline constexpr TMwError PluginPassword{"9005302", nullptr};
inline constexpr TMwError PluginInput{"9005303", nullptr};
inline constexpr TMwError IniName{"9005304", nullptr};
inline constexpr TMwError IniSize{"9005305", nullptr};
inline constexpr TMwError NoDatabase{"9010701", nullptr};
inline constexpr TMwError StatementRefused{"9010702", nullptr};
} // namespace MwError

// The error's text with its detail in place of "%1"; the detail alone when the error has no text. A
// detail for a text without a place for it would be lost: that is a caller's mistake.
inline QByteArray MwErrorText(const TMwError& error, const QByteArray& detail = {}) {
    if (!error.Text)
        return detail;
    const QByteArray text(error.Text);
    Q_ASSERT(detail.isEmpty() || text.contains("%1"));
    return QByteArray(text).replace("%1", detail);
}
