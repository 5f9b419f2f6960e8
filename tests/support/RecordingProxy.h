// A TCP relay on loopback that records the bytes passing each way, in the order
// they arrive over all of its connections: the wire bytes of a session, to be
// compared with an earlier recording of the same session.
#pragma once

#include <QByteArray>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

class RecordingProxy {
public:
    explicit RecordingProxy(int targetPort);
    ~RecordingProxy();
    RecordingProxy(const RecordingProxy&) = delete;
    RecordingProxy& operator=(const RecordingProxy&) = delete;

    int Port() const { return m_port; }
    QByteArray ClientBytes() const; // client to server
    QByteArray ServerBytes() const; // server to client

private:
    void Relay(int client, int server);

    int m_targetPort;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    mutable std::mutex m_mutex;
    QByteArray m_clientBytes, m_serverBytes;
    std::vector<int> m_sockets;
    std::vector<std::thread> m_relays;
    std::thread m_acceptor;
};
