// Small system and network routines shared by the layers above: a wait that
// keeps the calling thread's events flowing, and IPv4 address texts.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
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

// This machine's first IPv4 address followed by one blank, or "0.0.0.0" when its name does not resolve.
QByteArray GetLocalIPv4Text();

// The temporary folder with its trailing separator; empty on failure.
QString GetTempDir();

// The computer's name; empty on failure.
QString GetLocalComputerName();

// The text of the calling thread's last system error, with the line break that ends it.
QString SystemErrorText();

// One line describing a system release in the shape of the Windows version text:
// "NAME MAJOR.MINOR (Build N: EXTRA)", "NAME MAJOR.MINOR (Build N)" or "NAME MAJOR.MINOR".
// platformId: 0 Win32s, 1 Windows 9x, 2 Windows NT, anything else another system named by otherName.
QString FormatOsVersionText(int platformId, int major, int minor, int build, const QString& servicePack,
                            const QString& otherName = "Windows");

// The running system described in that shape: the distribution's name from os-release and the
// kernel release from uname, e.g. "Debian GNU/Linux 12 (bookworm) 6.1 (Build 0: x86_64)".
QString GetOsVersionText();
