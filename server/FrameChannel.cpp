#include "FrameChannel.h"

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
    m_frames.Feed(m_socket->readAll());
    for (TFrameAssembler::TStep step = m_frames.Next(); step.Kind != TFrameAssembler::TStep::NeedMore;
         step = m_frames.Next()) {
        if (step.Kind == TFrameAssembler::TStep::Refused) {
            qWarning("closing %s: %s", Peer().constData(), FrameRefusalText(step.Reason));
            m_socket->abort();
            return;
        }
        TMwParcel parcel;
        if (!parcel.LoadFromBytes(step.Image) || parcel.FieldCount() == 0) {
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
