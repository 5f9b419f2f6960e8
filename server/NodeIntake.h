// What the connections of one node share of its guards: the limits, the
// budget of bytes held for frames still arriving, the connections per source
// address and those not yet authenticated, and a count of every refusal by
// kind. Lives on the node's thread and is used only there.
#pragma once

#include "ServerConfig.h"

#include <QByteArray>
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
inline constexpr char MalformedFrame[] = "malformed_frame";
inline constexpr char LoginFailed[] = "login_failed";
inline constexpr char LoginDelayed[] = "login_delayed";
inline constexpr char TaskBusy[] = "task_busy";
} // namespace MwRefusal

class TNodeIntake {
public:
    explicit TNodeIntake(const TServerLimits& limits) : m_limits(limits) {}

    const TServerLimits& Limits() const { return m_limits; }

    // Takes a new connection from address in, as not yet authenticated; false (counted) when that
    // address or the unauthenticated connections are at their limit.
    bool Admit(const QByteArray& address);
    void Authenticated() { --m_unauthenticated; }
    void Leave(const QByteArray& address, bool authenticated);

    // Changes the bytes one connection holds for an unfinished frame by delta; false, with nothing
    // changed, when the node's budget would be exceeded.
    bool HoldFrameBytes(qint64 delta);

    void Refuse(const char* kind) { ++m_refusals[kind]; }
    const std::map<std::string, qint64>& Refusals() const { return m_refusals; }
    qint64 HeldFrameBytes() const { return m_heldFrameBytes; }
    int Unauthenticated() const { return m_unauthenticated; }

private:
    TServerLimits m_limits;
    qint64 m_heldFrameBytes = 0;
    int m_unauthenticated = 0;
    std::map<QByteArray, int> m_connectionsByAddress;
    std::map<std::string, qint64> m_refusals;
};
