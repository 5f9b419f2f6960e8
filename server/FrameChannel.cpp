#include "FrameChannel.h"

#include <QHostAddress>

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

// What Qt may read ahead of us from the system; beyond it the peer waits (TCP flow control).
constexpr qint64 kReadAhead = 256 * 1024;
constexpr qint64 kReadPiece = 64 * 1024;

// A peer that vanished without a word (power cut, lost route) sends nothing more, and a session has no
// idle time: the system probes it after a minute of silence and gives up after four unanswered probes
// 15 s apart. (A peer that is alive but does not read is the output bound's business, not this.)
void ProbeForVanishedPeer(qintptr descriptor) {
    const int fd = int(descriptor);
    const int on = 1, idleSeconds = 60, intervalSeconds = 15, probes = 4;
    const bool set = setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
                     setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds) == 0 &&
                     setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds) == 0 &&
                     setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0;
    if (!set)
        qWarning("cannot probe connection %d for a vanished peer: %s", fd, strerror(errno));
}

} // namespace

TFrameChannel::TFrameChannel(QTcpSocket* socket, QByteArray address, QByteArray transferKey, TNodeIntake& intake,
                             TRole role, QObject* parent)
    : QObject(parent), m_socket(socket), m_transferKey(std::move(transferKey)), m_address(std::move(address)),
      m_intake(intake), m_role(role) {
    socket->setParent(this);
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    ProbeForVanishedPeer(socket->socketDescriptor());
    socket->setReadBufferSize(kReadAhead);
    connect(socket, &QTcpSocket::readyRead, this, [this] { ReadFrames(); });
    connect(socket, &QTcpSocket::bytesWritten, this, [this](qint64 bytes) { Written(bytes); });
    connect(socket, &QTcpSocket::disconnected, this, [this] {
        if (OnClosed)
            OnClosed(this);
        deleteLater();
    });
    m_deadline.setSingleShot(true);
    m_deadline.setTimerType(Qt::CoarseTimer);
    connect(&m_deadline, &QTimer::timeout, this, [this] {
        if (m_trusted)
            Refuse(MwRefusal::IdleTimeout, "idle");
        else
            Refuse(MwRefusal::FirstFrameTimeout, "no request that authenticated in time");
    });
    m_deadline.start(std::chrono::seconds(intake.Limits().FirstFrameSeconds));
    m_progress.setSingleShot(true);
    m_progress.setTimerType(Qt::CoarseTimer);
    connect(&m_progress, &QTimer::timeout, this, [this] { CheckProgress(); });
}

TFrameChannel::~TFrameChannel() {
    m_intake.HoldFrameBytes(-m_held);
    m_intake.HoldOutputBytes(m_address, -m_unsent);
    m_intake.Leave(m_address, m_trusted);
}

QByteArray TFrameChannel::Peer() const {
    return m_address + ":" + QByteArray::number(m_socket->peerPort());
}

void TFrameChannel::Trust() {
    if (std::exchange(m_trusted, true))
        return;
    m_intake.Authenticated(m_address);
    m_deadline.stop();
    StartIdleTime();
}

void TFrameChannel::StartIdleTime() {
    // A session has no idle time: a live client sends heartbeats or connection-info requests, and the
    // system's probes find one that vanished. Only task and addressing connections go idle, and not while
    // a request of theirs runs.
    if (m_trusted && m_role == TRole::Exchange && m_outstanding == 0)
        m_deadline.start(std::chrono::seconds(m_intake.Limits().IdleSeconds));
}

void TFrameChannel::Send(const TMwParcel& parcel) {
    QByteArray wire;
    if (parcel.ToWireBytes(wire))
        SendWire(wire);
}

bool TFrameChannel::SendWire(const QByteArray& wire) {
    if (m_socket->state() != QAbstractSocket::ConnectedState || m_closing)
        return false;
    const char* refusal = nullptr;
    if (m_unsent + wire.size() > m_intake.Limits().OutputBytesPerConnection)
        refusal = MwRefusal::SlowReader;
    else if (!m_intake.HoldOutputBytes(m_address, wire.size()))
        refusal = MwRefusal::OutputBudget;
    if (refusal) {
        // Senders walk over the sessions: the connection closes once they are done, not under them.
        m_closing = true;
        m_intake.Refuse(refusal);
        qWarning("closing %s: it does not read what it is sent", Peer().constData());
        QMetaObject::invokeMethod(m_socket, &QTcpSocket::abort, Qt::QueuedConnection);
        return false;
    }
    m_unsent += wire.size();
    m_socket->write(wire);
    StartIdleTime();
    return true;
}

