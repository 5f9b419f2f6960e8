/*
 * Checks and stores the connection's properties one at a time, answering a refusal as text instead
 * of showing it. Most text setters compare the trimmed value with the stored one but store the
 * value as given. The root node and the user node are coupled: while their ids match, setting the
 * address of one also sets the other's, so the order of assignments affects the result.
 */
#include "ConnectionSettings.h"

#include "MwSysUtils.h"

namespace {

// The port setters share this rule. 1 and 65535 are taken; 0 and 65536 are refused and leave
// member unchanged.
QString Port(int& member, int value) {
    if (value < 1 || value > 65535)
        return "Invalid server port! (1-65535 allowed)";
    member = value;
    return {};
}

const char* const kInvalidRootAddress = "Invalid root node address (Please input a valid IP address or domain)! ";

// Expects a trimmed address, so only a space inside it counts. An empty address passes, which lets
// a root address be cleared.
bool RefusedRootAddress(const QByteArray& trimmed) {
    return trimmed.contains(' ') || trimmed == "0.0.0.0";
}

} // namespace

bool IsUnknownAddress(const QByteArray& address) {
    const QByteArray trimmed = address.trimmed();
    return trimmed.isEmpty() || trimmed == "0.0.0.0";
}

// Two empty ids match as well, so this is true for settings that still have their defaults.
bool TConnectionSettings::UserNodeIsRoot() const {
    return SameIgnoringCase(UserNodeId.trimmed(), RootNodeId);
}

// Unlike the ids and addresses, the key is compared byte for byte: a change of letter case or of
// outer spaces makes a new key. A key of nothing but white space is refused.
QString TConnectionSettings::SetTransferKey(const QByteArray& value) {
    if (value == TransferKey)
        return {};
    if (value.trimmed().isEmpty())
        return "Invalid transfer key! ";
    TransferKey = value;
    return {};
}

QString TConnectionSettings::SetRootNodeId(const QByteArray& value) {
    const QByteArray trimmed = value.trimmed();
    if (SameIgnoringCase(trimmed, RootNodeId))
        return {};
    // The space is looked for inside the trimmed id, the # anywhere. An empty id is allowed.
    if (trimmed.contains(' ') || value.contains('#'))
        return "Invalid root node id (do not includes space or #, please)! ";
    RootNodeId = value;
    return {};
}

QString TConnectionSettings::SetRootNodeAddress(const QByteArray& value) {
    const QByteArray trimmed = value.trimmed();
    if (SameIgnoringCase(trimmed, RootNodeAddress))
        return {};
    if (RefusedRootAddress(trimmed))
        return kInvalidRootAddress;
    RootNodeAddress = value;
    // One machine serves as both nodes here, so both addresses have to stay the same.
    if (UserNodeIsRoot())
        UserNodeAddress = value;
    return {};
}

QString TConnectionSettings::SetRootNodeAddressingPort(int value) {
    return Port(RootNodeAddressingPort, value);
}

QString TConnectionSettings::SetStandbyRootNodeAddress(const QByteArray& value) {
    const QByteArray trimmed = value.trimmed();
    if (SameIgnoringCase(trimmed, StandbyRootNodeAddress))
        return {};
    if (RefusedRootAddress(trimmed))
        return kInvalidRootAddress;
    StandbyRootNodeAddress = value;
    return {};
}

QString TConnectionSettings::SetStandbyRootNodeAddressingPort(int value) {
    return Port(StandbyRootNodeAddressingPort, value);
}

QString TConnectionSettings::SetUserNodeId(const QByteArray& value) {
    const QByteArray trimmed = value.trimmed();
    if (SameIgnoringCase(trimmed, UserNodeId))
        return {};
    if (trimmed.contains(' '))
        return "Invalid node id (do not includes space, please)! ";
    UserNodeId = value;
    // The new id must already be stored, since UserNodeIsRoot reads it. A user node that becomes
    // the root takes over the root's address. One that is not the root loses an address equal to
    // the root's, which would lead to the wrong node; a different address is kept.
    if (UserNodeIsRoot())
        UserNodeAddress = RootNodeAddress;
    else if (SameIgnoringCase(UserNodeAddress.trimmed(), RootNodeAddress))
        UserNodeAddress.clear();
    return {};
}

QString TConnectionSettings::SetUserNodeAddress(const QByteArray& value) {
    const QByteArray trimmed = value.trimmed();
    // Refused before the flag below is cleared, so that a refusal changes nothing at all.
    if (trimmed.contains(' '))
        return "Invalid node address (Please input a valid IP, domain, or '0.0.0.0')! ";
    UserNodeAddressed = false; // set by hand now, also when it is the address addressing found
    if (SameIgnoringCase(trimmed, UserNodeAddress))
        return {};
    UserNodeAddress = value;
    if (UserNodeIsRoot())
        RootNodeAddress = value;
    return {};
}

QString TConnectionSettings::SetUserNodeMsgPort(int value) {
    return Port(UserNodeMsgPort, value);
}

QString TConnectionSettings::SetUserNodeTaskPort(int value) {
    return Port(UserNodeTaskPort, value);
}

QString TConnectionSettings::SetUserHeartbeatInterval(int value) {
    if (value < 15 || value > 300)
        return "Invalid value! (Must be 15-300 seconds)";
    UserHeartbeatInterval = value;
    return {};
}

QString TConnectionSettings::SetUserId(const QByteArray& value) {
    if (!SameIgnoringCase(value, UserId)) // a change of letter case alone is not taken
        UserId = value;
    return {};
}

// Nothing is refused here, yet a text is returned so that the setter fits the table of member
// pointers in ApplyMiddlewareSettings.
QString TConnectionSettings::SetUserPassword(const QByteArray& value) {
    UserPassword = value;
    return {};
}

QString TConnectionSettings::SetInIntraWeb(bool value) {
    InIntraWeb = value;
    return {};
}

QString TConnectionSettings::SetBalanceQueryEnabled(bool value) {
    BalanceQueryEnabled = value;
    return {};
}

QString TConnectionSettings::SetBalanceQueryInterval(int value) {
    BalanceQueryInterval = value;
    return {};
}
