/*
 * Asks the system resolver for IPv4 addresses alone and turns the first one into dotted text; the
 * local address is found by resolving this machine's own name.
 */
#include "HostNames.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

bool ResolveHostIPv4(const QByteArray& hostName, QByteArray& address) {
    if (hostName.isEmpty() || hostName.size() > 255)
        return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(hostName.constData(), nullptr, &hints, &result) != 0 || !result)
        return false;
    char text[INET_ADDRSTRLEN] = {};
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
    const bool ok = inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text) != nullptr;
    freeaddrinfo(result);
    if (ok)
        address = text;
    return ok;
}

QByteArray GetLocalIPv4Text() {
    char name[64] = {};
    QByteArray address;
    // The last byte is withheld from gethostname and stays zero, so the name is terminated even
    // when it fills the rest.
    if (gethostname(name, sizeof name - 1) == 0 && ResolveHostIPv4(name, address))
        return address + ' ';
    return "0.0.0.0";
}
