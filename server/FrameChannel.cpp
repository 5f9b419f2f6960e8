#include "FrameChannel.h"

#include "WireFrame.h"

#include <QHostAddress>

TFrameChannel::TFrameChannel(QTcpSocket* socket, QByteArray transferKey, QObject* parent)
    : QObject(parent), m_socket(socket), m_transferKey(std::move(transferKey)) {
    socket->setParent(this);
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connect(socket, &QTcpSocket::readyRead, this, [this] { ReadFrames(); });
    connect(socket, &QTcpSocket::disconnected, this, [this] {
        if (OnClosed)
            OnClosed(this);
        deleteLater();
    });
}

QByteArray TFrameChannel::Peer() const {
    return m_socket->peerAddress().toString().toUtf8() + ":" + QByteArray::number(m_socket->peerPort());
}

void TFrameChannel::Send(const TMwParcel& parcel) {
    QByteArray wire;
    if (parcel.ToWireBytes(wire) && m_socket->state() == QAbstractSocket::ConnectedState)
        m_socket->write(wire);
}

void TFrameChannel::Close() {
    m_socket->abort();
}

void TFrameChannel::ReadFrames() {
    m_buffer += m_socket->readAll();
    for (;;) {
        const TLengthLine line = ParseLengthLine(m_buffer, kTaskFrameLimits);
        if (line.State == TLengthLine::Invalid) {
            qWarning("closing %s: malformed or oversized frame", Peer().constData());
            m_socket->abort();
            return;
        }
        if (line.State == TLengthLine::NeedMore || m_buffer.size() < line.HeaderBytes + line.Length)
            return;
        TMwParcel parcel;
        const bool loaded = parcel.LoadFromBytes(QByteArrayView(m_buffer).sliced(line.HeaderBytes, line.Length));
        m_buffer.remove(0, qsizetype(line.HeaderBytes + line.Length));
        if (!loaded || parcel.FieldCount() == 0) {
            qWarning("closing %s: frame is not a parcel", Peer().constData());
            m_socket->abort();
            return;
        }
        parcel.SetCipherKey(m_transferKey);
        if (OnParcel)
            OnParcel(this, parcel);
        if (m_socket->state() != QAbstractSocket::ConnectedState)
            return;
    }
}
