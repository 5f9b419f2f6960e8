// Blowfish in ECB mode over short byte strings, with the cipher text carried as
// printable text (XXencoding's alphabet), and the hex-pair descrambler with
// which a server proves that it knows a connection's transfer key.
#pragma once

#include "MwException.h"

#include <QByteArray>
#include <QByteArrayView>
#include <cstdint>

class EKeyError : public Exception {
public:
    using Exception::Exception;
};

class EInputError : public Exception {
public:
    using Exception::Exception;
};

// The Blowfish state: P-array, S-boxes and the key schedule.
class TBlowCore {
public:
    TBlowCore();
    // Reloads the initial values and runs the key schedule; key is 1..56 bytes.
    void SetKey(QByteArrayView key);
    // One 64-bit block in place; halves are big-endian words.
    void EncryptBlock(uint8_t block[8]) const;
    void DecryptBlock(uint8_t block[8]) const;
    void Encrypt(uint32_t& left, uint32_t& right) const;
    void Decrypt(uint32_t& left, uint32_t& right) const;

private:
    uint32_t F(uint32_t x) const {
        return ((m_s[0][x >> 24] + m_s[1][(x >> 16) & 0xFF]) ^ m_s[2][(x >> 8) & 0xFF]) + m_s[3][x & 0xFF];
    }

    uint32_t m_p[18];
    uint32_t m_s[4][256];
};

class TMwFish {
public:
    TMwFish() = default;

    void SetKey(QByteArrayView key);
    QByteArray EncryptString(QByteArrayView plain) const;
    QByteArray DecryptString(QByteArrayView cipher) const;

private:
    void RequireKey() const;

    TBlowCore m_core;
    bool m_keySet = false;
};

QByteArray EncodeBase64(QByteArrayView bytes);
QByteArray DecodeBase64(QByteArrayView text);

// Descrambles the hex-pair text of "ConnectionVerifyId" with key (the decimal
// connection id); the server side uses EncodeVerifyText to produce it.
QByteArray DecodeVerifyText(QByteArrayView text, QByteArrayView key);
// The inverse: firstPair seeds the chain. Plain bytes of value 0 cannot be
// represented unless the chain happens to allow it; EConvertError then.
QByteArray EncodeVerifyText(QByteArrayView plain, QByteArrayView key, uint8_t firstPair);
