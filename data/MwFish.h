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
    // count blocks in a row (ECB), two at a time so that their rounds overlap in the processor.
    void EncryptBlocks(uint8_t* blocks, qsizetype count) const;
    void DecryptBlocks(uint8_t* blocks, qsizetype count) const;
    void Encrypt(uint32_t& left, uint32_t& right) const;

private:
    template <bool Forward> void Blocks(uint8_t* blocks, qsizetype count) const;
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
    friend class TMwFishStream;
    void RequireKey() const;
    // The end of a text: plain is padded and enciphered in place, its text appended to text.
    void EncipherLast(QByteArray& plain, QByteArray& text) const;
    // The end of a cipher text: deciphered and unpadded, appended to plain. whole: the text is all
    // there is (so it must hold one block at least).
    void DecipherLast(QByteArrayView text, bool whole, QByteArray& plain) const;

    TBlowCore m_core;
    bool m_keySet = false;
};

// Enciphers or deciphers a stream a piece at a time: the output, joined, is what EncryptString or
// DecryptString gives for the whole input, while a tool keeps little in memory and its data in the
// processor's cache. Deciphering, blanks and line breaks around the text are no part of it; blanks
// inside it are refused as the whole-string routine refuses them.
class TMwFishStream {
public:
    enum class TDirection { Encrypt, Decrypt };
    // fish must have its key and outlive the stream.
    TMwFishStream(const TMwFish& fish, TDirection direction);

    // Takes the next piece, of any size; answers the output that is final so far (valid until the
    // next call). Raises what the whole-string routines raise for the same input.
    QByteArrayView Feed(QByteArrayView piece);
    // The input has ended: answers the rest of the output.
    QByteArrayView Finish();

private:
    const TMwFish& m_fish;
    TDirection m_direction;
    QByteArray m_pending; // input that waits for a whole group of blocks (or, deciphering, for the end)
    QByteArray m_output;
    bool m_started = false; // some input went out already
};

QByteArray EncodeBase64(QByteArrayView bytes);
QByteArray DecodeBase64(QByteArrayView text);

// Descrambles the hex-pair text of "ConnectionVerifyId" with key (the decimal
// connection id); the server side uses EncodeVerifyText to produce it.
QByteArray DecodeVerifyText(QByteArrayView text, QByteArrayView key);
// The inverse: firstPair seeds the chain. Plain bytes of value 0 cannot be
// represented unless the chain happens to allow it; EConvertError then.
QByteArray EncodeVerifyText(QByteArrayView plain, QByteArrayView key, uint8_t firstPair);
