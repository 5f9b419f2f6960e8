// Text a peer chose (a user name, a database id, an error text that quotes a statement), made fit for a
// log line: control characters, backslashes and bytes that are no UTF-8 escaped as \xNN, the characters
// that move or reorder text (C1 controls, line separators, bidirectional overrides) as \u{XXXX}, and at
// most longest bytes of it, so that no peer can forge, hide or flood a line.
#pragma once

#include <QByteArray>

QByteArray PeerText(const QByteArray& text, qsizetype longest = 64);
