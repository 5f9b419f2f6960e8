#include "PeerText.h"

QByteArray PeerText(const QByteArray& text, qsizetype longest) {
    QByteArray printable;
    for (const char c : text.left(longest)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '\\')
            printable += "\\x" + QByteArray::number(byte, 16).rightJustified(2, '0');
        else
            printable += c;
    }
    return text.size() > longest ? printable + "..." : printable;
}
