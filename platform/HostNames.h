// Host name lookups for IPv4: a name's first address, and this machine's own.
#pragma once

#include <QByteArray>

// The first IPv4 address of a host name as dotted text; False (address unchanged) when there is none.
bool ResolveHostIPv4(const QByteArray& hostName, QByteArray& address);

// This machine's first IPv4 address followed by one blank, or "0.0.0.0" when its name does not resolve.
QByteArray GetLocalIPv4Text();
