// The connection's property rules, as a value: one row per rule.
#include "ConnectionSettings.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using TAssign = std::function<QString(TConnectionSettings&)>;
using TCheck = std::function<bool(const TConnectionSettings&)>;

// One row: assign runs on a fresh copy of the starting settings, its returned text must equal
// refusal, and holds then looks at what is stored. Since an empty refusal covers both a value
// taken and a call that changed nothing, only holds tells these two apart.
struct Case {
    const char* what;
    // May call several setters. Only the text of the last one is returned and compared, so a setup
    // call that was refused shows up only through holds.
    TAssign assign;
    const char* refusal; // "" when the value is taken (or changes nothing)
    TCheck holds;
};

// The user node's id differs from the root's here, so the two addresses are independent until a
// row makes the ids equal. Ports, heartbeat interval, standby address and password keep their
// defaults, which the refusal rows rely on: 5882 and 5881 for the user node's ports, 150 for the
// heartbeat.
TConnectionSettings Start() {
    TConnectionSettings s;
    s.RootNodeId = "china";
    s.RootNodeAddress = "10.0.0.1";
    s.UserNodeId = "edge#china";
    s.UserNodeAddress = "10.0.0.9";
    s.UserId = "admin";
    return s;
}

const char* const kPort = "Invalid server port! (1-65535 allowed)";
// The blank at the end belongs to the message: the comparison is exact, so trimming it would fail
// the address rows.
const char* const kRootAddress = "Invalid root node address (Please input a valid IP address or domain)! ";

