/*
 * Enciphers byte strings with Blowfish into a Base64 text of its own alphabet and back, at once or
 * piece by piece, and codes a separate hex verify text. TBlowCore holds the key-dependent tables
 * and works on 8-byte blocks in place; TMwFish adds the key check, the padding and the text form.
 * TMwFishStream passes on whole groups as they come and leaves the last one to EncipherLast or
 * DecipherLast, so that both ways give the same text. A key must be set before a stream is made or
 * a string converted. The verify text functions do not use the cipher.
 */
#include "MwFish.h"

#include "HexDigits.h"
#include "MwDefaults.h"

#include <algorithm>
#include <cstring>

namespace {

#include "BlowfishTables.inc"

// A character's position is its 6-bit value, so '+' is 0 and 'z' is 63. The order differs from
// standard Base64 and there is no '=' padding, so the two texts are not interchangeable.
constexpr char kAlphabet[] = "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Character -> 6-bit value, -1 outside the alphabet.
struct DecodeTable {
    int8_t value[256];
    constexpr DecodeTable() : value{} {
        for (int i = 0; i < 256; ++i)
            value[i] = -1;
        for (int i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    }
};

// Appends to what text already holds. Eight bytes give 11 characters: two groups of four, then
// three for the last two bytes.
void AppendBase64(QByteArray& text, QByteArrayView bytes) {
    const qsizetype n = bytes.size();
    const qsizetype start = text.size();
    // A short last group is padded with zero bits and emits only the characters that carry data.
    text.resize(start + n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1));
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    char* o = text.data() + start;
    qsizetype i = 0;
    for (; i + 3 <= n; i += 3, o += 4) {
        const uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
        o[0] = kAlphabet[v >> 18];
        o[1] = kAlphabet[(v >> 12) & 63];
        o[2] = kAlphabet[(v >> 6) & 63];
        o[3] = kAlphabet[v & 63];
    }
    if (n - i > 0) {
        const bool two = n - i == 2;
        const uint32_t v = uint32_t(p[i]) << 16 | (two ? uint32_t(p[i + 1]) << 8 : 0);
        o[0] = kAlphabet[v >> 18];
        o[1] = kAlphabet[(v >> 12) & 63];
        if (two)
            o[2] = kAlphabet[(v >> 6) & 63];
    }
}

// Appends the decoded bytes; on an invalid character it cuts bytes back to its former length
// before it throws. Blanks and '=' count as invalid.
void AppendDecodedBase64(QByteArray& bytes, QByteArrayView text) {
    static constexpr DecodeTable kTable;
    const qsizetype start = bytes.size();
    bytes.resize(start + text.size() * 3 / 4 + 1);
    char* o = bytes.data() + start;
    uint32_t acc = 0;
    int count = 0;
    for (char c : text) {
        const int v = kTable.value[static_cast<unsigned char>(c)];
        if (v < 0) {
            bytes.truncate(start);
            throw EConvertError("Blowfish: Error converting from Base64 - invalid character");
        }
        acc = acc << 6 | uint32_t(v);
        if (++count == 4) {
            o[0] = char(acc >> 16);
            o[1] = char(acc >> 8);
            o[2] = char(acc);
            o += 3;
            acc = 0;
            count = 0;
        }
    }
    // Two characters left hold 12 bits, of which the upper 8 are data; three hold 18 bits, of
    // which 16 are. One alone has too few bits for a byte and adds nothing.
    if (count == 2) {
        *o++ = char(acc >> 4);
    } else if (count == 3) {
        *o++ = char(acc >> 10);
        *o++ = char(acc >> 2);
    }
    bytes.truncate(o - bytes.data());
}

uint32_t LoadBigEndian(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void StoreBigEndian(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// The pair at index i (0-based byte offset) as a byte; a missing or non-hex pair does not convert.
uint8_t HexPairAt(QByteArrayView text, qsizetype i) {
    if (i + 2 > text.size())
        throw EConvertError("'" + std::string(text.sliced(i).data(), text.size() - i) + "' is not a valid hex pair");
    int hi = HexDigitValue(text[i]);
    int lo = HexDigitValue(text[i + 1]);
    if (hi < 0 || lo < 0)
        throw EConvertError("'" + std::string(text.sliced(i, 2).data(), 2) + "' is not a valid hex pair");
    return static_cast<uint8_t>(hi << 4 | lo);
}

QByteArrayView VerifyKey(QByteArrayView key) {
    return key.isEmpty() ? QByteArrayView(kVerifyDefaultKey.data(), qsizetype(kVerifyDefaultKey.size())) : key;
}

} // namespace

TBlowCore::TBlowCore() {
    std::memcpy(m_p, kInitialP, sizeof m_p);
    std::memcpy(m_s, kInitialS, sizeof m_s);
}

// Needs at least one key byte, since len is a divisor; TMwFish::SetKey checks that. Starting again
// from the initial tables keeps a former key out of the new schedule.
void TBlowCore::SetKey(QByteArrayView key) {
    std::memcpy(m_p, kInitialP, sizeof m_p);
    std::memcpy(m_s, kInitialS, sizeof m_s);
    const auto* k = reinterpret_cast<const uint8_t*>(key.data());
    const qsizetype len = key.size();
    qsizetype j = 0;
    for (uint32_t& word : m_p) {
        uint32_t data = 0;
        for (int b = 0; b < 4; ++b) {
            // The key bytes repeat in a circle: with a 3-byte key the first word takes bytes 0, 1,
            // 2, 0 and the second starts at byte 1.
            data = data << 8 | k[j];
            j = (j + 1) % len;
        }
        word ^= data;
    }
    // Each Encrypt run reads the entries replaced so far, and left and right carry over from m_p
    // into the boxes. The order of these loops therefore decides the schedule; changing it makes
    // existing cipher text unreadable.
    uint32_t left = 0, right = 0;
    for (int i = 0; i < 18; i += 2) {
        Encrypt(left, right);
        m_p[i] = left;
        m_p[i + 1] = right;
    }
    for (auto& box : m_s) {
        for (int i = 0; i < 256; i += 2) {
            Encrypt(left, right);
            box[i] = left;
            box[i + 1] = right;
        }
    }
}

void TBlowCore::Encrypt(uint32_t& left, uint32_t& right) const {
    uint32_t l = left, r = right;
    for (int i = 0; i < 16; i += 2) {
        l ^= m_p[i];
        r ^= F(l);
        r ^= m_p[i + 1];
        l ^= F(r);
    }
    left = r ^ m_p[17];
    right = l ^ m_p[16];
}

template <bool Forward> void TBlowCore::Blocks(uint8_t* blocks, qsizetype count) const {
    // Deciphering runs the rounds of enciphering with the P-array read from its far end.
    const auto p = [this](int k) { return m_p[Forward ? k : 17 - k]; };
    qsizetype i = 0;
    // Blocks do not depend on one another, so two go through the rounds side by side; an odd last
    // one is done below.
    for (; i + 2 <= count; i += 2) {
        uint8_t* a = blocks + 8 * i;
        uint8_t* b = a + 8;
        uint32_t la = LoadBigEndian(a), ra = LoadBigEndian(a + 4);
        uint32_t lb = LoadBigEndian(b), rb = LoadBigEndian(b + 4);
        for (int k = 0; k < 16; k += 2) {
            la ^= p(k);
            lb ^= p(k);
            ra ^= F(la) ^ p(k + 1);
            rb ^= F(lb) ^ p(k + 1);
            lb ^= F(rb);
            la ^= F(ra);
        }
        StoreBigEndian(a, ra ^ p(17));
        StoreBigEndian(a + 4, la ^ p(16));
        StoreBigEndian(b, rb ^ p(17));
        StoreBigEndian(b + 4, lb ^ p(16));
    }
    if (i < count) {
        uint8_t* a = blocks + 8 * i;
        uint32_t l = LoadBigEndian(a), r = LoadBigEndian(a + 4);
        for (int k = 0; k < 16; k += 2) {
            l ^= p(k);
            r ^= F(l) ^ p(k + 1);
            l ^= F(r);
        }
        StoreBigEndian(a, r ^ p(17));
        StoreBigEndian(a + 4, l ^ p(16));
    }
}

void TBlowCore::EncryptBlock(uint8_t block[8]) const {
    Blocks<true>(block, 1);
}

void TBlowCore::DecryptBlock(uint8_t block[8]) const {
    Blocks<false>(block, 1);
}

void TBlowCore::EncryptBlocks(uint8_t* blocks, qsizetype count) const {
    Blocks<true>(blocks, count);
}

void TBlowCore::DecryptBlocks(uint8_t* blocks, qsizetype count) const {
    Blocks<false>(blocks, count);
}

void TMwFish::SetKey(QByteArrayView key) {
    if (key.size() < 1 || key.size() > 56)
        throw EKeyError("Blowfish: Key must be between 1 and 56 bytes");
    m_core.SetKey(key);
    m_keySet = true;
}

void TMwFish::RequireKey() const {
    if (!m_keySet)
        throw EKeyError("Blowfish: Key not set");
}

QByteArray TMwFish::EncryptString(QByteArrayView plain) const {
    RequireKey();
    if (plain.isEmpty())
        return {};
    QByteArray blocks;
    blocks.reserve(plain.size() + 8);
    blocks.append(plain);
    QByteArray text;
    EncipherLast(blocks, text);
    return text;
}

QByteArray TMwFish::DecryptString(QByteArrayView cipher) const {
    RequireKey();
    QByteArray plain;
    if (!cipher.isEmpty())
        DecipherLast(cipher, true, plain);
    return plain;
}

// Pads with 1 to 8 bytes that each hold the pad length: 5 bytes get three more of value 3, and 8
// bytes get eight of value 8. plain is enciphered in place and holds cipher bytes afterwards.
void TMwFish::EncipherLast(QByteArray& plain, QByteArray& text) const {
    const qsizetype pad = 8 - plain.size() % 8;
    plain.append(pad, static_cast<char>(pad));
    m_core.EncryptBlocks(reinterpret_cast<uint8_t*>(plain.data()), plain.size() / 8);
    AppendBase64(text, plain);
}

// whole says that text is the entire cipher text, not the rest of a stream; then fewer than 8
// decoded bytes are refused.
void TMwFish::DecipherLast(QByteArrayView text, bool whole, QByteArray& plain) const {
    const qsizetype start = plain.size();
    AppendDecodedBase64(plain, text);
    const qsizetype size = plain.size() - start;
    if (whole && size < 8)
        throw EInputError("Blowfish: Input not valid - too short");
    // Our own encryption always yields whole blocks; anything else is not cipher text of ours.
    if (size % 8 != 0)
        throw EInputError("Blowfish: Input not valid - incomplete block");
    auto* p = reinterpret_cast<uint8_t*>(plain.data() + start);
    m_core.DecryptBlocks(p, size / 8);
    // The last plain byte tells how many bytes of padding to drop. A value outside 1 to 8 drops a
    // single byte, or none if nothing was decoded.
    const uint8_t last = size > 0 ? p[size - 1] : 0;
    plain.chop(last >= 1 && last <= 8 ? last : std::min<qsizetype>(size, 1));
}

namespace {

// Whole groups of a stream: 24 bytes are three blocks and four groups of text characters.
constexpr qsizetype kGroupBytes = 24;
constexpr qsizetype kGroupText = 32;

bool IsBlank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

} // namespace

TMwFishStream::TMwFishStream(const TMwFish& fish, TDirection direction) : m_fish(fish), m_direction(direction) {
    m_fish.RequireKey();
}

// The returned view shows m_output, which the next Feed or Finish empties, so use or copy it
// before then.
QByteArrayView TMwFishStream::Feed(QByteArrayView piece) {
    m_output.resize(0);
    if (m_direction == TDirection::Encrypt) {
        m_pending.append(piece);
        // 24 is a multiple of both 8 and 3, so the cut falls on a block and a text group at once
        // and the joined pieces equal one long encoding. Of 50 pending bytes, 48 go out as 64
        // characters and 2 stay.
        const qsizetype whole = m_pending.size() / kGroupBytes * kGroupBytes;
        m_fish.m_core.EncryptBlocks(reinterpret_cast<uint8_t*>(m_pending.data()), whole / 8);
        AppendBase64(m_output, QByteArrayView(m_pending).first(whole));
        m_pending.remove(0, whole);
        m_started = m_started || whole > 0;
        return m_output;
    }
    if (!m_started && m_pending.isEmpty()) {
        while (!piece.isEmpty() && IsBlank(piece.front()))
            piece = piece.sliced(1);
    }
    m_pending.append(piece);
    // The last group waits for the end: its last block holds the padding.
    qsizetype end = m_pending.size();
    // Trailing blanks are not counted but stay in m_pending: if more text follows them, decoding
    // refuses them.
    while (end > 0 && IsBlank(m_pending[end - 1]))
        --end;
    // At end 64, 32 characters are decoded and 32 wait; at end 63 nothing is decoded yet.
    const qsizetype whole = std::max<qsizetype>(end - kGroupText, 0) / kGroupText * kGroupText;
    if (whole > 0) {
        AppendDecodedBase64(m_output, QByteArrayView(m_pending).first(whole));
        m_fish.m_core.DecryptBlocks(reinterpret_cast<uint8_t*>(m_output.data()), m_output.size() / 8);
        m_pending.remove(0, whole);
        m_started = true;
    }
    return m_output;
}

QByteArrayView TMwFishStream::Finish() {
    m_output.resize(0);
    if (m_direction == TDirection::Encrypt) {
        // After exactly 24 bytes m_pending is empty, yet the padding block is still due; only a
        // stream without input gives empty text.
        if (m_started || !m_pending.isEmpty())
            m_fish.EncipherLast(m_pending, m_output);
    } else {
        // Leading blanks were skipped as they came; one after the text's start is refused.
        QByteArrayView text(m_pending);
        while (!text.isEmpty() && IsBlank(text.back()))
            text.chop(1);
        if (m_started || !text.isEmpty())
            m_fish.DecipherLast(text, !m_started, m_output);
    }
    m_pending.clear();
    m_started = false; // ready for the next stream
    return m_output;
}

QByteArray EncodeBase64(QByteArrayView bytes) {
    QByteArray text;
    AppendBase64(text, bytes);
    return text;
}

QByteArray DecodeBase64(QByteArrayView text) {
    QByteArray bytes;
    AppendDecodedBase64(bytes, text);
    return bytes;
}

// The first pair is only the start value. Each later pair is XORed with the key, and its distance
// from the pair before is the plain byte. A non-empty text needs at least two pairs, or HexPairAt
// throws.
QByteArray DecodeVerifyText(QByteArrayView text, QByteArrayView key) {
    if (text.isEmpty())
        return {};
    key = VerifyKey(key);
    QByteArray out;
    int prev = HexPairAt(text, 0);
    qsizetype keyIndex = 0;
    qsizetype i = 2;
    do {
        const int c = HexPairAt(text, i);
        const int d = c ^ static_cast<uint8_t>(key[keyIndex]);
        keyIndex = (keyIndex + 1) % key.size();
        out.append(static_cast<char>(prev < d ? d - prev : d + kVerifyWrap - prev));
        prev = c;
        i += 2;
    } while (i + 2 <= text.size());
    return out;
}

QByteArray EncodeVerifyText(QByteArrayView plain, QByteArrayView key, uint8_t firstPair) {
    key = VerifyKey(key);
    static constexpr char kHex[] = "0123456789ABCDEF";
    QByteArray out;
    auto appendPair = [&out](int v) { out.append(kHex[v >> 4]).append(kHex[v & 15]); };
    int prev = firstPair;
    appendPair(prev);
    for (qsizetype i = 0; i < plain.size(); ++i) {
        const int p = static_cast<uint8_t>(plain[i]);
        int d = prev + p;
        // Mirrors the decoder, which takes d as wrapped unless it is above prev. With prev 200 and
        // p 100, 300 becomes 45, and the decoder gets 45 + 255 - 200 = 100. A zero byte fits only
        // when prev is 255; otherwise d turns negative and the call throws.
        if (d <= prev || d > 255) {
            d = prev + p - kVerifyWrap;
            if (d < 0 || d > prev)
                throw EConvertError("Byte cannot be represented in a verify text");
        }
        const int c = d ^ static_cast<uint8_t>(key[i % key.size()]);
        appendPair(c);
        // The chain runs over the written pair, not over d, just as the decoder keeps c.
        prev = c;
    }
    return out;
}
