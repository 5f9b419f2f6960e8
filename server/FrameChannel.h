// One accepted TCP connection that speaks wire frames: cuts the frames it
// receives into parcels, writes parcels as frames, and closes the connection
// (and nothing else) on a malformed or oversized frame.
#pragma once

#include "MwParcel.h"
#include "WireFrame.h"

#include <QObject>
#include <QTcpSocket>
#include <functional>
#include <memory>

class TFrameChannel : public QObject {
public:
    using ParcelHandler = std::function<void(TFrameChannel* channel, TMwParcel& parcel)>;

    TFrameChannel(QTcpSocket* socket, QByteArray transferKey, QObject* parent);

    void Send(const TMwParcel& parcel);
    void Close();
    QTcpSocket* Socket() const { return m_socket; }
    QByteArray Peer() const;

    ParcelHandler OnParcel;
    std::function<void(TFrameChannel* channel)> OnClosed;

private:
    void ReadFrames();

    QTcpSocket* m_socket;
    QByteArray m_transferKey;
    TFrameAssembler m_frames{kTaskFrameLimits};
};
