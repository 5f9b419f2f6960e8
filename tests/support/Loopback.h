// The IPv4 loopback address with a port, for the tests' own socket code.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>

inline sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(port));
    return address;
}
