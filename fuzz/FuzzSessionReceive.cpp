// Bytes from a node on the message port, taken by the session's receive
// thread from a socket and queued on the session channel's response ring as
// a session does; then each parcel is read as the dispatcher reads it: node
// and load lists, node pushes, the welcome's proof of the transfer key.
//
// The first byte of an input says how often the rest is sent (1 + 3 * byte
// times), so that the ring can fill up.
#include "MwDefaults.h"
#include "MwException.h"
#include "MwFish.h"
#include "MwProtocol.h"
#include "NodeTable.h"
#include "SessionChannel.h"
#include "UserResponse.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

const QByteArray kKey(kDefaultTransferKey.data(), qsizetype(kDefaultTransferKey.size()));
constexpr uint64_t kSession = 7;

void DropMessage(QtMsgType, const QMessageLogContext&, const QString&) {}

// The session socket, connected already on one end of a socket pair. Its stream is handed over as
// the channel hands it to its threads, so that what they find goes through the socket's own error
// sequence.
class TConnectedSocket : public TMwCustomWinSocket {
public:
    explicit TConnectedSocket(int fd) {
        TLock lock(m_lock);
        m_stream = std::make_shared<TSocketStream>(fd);
        m_connected = true;
        m_generation = 1;
    }
};

// What the dispatcher reads of a parcel, by its route.
void ReadAsDispatcher(const TMwParcel& parcel, TNodeTable& nodes) {
    const int32_t responseId = parcel.GetInteger(MwField::ResponseId);
    switch (RouteOf(responseId)) {
    case TResponseRoute::Welcome:
        if (parcel.FieldExists(MwField::ConnectionVerifyId)) {
            try {
                (void)DecodeVerifyText(parcel.GetRawString(MwField::ConnectionVerifyId),
                                       QByteArray::number(qint64(parcel.GetInt64(MwField::ConnectionId))));
            } catch (const EConvertError&) {
            }
        }
        (void)parcel.GetRawString(MwField::CompressMode);
        [[fallthrough]];
    case TResponseRoute::LoginAnswer:
    case TResponseRoute::HeartbeatAnswer:
        (void)parcel.GetCipherString(MwField::UserName);
        (void)parcel.GetCipherString(MwField::FailReason);
        nodes.MergeNodeList(parcel.GetRawString(MwField::NodeList), parcel.GetRawString(MwField::PortList));
        break;
    case TResponseRoute::LoadAnswer: {
        qsizetype unread = 0;
        const std::vector<TLoadNodeRecord> table = ReadLoadList(parcel.GetRawString(MwField::BalanceNodeList), &unread);
        if (qsizetype(table.size()) > kMaxListLines || unread < 0)
            std::abort();
        break;
    }
    case TResponseRoute::NodePush:
        nodes.ApplyNodePush(responseId, parcel);
        break;
    case TResponseRoute::FromUser:
        (void)parcel.GetCipherString(MwField::FromUserId);
        break;
    case TResponseRoute::FromPlugin:
        (void)parcel.GetCipherString(MwField::FromPluginId);
        break;
    default:
        break;
    }
    if (nodes.Snapshot().size() > TNodeTable::kMaxNodes)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (qInstallMessageHandler(DropMessage), true);
    (void)quiet;
    if (size < 1)
        return 0;
    const int copies = 1 + 3 * data[0];
    const QByteArrayView stream(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));

    int queued = 0;
    TSessionChannel channel({{}, {}, [&queued] { ++queued; }, [] { return kKey; }});
    int delivered = 0, refused = 0;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        std::abort();
    auto socket = std::make_shared<TConnectedSocket>(ends[0]);
    TMwCustomWinSocket::TOwnedStream owned = socket->HandOver();
    auto stop = std::make_shared<TAbortSignal>();
    {
        // Delivered as TSessionChannel::StartThreads has its receive thread deliver.
        TReceiveResponseThread receiver(
            owned, [] { return kKey; },
            [&](std::unique_ptr<TMwParcel> parcel) {
                ++delivered;
                if (!parcel || parcel->FieldCount() == 0 || parcel->CipherKey() != kKey)
                    std::abort();
                refused += !channel.EnqueueResponse(std::move(parcel), kSession);
            },
            stop);
        for (int copy = 0; copy < copies; ++copy) {
            for (qsizetype sent = 0; sent < stream.size();) {
                const ssize_t put = ::send(ends[1], stream.data() + sent, size_t(stream.size() - sent), MSG_NOSIGNAL);
                if (put < 0 && errno != EINTR)
                    std::abort();
                sent += std::max<ssize_t>(put, 0);
            }
        }
        ::shutdown(ends[1], SHUT_WR);
        // The receive thread closes the socket once it has read the end of the stream.
        while (socket->Connected())
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        stop->Raise();
    }
    ::close(ends[1]);

    if (queued + refused != delivered || queued > TSessionChannel::kResponseSlots)
        std::abort();
    TNodeTable nodes;
    int taken = 0;
    while (std::optional<TSessionParcel> response = channel.DequeueResponse()) {
        if (response->Session != kSession)
            std::abort();
        ReadAsDispatcher(*response->Parcel, nodes);
        ++taken;
    }
    if (taken != queued)
        std::abort();
    return 0;
}
