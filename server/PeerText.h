// Text a peer chose (a user name, a database id, an error text that quotes a statement), made fit for a
// log line: control characters and backslashes escaped as \xNN, and at most longest bytes of it, so that
// no peer can forge or flood a line.
#pragma once

#include <QByteArray>

QByteArray PeerText(const QByteArray& text, qsizetype longest = 64);
