// Small system and network routines shared by the layers above: a wait that
// keeps the calling thread's events flowing, and IPv4 address texts.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <cstdint>
#include <functional>

// Processes the calling thread's events until strictly more than milliseconds have passed.
// It sleeps in the event loop between events instead of spinning a core.
void PumpWait(uint32_t milliseconds);

// Processes events in steps of stepMs while keepWaiting() holds and at most timeoutMs have passed;
// returns keepWaiting()'s last answer.
bool PumpWhile(const std::function<bool()>& keepWaiting, int64_t timeoutMs, uint32_t stepMs = 10);

// Dotted IPv4 text: four groups of one to three digits, each at most 255, and not 0.0.0.0.
bool IsIPv4Text(QByteArrayView text);

// The first IPv4 address of a host name as dotted text; False (address unchanged) when there is none.
bool ResolveHostIPv4(const QByteArray& hostName, QByteArray& address);