TEST(ConnectionSettings, EachPropertyFollowsItsRule) {
    // The lambdas take auto& because the same form has to fit both function types: assign gets the
    // settings to change, holds gets them const. Limits are tested from both sides where they
    // matter, as with ports 0 and 1, or 65535 and 65536.
    const Case cases[] = {
        {"transfer key of blanks", [](auto& s) { return s.SetTransferKey("   "); }, "Invalid transfer key! ",
         [](auto& s) { return s.TransferKey == TConnectionSettings().TransferKey; }},
        {"transfer key longer than the cipher takes", [](auto& s) { return s.SetTransferKey(QByteArray(60, 'k')); }, "",
         [](auto& s) { return s.TransferKey.size() == 60; }},
        {"root id with an inner blank", [](auto& s) { return s.SetRootNodeId("ch ina"); },
         "Invalid root node id (do not includes space or #, please)! ",
         [](auto& s) { return s.RootNodeId == "china"; }},
        {"root id with #", [](auto& s) { return s.SetRootNodeId("chi#na"); },
         "Invalid root node id (do not includes space or #, please)! ",
         [](auto& s) { return s.RootNodeId == "china"; }},
        {"root id empty", [](auto& s) { return s.SetRootNodeId(""); }, "",
         [](auto& s) { return s.RootNodeId.isEmpty(); }},
        {"root id in other letters changes nothing", [](auto& s) { return s.SetRootNodeId(" CHINA "); }, "",
         [](auto& s) { return s.RootNodeId == "china"; }},
        {"root address 0.0.0.0", [](auto& s) { return s.SetRootNodeAddress("0.0.0.0"); }, kRootAddress,
         [](auto& s) { return s.RootNodeAddress == "10.0.0.1"; }},
        {"root address with a blank", [](auto& s) { return s.SetRootNodeAddress("a b"); }, kRootAddress,
         [](auto& s) { return s.RootNodeAddress == "10.0.0.1"; }},
        {"standby address 0.0.0.0", [](auto& s) { return s.SetStandbyRootNodeAddress("0.0.0.0"); }, kRootAddress,
         [](auto& s) { return s.StandbyRootNodeAddress.isEmpty(); }},
        {"user node address 0.0.0.0 means: ask the root", [](auto& s) { return s.SetUserNodeAddress("0.0.0.0"); }, "",
         [](auto& s) { return s.UserNodeAddress == "0.0.0.0"; }},
        {"user node address with a blank", [](auto& s) { return s.SetUserNodeAddress("a b"); },
         "Invalid node address (Please input a valid IP, domain, or '0.0.0.0')! ",
         [](auto& s) { return s.UserNodeAddress == "10.0.0.9"; }},
        {"user node id with a blank", [](auto& s) { return s.SetUserNodeId("a b"); },
         "Invalid node id (do not includes space, please)! ", [](auto& s) { return s.UserNodeId == "edge#china"; }},
        {"user node id = root id copies the root's address", [](auto& s) { return s.SetUserNodeId("CHINA"); }, "",
         [](auto& s) { return s.UserNodeAddress == "10.0.0.1" && s.UserNodeIsRoot(); }},
        {"then the root's address follows the user node's",
         [](auto& s) {
             s.SetUserNodeId("china");
             return s.SetUserNodeAddress("10.0.0.2");
         },
         "", [](auto& s) { return s.RootNodeAddress == "10.0.0.2"; }},
        {"and the user node's follows the root's",
         [](auto& s) {
             // Same setup for the opposite direction: the ids must match before the root's new
             // address can reach the user node.
             s.SetUserNodeId("china");
             return s.SetRootNodeAddress("10.0.0.3");
         },
         "", [](auto& s) { return s.UserNodeAddress == "10.0.0.3"; }},
        {"leaving the root clears an address that was the root's",
         [](auto& s) {
             s.SetUserNodeId("china");
             return s.SetUserNodeId("other#china");
         },
         "", [](auto& s) { return s.UserNodeAddress.isEmpty(); }},
        {"port 0", [](auto& s) { return s.SetUserNodeMsgPort(0); }, kPort,
         [](auto& s) { return s.UserNodeMsgPort == 5882; }},
        {"port 65536", [](auto& s) { return s.SetUserNodeTaskPort(65536); }, kPort,
         [](auto& s) { return s.UserNodeTaskPort == 5881; }},
        {"port 1", [](auto& s) { return s.SetRootNodeAddressingPort(1); }, "",
         [](auto& s) { return s.RootNodeAddressingPort == 1; }},
        {"port 65535", [](auto& s) { return s.SetStandbyRootNodeAddressingPort(65535); }, "",
         [](auto& s) { return s.StandbyRootNodeAddressingPort == 65535; }},
        {"heartbeat 14", [](auto& s) { return s.SetUserHeartbeatInterval(14); },
         "Invalid value! (Must be 15-300 seconds)", [](auto& s) { return s.UserHeartbeatInterval == 150; }},
        {"heartbeat 301", [](auto& s) { return s.SetUserHeartbeatInterval(301); },
         "Invalid value! (Must be 15-300 seconds)", [](auto& s) { return s.UserHeartbeatInterval == 150; }},
        {"heartbeat 15", [](auto& s) { return s.SetUserHeartbeatInterval(15); }, "",
         [](auto& s) { return s.UserHeartbeatInterval == 15; }},
        {"user id in capitals is the same user", [](auto& s) { return s.SetUserId("ADMIN"); }, "",
         [](auto& s) { return s.UserId == "admin"; }},
        {"password is case-sensitive", [](auto& s) { return s.SetUserPassword("Secret"); }, "",
         [](auto& s) { return s.UserPassword == "Secret"; }},
    };
    for (const Case& c : cases) {
        // New settings for every row, so no row sees what an earlier one stored and rows can be
        // added or reordered freely.
        TConnectionSettings settings = Start();
        // An empty refusal also matches a null QString, as Qt compares the two as equal. This line
        // must come before the holds check, because it is what runs the setter.
        EXPECT_EQ(c.assign(settings), QString(c.refusal)) << c.what;
        EXPECT_TRUE(c.holds(settings)) << c.what;
    }
}

TEST(ConnectionSettings, UnknownAddressesAreEmptyOrAnyAddress) {
    for (const char* unknown : {"", "  ", "0.0.0.0", " 0.0.0.0 "})
        EXPECT_TRUE(IsUnknownAddress(unknown)) << unknown;
    for (const char* known : {"10.0.0.1", "node.example", "0.0.0.1"})
        EXPECT_FALSE(IsUnknownAddress(known)) << known;
}

} // namespace