void TFrameChannel::Written(qint64 bytes) {
    const bool wasPaused = Paused();
    bytes = std::min(bytes, m_unsent);
    m_unsent -= bytes;
    m_intake.HoldOutputBytes(m_address, -bytes);
    // The peer read: what it sent meanwhile may be taken again.
    if (wasPaused && !Paused())
        ReadFrames();
}

bool TFrameChannel::Paused() const {
    return m_unsent > m_intake.Limits().ReadPauseBytes;
}

void TFrameChannel::Close() {
    m_socket->abort();
}

void TFrameChannel::Refuse(const char* kind, const char* why) {
    m_intake.Refuse(kind);
    qWarning("closing %s: %s", Peer().constData(), why);
    m_socket->abort();
}

void TFrameChannel::CheckProgress() {
    if (m_frames.Buffered() == 0 || m_outstanding > 0 || Paused())
        return; // nothing unfinished, or the node itself does not read (a request runs, or answers wait unread)
    const qint64 expected = m_intake.Limits().MinFrameBytesPerSecond * m_intake.Limits().FrameRateSeconds;
    if (m_received - m_progressMark < expected)
        return Refuse(MwRefusal::SlowSender, "its frame arrives too slowly");
    m_progressMark = m_received;
    m_progress.start(std::chrono::seconds(m_intake.Limits().FrameRateSeconds));
}

void TFrameChannel::BeginRequest() {
    ++m_outstanding;
    m_deadline.stop(); // a connection waiting for its answer is not idle
}

void TFrameChannel::EndRequest() {
    if (--m_outstanding > 0)
        return;
    StartIdleTime();
    // What the peer sent meanwhile waited; its turn comes on the next pass of the loop.
    QMetaObject::invokeMethod(
        this, [this] { ReadFrames(); }, Qt::QueuedConnection);
}

bool TFrameChannel::TakeFrames() {
    while (m_outstanding == 0 && !Paused()) {
        const TFrameAssembler::TStep step = m_frames.Next();
        if (step.Kind == TFrameAssembler::TStep::NeedMore)
            return true;
        if (step.Kind == TFrameAssembler::TStep::Refused) {
            Refuse(MwRefusal::MalformedFrame, FrameRefusalText(step.Reason));
            return false;
        }
        auto parcel = std::make_unique<TMwParcel>();
        if (!parcel->LoadFromBytes(step.Image) || parcel->FieldCount() == 0) {
            Refuse(MwRefusal::MalformedFrame, "frame is not a parcel");
            return false;
        }
        parcel->SetCipherKey(m_transferKey);
        StartIdleTime();
        if (OnParcel)
            OnParcel(this, std::move(parcel));
        if (m_socket->state() != QAbstractSocket::ConnectedState)
            return false;
    }
    return true;
}

void TFrameChannel::ReadFrames() {
    for (;;) {
        if (!TakeFrames())
            return;
        const qint64 held = m_frames.Buffered();
        if (!m_intake.HoldFrameBytes(held - m_held))
            return Refuse(MwRefusal::FrameBudget, "the node holds too much of unfinished frames");
        m_held = held;
        if (held > 0 && m_outstanding == 0 && !m_progress.isActive()) {
            m_progressMark = m_received;
            m_progress.start(std::chrono::seconds(m_intake.Limits().FrameRateSeconds));
        }
        // While a request waits for its answer, or the peer leaves its answers unread, its bytes stay with
        // the system (TCP flow control).
        if (m_outstanding > 0 || Paused() || m_socket->bytesAvailable() <= 0 ||
            m_socket->state() != QAbstractSocket::ConnectedState)
            return;
        const qint64 want = std::min(m_socket->bytesAvailable(), kReadPiece);
        const qint64 got = m_socket->read(m_frames.Reserve(want), want);
        m_frames.Commit(std::max<qint64>(got, 0));
        if (got <= 0)
            return;
        m_received += got;
    }
}
