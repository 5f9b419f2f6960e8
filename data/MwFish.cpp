#include "MwFish.h"

#include "HexDigits.h"
#include "MwDefaults.h"

#include <cstring>

namespace {

#include "BlowfishTables.inc"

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

void TBlowCore::SetKey(QByteArrayView key) {
    std::memcpy(m_p, kInitialP, sizeof m_p);
    std::memcpy(m_s, kInitialS, sizeof m_s);
    const auto* k = reinterpret_cast<const uint8_t*>(key.data());
    const qsizetype len = key.size();
    qsizetype j = 0;
    for (uint32_t& word : m_p) {
        uint32_t data = 0;
        for (int b = 0; b < 4; ++b) {
            data = data << 8 | k[j];
            j = (j + 1) % len;
        }
        word ^= data;
    }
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

void TBlowCore::Decrypt(uint32_t& left, uint32_t& right) const {
    uint32_t l = left, r = right;
    for (int i = 17; i > 1; i -= 2) {
        l ^= m_p[i];
        r ^= F(l);
        r ^= m_p[i - 1];
        l ^= F(r);
    }
    left = r ^ m_p[0];
    right = l ^ m_p[1];
}

void TBlowCore::EncryptBlock(uint8_t block[8]) const {
    uint32_t l = LoadBigEndian(block), r = LoadBigEndian(block + 4);
    Encrypt(l, r);
    StoreBigEndian(block, l);
    StoreBigEndian(block + 4, r);
}

void TBlowCore::DecryptBlock(uint8_t block[8]) const {
    uint32_t l = LoadBigEndian(block), r = LoadBigEndian(block + 4);
    Decrypt(l, r);
    StoreBigEndian(block, l);
    StoreBigEndian(block + 4, r);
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
    const qsizetype pad = 8 - plain.size() % 8;
    QByteArray blocks(plain.size() + pad, static_cast<char>(pad));
    std::memcpy(blocks.data(), plain.data(), static_cast<size_t>(plain.size()));
    auto* p = reinterpret_cast<uint8_t*>(blocks.data());
    for (qsizetype i = 0; i < blocks.size(); i += 8)
        m_core.EncryptBlock(p + i);
    return EncodeBase64(blocks);
}

QByteArray TMwFish::DecryptString(QByteArrayView cipher) const {
    RequireKey();
    if (cipher.isEmpty())
        return {};
    QByteArray blocks = DecodeBase64(cipher);
    if (blocks.size() < 8)
        throw EInputError("Blowfish: Input not valid - too short");
    // Our own encryption always yields whole blocks; anything else is not cipher text of ours.
    if (blocks.size() % 8 != 0)
        throw EInputError("Blowfish: Input not valid - incomplete block");
    auto* p = reinterpret_cast<uint8_t*>(blocks.data());
    for (qsizetype i = 0; i < blocks.size(); i += 8)
        m_core.DecryptBlock(p + i);
    const uint8_t last = p[blocks.size() - 1];
    blocks.chop(last >= 1 && last <= 8 ? last : 1);
    return blocks;
}

QByteArray EncodeBase64(QByteArrayView bytes) {
    const qsizetype n = bytes.size();
    QByteArray out;
    out.reserve((n + 2) / 3 * 4);
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    qsizetype i = 0;
    for (; i + 3 <= n; i += 3) {
        const uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
        out.append(kAlphabet[v >> 18]).append(kAlphabet[(v >> 12) & 63]);
        out.append(kAlphabet[(v >> 6) & 63]).append(kAlphabet[v & 63]);
    }
    // A short last group is padded with zero bits and emits only the characters that carry data.
    const qsizetype rest = n - i;
    if (rest > 0) {
        const uint32_t v = uint32_t(p[i]) << 16 | (rest == 2 ? uint32_t(p[i + 1]) << 8 : 0);
        out.append(kAlphabet[v >> 18]).append(kAlphabet[(v >> 12) & 63]);
        if (rest == 2)
            out.append(kAlphabet[(v >> 6) & 63]);
    }
    return out;
}

QByteArray DecodeBase64(QByteArrayView text) {
    static constexpr DecodeTable kTable;
    QByteArray out;
    out.reserve(text.size() * 3 / 4 + 1);
    uint32_t acc = 0;
    int count = 0;
    for (char c : text) {
        const int v = kTable.value[static_cast<unsigned char>(c)];
        if (v < 0)
            throw EConvertError("Blowfish: Error converting from Base64 - invalid character");
        acc = acc << 6 | uint32_t(v);
        if (++count == 4) {
            out.append(char(acc >> 16)).append(char(acc >> 8)).append(char(acc));
            acc = 0;
            count = 0;
        }
    }
    if (count == 2) {
        out.append(char(acc >> 4));
    } else if (count == 3) {
        out.append(char(acc >> 10)).append(char(acc >> 2));
    }
    return out;
}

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
        if (d <= prev || d > 255) {
            d = prev + p - kVerifyWrap;
            if (d < 0 || d > prev)
                throw EConvertError("Byte cannot be represented in a verify text");
        }
        const int c = d ^ static_cast<uint8_t>(key[i % key.size()]);
        appendPair(c);
        prev = c;
    }
    return out;
}
