// Texts about the machine and the system the program runs on.
#pragma once

#include <QString>

// The temporary folder with its trailing separator; empty on failure.
QString GetTempDir();

// The computer's name; empty on failure.
QString GetLocalComputerName();

// The text of the calling thread's last system error, with the line break that ends it.
QString SystemErrorText();

// The running system in the shape FormatOsVersionText gives: the distribution's name from
// os-release and the kernel release from uname, e.g. "Debian GNU/Linux 12 (bookworm) 6.1 (Build 0: x86_64)".
QString GetOsVersionText();
