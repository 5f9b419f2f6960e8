// A loopback port whose connects stay pending: its listener's queue is full and
// nobody accepts, so the stack drops further SYNs and a connect to it waits
// until it is called off. For tests of what happens while a socket opens.
#pragma once

#include <vector>

class PendingConnectPort {
public:
    PendingConnectPort();
    ~PendingConnectPort();
    PendingConnectPort(const PendingConnectPort&) = delete;
    PendingConnectPort& operator=(const PendingConnectPort&) = delete;

    int Port() const { return m_port; }

private:
    int m_listener = -1;
    int m_port = 0;
    std::vector<int> m_fillers; // the connects that fill the queue
};
