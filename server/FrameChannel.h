// One accepted TCP connection that speaks wire frames: cuts the frames it
// receives into parcels, writes parcels as frames, and closes the connection
// (and nothing else) on a malformed or oversized frame. It keeps the node's
// guards: the shared budget of bytes held for unfinished frames, a minimum
// rate for a frame in progress, a time for the first request that
// authenticates it, an idle time, and bounds on what the peer has not read
// yet: past a little the peer's requests are not read until it reads, past
// more (or past the node's budget for all) the connection closes.
#pragma once

#include "MwParcel.h"
#include "NodeIntake.h"
#include "WireFrame.h"

#include <QObject>
#include <QTcpSocket>
#include <QTimer>
#include <functional>
#include <memory>

class TFrameChannel : public QObject {
public:
    using ParcelHandler = std::function<void(TFrameChannel* channel, std::unique_ptr<TMwParcel> parcel)>;

    enum class TRole {
        Exchange, // a task or addressing connection: idle once nothing goes on
        Session,  // a session: it has no idle time
    };

    // The intake must have admitted the socket's peer; the channel leaves it when it is destroyed. The
    // node calls Trust() at the connection's first request that authenticated.
    // address: the peer's, as accepted (the intake counted the connection under it).
    TFrameChannel(QTcpSocket* socket, QByteArray address, QByteArray transferKey, TNodeIntake& intake, TRole role,
                  QObject* parent);
    ~TFrameChannel() override;

    void Send(const TMwParcel& parcel);
    // Whether the bytes were queued for the peer: not on a closed connection, nor past an output bound.
    bool SendWire(const QByteArray& wire);
    void Close();
    void Trust();
    // A request of this connection's runs: it is answered before the next is read, and the connection
    // does not go idle meanwhile.
    void BeginRequest();
    void EndRequest();
    QTcpSocket* Socket() const { return m_socket; }
    QByteArray Peer() const;
    const QByteArray& Address() const { return m_address; } // the peer's, without its port

    ParcelHandler OnParcel;
    std::function<void(TFrameChannel* channel)> OnClosed;

private:
    void ReadFrames();
    // Hands on the whole frames buffered while no request runs; false once the connection is closed.
    bool TakeFrames();
    void Refuse(const char* kind, const char* why);
    void CheckProgress();
    void StartIdleTime();
    // The peer leaves too much unread: its requests wait (in the system's buffers) until it reads.
    bool Paused() const;
    void Written(qint64 bytes);

    QTcpSocket* m_socket;
    QByteArray m_transferKey;
    QByteArray m_address; // kept: the socket no longer knows it once closed
    TNodeIntake& m_intake;
    TRole m_role;
    bool m_trusted = false;
    qint64 m_unsent = 0;    // what the socket holds for the peer, as counted in the intake
    bool m_closing = false; // refused while sending; closes on the next turn of the loop
    int m_outstanding = 0;  // requests taken and not yet answered
    TFrameAssembler m_frames{kTaskFrameLimits};
    qint64 m_held = 0;         // what m_frames holds of an unfinished frame, as counted in the intake
    qint64 m_received = 0;     // bytes received in all
    qint64 m_progressMark = 0; // m_received when the rate was checked last
    QTimer m_deadline;         // the first frame's, then the idle time
    QTimer m_progress;         // runs while a frame is unfinished
};
