/*
 * Turns bytes from a peer into text that can be shown on one line. PeerText copies printable ASCII
 * and well-formed UTF-8, and writes control bytes, stray bytes and the characters Hidden names as
 * visible escapes. The limit counts input bytes, so the result may be longer than it.
 */
#include "PeerText.h"

namespace {

QByteArray EscapedByte(unsigned char byte) {
    return "\\x" + QByteArray::number(byte, 16).rightJustified(2, '0');
}

// The characters that a terminal or a log viewer acts on instead of showing.
bool Hidden(char32_t code) {
    // These are the C1 controls, the line and paragraph separators, and the marks that change the
    // direction of text.
    return (code >= 0x80 && code <= 0x9f) || code == 0x061c || code == 0x200e || code == 0x200f ||
           (code >= 0x2028 && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069);
}

// The length of the well-formed UTF-8 sequence at the start of bytes (two to four bytes) and its
// character; 0 when there is none.
int Sequence(QByteArrayView bytes, char32_t& code) {
    const auto lead = static_cast<unsigned char>(bytes[0]);
    const int length = lead >= 0xf8 ? 0 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0;
    if (length == 0 || bytes.size() < length)
        return 0;
    // The mask keeps the lead byte's payload: 0x1f for two bytes, 0x0f for three, 0x07 for four.
    // So c3 a9 gives 3, then 3 << 6 | 0x29 = 0xe9.
    code = lead & (0x7f >> length);
    for (int i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(bytes[i]);
        if ((next & 0xc0) != 0x80)
            return 0;
        code = (code << 6) | (next & 0x3f);
    }
    // The least character each length may carry, indexed by length. It rejects overlong forms: c0
    // af decodes to 0x2f, below 0x80.
    constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kLeast[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
        return 0;
    return length;
}

} // namespace

QByteArray PeerText(const QByteArray& text, qsizetype longest) {
    // The cut may split a character; its leftover bytes then come out as \x escapes.
    const QByteArrayView kept = QByteArrayView(text).first(std::min(text.size(), longest));
    QByteArray printable;
    for (qsizetype at = 0; at < kept.size();) {
        const auto byte = static_cast<unsigned char>(kept[at]);
        if (byte < 0x80) {
            // The backslash is escaped too, so a peer's own "\x0a" cannot pass for an escape made
            // here.
            printable += byte < 0x20 || byte == 0x7f || byte == '\\' ? EscapedByte(byte) : QByteArray(1, char(byte));
            ++at;
            continue;
        }
        char32_t code = 0;
        const int length = Sequence(kept.sliced(at), code);
        if (length == 0) {
            printable += EscapedByte(byte);
            ++at;
        } else {
            printable += Hidden(code) ? "\\u{" + QByteArray::number(uint(code), 16).rightJustified(4, '0') + "}"
                                      : kept.sliced(at, length).toByteArray();
            at += length;
        }
    }
    return text.size() > longest ? printable + "..." : printable;
}
