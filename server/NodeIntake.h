// What the connections of one node share of its guards: the limits, the
// budgets of bytes held for frames still arriving and of output not yet read
// (in all and per source address), the connections in all (within what the
// descriptors allow), per source address and those not yet authenticated (in
// all and per address), and a count of every refusal by kind. An IPv6 source
// counts by its /64. Lives on the node's thread and is used only there.
#pragma once

#include "ServerConfig.h"

#include <QByteArray>
#include <limits>
#include <map>
#include <string>

// The kinds of refusal, as "stats" names them.
namespace MwRefusal {
inline constexpr char FrameBudget[] = "frame_budget";
inline constexpr char SlowSender[] = "slow_sender";
inline constexpr char SlowReader[] = "slow_reader";
inline constexpr char FirstFrameTimeout[] = "first_frame_timeout";
inline constexpr char IdleTimeout[] = "idle_timeout";
inline constexpr char AddressLimit[] = "address_limit";
inline constexpr char UnauthenticatedLimit[] = "unauthenticated_limit";
inline constexpr char OutputBudget[] = "output_budget";
inline constexpr char DescriptorLimit[] = "descriptor_limit";
inline constexpr char MalformedFrame[] = "malformed_frame";
inline constexpr char LoginFailed[] = "login_failed";
inline constexpr char LoginDelayed[] = "login_delayed";
inline constexpr char TaskBusy[] = "task_busy";
} // namespace MwRefusal

class TNodeIntake {
public:
    // maxConnections: what the descriptors allow, with some kept for the node's own files and sockets.
    explicit TNodeIntake(const TServerLimits& limits, qint64 maxConnections = std::numeric_limits<int>::max())
        : m_limits(limits), m_maxConnections(maxConnections) {}

    const TServerLimits& Limits() const { return m_limits; }

    // Takes a new connection from address in, as not yet authenticated; else the kind of the refusal
    // (counted): the node holds all the connections its descriptors allow, or that address or the
    // unauthenticated connections (in all or of that address) are at their limit.
    const char* Admit(const QByteArray& address);
    void Authenticated(const QByteArray& address);
    void Leave(const QByteArray& address, bool authenticated);

    // Changes the bytes one connection holds for an unfinished frame by delta; false, with nothing
    // changed, when the node's budget would be exceeded.
    bool HoldFrameBytes(qint64 delta);
    // The same for output a peer at address has not read yet: the node's budget, and one per address.
    bool HoldOutputBytes(const QByteArray& address, qint64 delta);
    qint64 HeldOutputBytes() const { return m_heldOutputBytes; }
    int Connections() const { return m_connections; }

    void Refuse(const char* kind) { ++m_refusals[kind]; }
    const std::map<std::string, qint64>& Refusals() const { return m_refusals; }
    qint64 HeldFrameBytes() const { return m_heldFrameBytes; }
    int Unauthenticated() const { return m_unauthenticated; }

private:
    struct TFromAddress {
        int Connections = 0;
        int Unauthenticated = 0;
        qint64 Unread = 0; // output its connections have not read
    };
    // The key an address counts under: itself, or for IPv6 its /64, which one host commonly has whole.
    static QByteArray Group(const QByteArray& address);

    TServerLimits m_limits;
    qint64 m_maxConnections;
    qint64 m_heldFrameBytes = 0;
    qint64 m_heldOutputBytes = 0;
    int m_connections = 0;
    int m_unauthenticated = 0;
    std::map<QByteArray, TFromAddress> m_byAddress;
    std::map<std::string, qint64> m_refusals;
};
