#include "Listener.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// How long a port out of descriptors rests before it accepts again.
constexpr std::chrono::milliseconds kRest{250};

constexpr int kMostRefusedAtOnce = 1024;
// How many connections one wake-up accepts; the port wakes again while more wait.
constexpr int kMostAcceptedAtOnce = 64;

// One descriptor per process held back for refusing connections when there is no other.
int g_spare = -1;

void KeepSpare() {
    if (g_spare < 0)
        g_spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

} // namespace

TListener::TListener(QObject* parent) : QObject(parent) {
    m_rest.setSingleShot(true);
    connect(&m_rest, &QTimer::timeout, this, [this] {
        if (m_notifier)
            m_notifier->setEnabled(true);
        AcceptWaiting();
    });
}

TListener::~TListener() {
    Close();
}

bool TListener::Listen(const QByteArray& address, int port, int backlog, QString* error) {
    const QHostAddress host(QString::fromUtf8(address));
    sockaddr_storage where{};
    socklen_t length = 0;
    if (host.protocol() == QAbstractSocket::IPv4Protocol) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(where);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(quint16(port));
        v4.sin_addr.s_addr = htonl(host.toIPv4Address());
        length = sizeof v4;
    } else if (host.protocol() == QAbstractSocket::IPv6Protocol) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(where);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(quint16(port));
        const Q_IPV6ADDR bytes = host.toIPv6Address();
        std::memcpy(&v6.sin6_addr, bytes.c, sizeof bytes.c);
        length = sizeof v6;
    } else {
        *error = "not an address: " + QString::fromUtf8(address);
        return false;
    }
    m_fd = ::socket(where.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (m_fd < 0 || ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&where), length) != 0 || ::listen(m_fd, backlog) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&where), &length) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        Close();
        return false;
    }
    m_port = ntohs(where.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(where).sin_port
                                              : reinterpret_cast<sockaddr_in6&>(where).sin6_port);
    KeepSpare();
    m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] { AcceptWaiting(); });
    return true;
}

void TListener::Close() {
    m_rest.stop();
    m_notifier.reset();
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

void TListener::AcceptWaiting() {
    KeepSpare(); // again, should it have failed last time
    for (int accepted = 0; m_fd >= 0 && accepted < kMostAcceptedAtOnce;) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(m_fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE) {
                const int refused = RefuseWaiting();
                if (OnOutOfDescriptors)
                    OnOutOfDescriptors(refused, !std::exchange(m_outOfDescriptors, true));
                return Rest(); // rather than wake again at once: the waiting were refused, new ones wait
            }
            if (errno == ENOBUFS || errno == ENOMEM)
                return Rest(); // the connections wait in the backlog until memory is back
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
                continue;
            return; // EAGAIN: nothing waits
        }
        ++accepted;
        m_outOfDescriptors = false;
        const QByteArray address = QHostAddress(reinterpret_cast<const sockaddr*>(&peer)).toString().toUtf8();
        auto* socket = new QTcpSocket;
        if (!socket->setSocketDescriptor(fd)) {
            ::close(fd);
            delete socket;
            continue;
        }
        if (OnConnection)
            OnConnection(socket, address);
    }
}

void TListener::Rest() {
    m_notifier->setEnabled(false);
    m_rest.start(kRest);
}

int TListener::RefuseWaiting() {
    if (g_spare < 0)
        return 0;
    ::close(g_spare);
    g_spare = -1;
    // As many as wait now, within a bound: a flood of connections does not hold the loop here.
    int refused = 0;
    for (int fd; refused < kMostRefusedAtOnce && (fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++refused)
        ::close(fd);
    KeepSpare();
    return refused;
}
