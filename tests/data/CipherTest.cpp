/*
 * Checks the cipher from the inside out. The block core is compared with published vectors and
 * with OpenSSL, the text alphabet is checked on its own, and the string cipher must then equal
 * padding, enciphering and encoding done step by step. The stream cipher has to give the string
 * cipher's results however its input is cut, and refuse what that one refuses. Both need a key set
 * beforehand. The last tests cover a separate code, a chain of hex pairs tied to a key, through
 * fixed examples and through its own encoder.
 */
#include "MwDefaults.h"
#include "MwFish.h"

#include <gtest/gtest.h>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/blowfish.h>

#include <random>

namespace {

QByteArray Hex(const char* hex) {
    return QByteArray::fromHex(hex);
}

TMwFish KeyedFish(QByteArrayView key) {
    TMwFish fish;
    fish.SetKey(key);
    return fish;
}

// Published Blowfish ECB vectors: key, plain block, cipher block.
struct BlockCase {
    const char* key;
    const char* plain;
    const char* cipher;
};

constexpr BlockCase kBlockCases[] = {
    {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
    {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
    {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
    {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
    {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
    {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
    {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
    {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
};

TEST(BlowCore, PublishedVectors) {
    for (const BlockCase& c : kBlockCases) {
        TBlowCore core;
        core.SetKey(Hex(c.key));
        QByteArray block = Hex(c.plain);
        core.EncryptBlock(reinterpret_cast<uint8_t*>(block.data()));
        EXPECT_EQ(block.toHex().toUpper(), QByteArray(c.cipher)) << "key " << c.key;
        core.DecryptBlock(reinterpret_cast<uint8_t*>(block.data()));
        EXPECT_EQ(block, Hex(c.plain)) << "key " << c.key;
    }
}

TEST(BlowCore, AgreesWithOpenSslForEveryKeyLength) {
    std::mt19937 rng(7);
    // 1 and 56 bytes are the shortest and longest keys accepted. The fixed seed repeats the same
    // keys and blocks on each run.
    for (int keyLength = 1; keyLength <= 56; ++keyLength) {
        QByteArray key(keyLength, 0);
        for (char& b : key)
            b = static_cast<char>(rng());
        QByteArray block(8, 0);
        for (char& b : block)
            b = static_cast<char>(rng());

        TBlowCore core;
        core.SetKey(key);
        QByteArray ours = block;
        core.EncryptBlock(reinterpret_cast<uint8_t*>(ours.data()));

        BF_KEY reference;
        BF_set_key(&reference, keyLength, reinterpret_cast<const unsigned char*>(key.constData()));
        unsigned char theirs[8];
        BF_ecb_encrypt(reinterpret_cast<const unsigned char*>(block.constData()), theirs, &reference, BF_ENCRYPT);
        EXPECT_EQ(ours, QByteArray(reinterpret_cast<char*>(theirs), 8)) << "key length " << keyLength;
    }
}

struct Base64Case {
    QByteArray bytes;
    QByteArray text;
};

TEST(Base64, EncodesWithTheCipherAlphabetAndNoPadding) {
    // Six zero bits are written + and six one bits z. A lone FF gives 111111 and, filled up with
    // zeros, 110000: 63 and 48, z and k. Two of them end in 111100, which is 60, w.
    const Base64Case cases[] = {
        {QByteArray(3, '\0'), "++++"},
        {QByteArray(3, '\xFF'), "zzzz"},
        {QByteArray(1, '\xFF'), "zk"},
        {QByteArray(2, '\xFF'), "zzw"},
        {"", ""},
        {"Man", "HK3i"},
    };
    for (const Base64Case& c : cases) {
        EXPECT_EQ(EncodeBase64(c.bytes), c.text);
        EXPECT_EQ(DecodeBase64(c.text), c.bytes);
    }
}

TEST(Base64, LengthsAreTheUnpaddedBase64Lengths) {
    for (int n = 0; n < 40; ++n) {
        QByteArray bytes(n, '\x5A');
        const QByteArray text = EncodeBase64(bytes);
        // Each full group of three gives 4 characters, a rest of one gives 2 and a rest of two
        // gives 3: 4 bytes make 6, 5 bytes make 7.
        EXPECT_EQ(text.size(), n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1)) << n;
        EXPECT_EQ(DecodeBase64(text), bytes) << n;
    }
}

TEST(Base64, SingleTrailingCharacterYieldsNothing) {
    // Four characters give three bytes; the fifth holds only 6 bits, too few for a byte, and is
    // dropped without an error.
    EXPECT_EQ(DecodeBase64("zzzzz"), QByteArray(3, '\xFF'));
}

TEST(Base64, CharacterOutsideTheSetRaisesConversionError) {
    // The signs = and / belong to standard Base64 but not to this alphabet, and a blank or line
    // break is not skipped here, unlike around the text of a stream.
    for (const char* text : {"ab=c", "ab/c", "a b", "abc\n"}) {
        try {
            DecodeBase64(text);
            ADD_FAILURE() << text;
        } catch (const EConvertError& e) {
            EXPECT_STREQ(e.what(), "Blowfish: Error converting from Base64 - invalid character");
        }
    }
}

TEST(MwFish, CipherTextLengthFollowsBlocks) {
    const TMwFish fish = KeyedFish("key");
    // Padding fills up to the next whole block, and a full block gets another: 1 and 7 bytes
    // become 8, written as 11 characters, while 8 become 16, written as 22. Empty input stays
    // empty, with no block of padding.
    EXPECT_EQ(fish.EncryptString("a").size(), 11);
    EXPECT_EQ(fish.EncryptString("abcdefg").size(), 11);
    EXPECT_EQ(fish.EncryptString("abcdefgh").size(), 22);
    EXPECT_EQ(fish.EncryptString("").size(), 0);
    EXPECT_EQ(fish.DecryptString("").size(), 0);
}

TEST(MwFish, RoundTripsEveryLengthIncludingPadLikeTails) {
    const TMwFish fish = KeyedFish(QByteArray(kDefaultTransferKey.data(), kDefaultTransferKey.size()));
    for (int length = 1; length <= 64; ++length) {
        // The tails 1, 5 and 8 are bytes that padding itself uses, so a decoder that took the
        // text's own last byte for padding would cut it short.
        for (char tail : {'x', '\x01', '\x08', '\x05'}) {
            QByteArray plain(length, 'p');
            plain[length - 1] = tail;
            EXPECT_EQ(fish.DecryptString(fish.EncryptString(plain)), plain) << length << int(tail);
        }
    }
}

TEST(MwFish, EncryptionIsPerBlockEcbOfThePaddedInput) {
    const QByteArray key = "transfer";
    TBlowCore core;
    core.SetKey(key);
    QByteArray expected = "abc" + QByteArray(5, '\x05');
    core.EncryptBlock(reinterpret_cast<uint8_t*>(expected.data()));
    EXPECT_EQ(KeyedFish(key).EncryptString("abc"), EncodeBase64(expected));
}

TEST(MwFish, KeyLengthIsChecked) {
    EXPECT_NO_THROW(KeyedFish(QByteArray(56, 'k')));
    for (int length : {0, 57}) {
        try {
            KeyedFish(QByteArray(length, 'k'));
            ADD_FAILURE() << length;
        } catch (const EKeyError& e) {
            EXPECT_STREQ(e.what(), "Blowfish: Key must be between 1 and 56 bytes");
        }
    }
}

TEST(MwFish, UseBeforeKeyRaises) {
    TMwFish fish;
    EXPECT_THROW(fish.EncryptString("x"), EKeyError);
    try {
        fish.DecryptString("x");
        FAIL();
    } catch (const EKeyError& e) {
        EXPECT_STREQ(e.what(), "Blowfish: Key not set");
    }
}

TEST(MwFish, MalformedCipherTextRaises) {
    const TMwFish fish = KeyedFish("key");
    try {
        // Encodes the bytes without enciphering them, to reach the length checks: 4 bytes are less
        // than a block, and the 9 below are one byte more than a block. The last text is 11
        // characters long, right for one block, so only its = can be at fault.
        fish.DecryptString(EncodeBase64("1234"));
        FAIL();
    } catch (const EInputError& e) {
        EXPECT_STREQ(e.what(), "Blowfish: Input not valid - too short");
    }
    EXPECT_THROW(fish.DecryptString(EncodeBase64("123456789")), EInputError);
    EXPECT_THROW(fish.DecryptString("abc=defghij"), EConvertError);
}

TEST(MwFish, PadByteOutsideOneToEightDropsOnlyTheLastByte) {
    const QByteArray key = "key";
    TBlowCore core;
    core.SetKey(key);
    // Enciphered with the core because EncryptString would add proper padding. The last byte is
    // 32, outside 1 to 8, so only that one byte is dropped and abcdefg is left.
    QByteArray block = "abcdefg\x20";
    core.EncryptBlock(reinterpret_cast<uint8_t*>(block.data()));
    EXPECT_EQ(KeyedFish(key).DecryptString(EncodeBase64(block)), QByteArray("abcdefg"));
}

TEST(BlowCore, BlocksInARowMatchOpenSslBlockByBlockBothWays) {
    const QByteArray key = "rates-key";
    TBlowCore core;
    core.SetKey(key);
    BF_KEY theirs;
    BF_set_key(&theirs, int(key.size()), reinterpret_cast<const unsigned char*>(key.constData()));
    std::mt19937 random(5);
    for (int count = 1; count <= 5; ++count) { // odd counts end with a block of their own
        QByteArray plain(8 * count, Qt::Uninitialized);
        for (char& c : plain)
            c = char(random());
        QByteArray ours = plain, expected = plain;
        core.EncryptBlocks(reinterpret_cast<uint8_t*>(ours.data()), count);
        for (int i = 0; i < count; ++i)
            BF_ecb_encrypt(reinterpret_cast<const unsigned char*>(plain.constData()) + 8 * i,
                           reinterpret_cast<unsigned char*>(expected.data()) + 8 * i, &theirs, BF_ENCRYPT);
        EXPECT_EQ(ours.toHex(), expected.toHex()) << count;
        core.DecryptBlocks(reinterpret_cast<uint8_t*>(ours.data()), count);
        EXPECT_EQ(ours, plain) << count;
    }
}

// Feeds input to a stream in pieces of the given sizes (the rest in one piece) and joins the output.
QByteArray Streamed(const TMwFish& fish, TMwFishStream::TDirection direction, QByteArrayView input,
                    const std::vector<qsizetype>& pieces) {
    TMwFishStream stream(fish, direction);
    QByteArray output;
    qsizetype at = 0;
    for (qsizetype size : pieces) {
        // Cuts a piece to what is left, so a split longer than the input goes on with empty
        // pieces.
        size = std::min(size, input.size() - at);
        output += stream.Feed(input.sliced(at, size));
        at += size;
    }
    output += stream.Feed(input.sliced(at));
    // Padding can be added or taken off only once the end of the input is known, so the output is
    // not complete before this call.
    output += stream.Finish();
    return output;
}

TEST(MwFishStream, PiecesOfAnySizeGiveTheWholeStringsResult) {
    const TMwFish fish = KeyedFish("0123456789abc");
    // 24 bytes are both three blocks and eight Base64 groups, 32 characters, the smallest size
    // that comes out even in both. The pieces here and the sizes below fall on that boundary,
    // beside it and across it.
    const std::vector<std::vector<qsizetype>> splits = {{},        {1}, {23, 1}, {24}, {25, 7, 31}, {8, 8, 8, 8, 8},
                                                        {0, 0, 47}};
    std::mt19937 random(9);
    for (qsizetype size : {0, 1, 7, 8, 23, 24, 25, 47, 48, 49, 200}) {
        QByteArray plain(size, Qt::Uninitialized);
        for (char& c : plain)
            c = char(random());
        const QByteArray text = fish.EncryptString(plain);
        for (const auto& split : splits) {
            SCOPED_TRACE(testing::Message() << size << " bytes, " << split.size() << " pieces");
            EXPECT_EQ(Streamed(fish, TMwFishStream::TDirection::Encrypt, plain, split), text);
            EXPECT_EQ(Streamed(fish, TMwFishStream::TDirection::Decrypt, text, split), plain);
            // Line breaks and blanks around the text are no part of it, wherever the pieces end.
            EXPECT_EQ(Streamed(fish, TMwFishStream::TDirection::Decrypt, " \n" + text + "\r\n  \n", split), plain);
        }
    }
}

TEST(MwFishStream, RefusesWhatTheWholeStringRoutineRefuses) {
    const TMwFish fish = KeyedFish("key");
    const QByteArray longText = fish.EncryptString(QByteArray(100, 'x'));
    // The 100 bytes are padded to 104 and written as 139 characters. One more makes 140, or 105
    // bytes, which is not a whole number of blocks. The line breaks after 40 and 96 characters
    // have text behind them, so they are faults and not trailing blanks.
    const struct {
        QByteArray text;
        const char* message;
    } cases[] = {
        {EncodeBase64("1234"), "Blowfish: Input not valid - too short"},
        {EncodeBase64("123456789"), "Blowfish: Input not valid - incomplete block"},
        {longText + "a", "Blowfish: Input not valid - incomplete block"},
        {"abc=defghij", "Blowfish: Error converting from Base64 - invalid character"},
        {longText.first(40) + "\n" + longText.sliced(40), "Blowfish: Error converting from Base64 - invalid character"},
        // A break just where a group of the stream ends must not pass for the blanks after the text.
        {longText.first(96) + "\n" + longText.sliced(96), "Blowfish: Error converting from Base64 - invalid character"},
    };
    for (const auto& c : cases) {
        for (const std::vector<qsizetype>& split : {std::vector<qsizetype>{}, std::vector<qsizetype>{3, 33, 1}}) {
            SCOPED_TRACE(c.text.toStdString());
            try {
                Streamed(fish, TMwFishStream::TDirection::Decrypt, c.text, split);
                ADD_FAILURE() << "accepted";
            } catch (const Exception& e) {
                EXPECT_EQ(e.Message(), c.message);
            }
            EXPECT_THROW(fish.DecryptString(c.text), Exception);
        }
    }
    // The missing key is reported when the stream is made, before any input.
    TMwFish keyless;
    EXPECT_THROW(TMwFishStream(keyless, TMwFishStream::TDirection::Encrypt), EKeyError);
}

TEST(VerifyText, DecodesOneByteFewerThanPairs) {
    // The first pair only starts the chain and yields no byte: three pairs give 2. An odd last
    // digit is ignored, as in 0A0B0C0, but a single pair, with or without a spare digit, is an
    // error, though empty text is not.
    EXPECT_EQ(DecodeVerifyText("", "7").size(), 0);
    EXPECT_EQ(DecodeVerifyText("0A0B0C", "7").size(), 2);
    EXPECT_EQ(DecodeVerifyText("0A0B0C0", "7").size(), 2);
    EXPECT_THROW(DecodeVerifyText("0A", "7"), EConvertError);
    EXPECT_THROW(DecodeVerifyText("0A0G", "7"), EConvertError);
    EXPECT_THROW(DecodeVerifyText("0A0", "7"), EConvertError);
}

TEST(VerifyText, FollowsTheChainRule) {
    // prev 0x10; pair 0x30 ^ '1' (0x31) = 0x01 <= prev -> 0x01 + W - 0x10; then prev 0x30,
    // pair 0x75 ^ '1' = 0x44 > 0x30 -> 0x14.
    const QByteArray decoded = DecodeVerifyText("103075", "1");
    ASSERT_EQ(decoded.size(), 2);
    EXPECT_EQ(static_cast<uint8_t>(decoded[0]), uint8_t(0x01 + kVerifyWrap - 0x10));
    // What is subtracted is the previous pair as read, 0x30, not the byte decoded from it: 0x44 -
    // 0x30 = 0x14.
    EXPECT_EQ(static_cast<uint8_t>(decoded[1]), 0x14);
}

TEST(VerifyText, EmptyKeyFallsBackToTheDefaultKey) {
    // Encoder and decoder must agree on the fallback, so text made with an empty key also opens
    // with the default key given outright.
    const QByteArray text = EncodeVerifyText("secret", "", 0x42);
    EXPECT_EQ(DecodeVerifyText(text, ""), QByteArray("secret"));
    EXPECT_EQ(DecodeVerifyText(text, QByteArray(kVerifyDefaultKey.data(), kVerifyDefaultKey.size())),
              QByteArray("secret"));
}

TEST(VerifyText, EncoderIsTheDecodersInverseForEverySeed) {
    const QByteArray transferKey(kDefaultTransferKey.data(), kDefaultTransferKey.size());
    for (int seed = 0; seed < 256; ++seed) {
        const QByteArray connectionId = QByteArray::number(1000 + seed * 7919);
        const QByteArray text = EncodeVerifyText(transferKey, connectionId, uint8_t(seed));
        // Two digits for each byte, and one pair more for the start of the chain.
        EXPECT_EQ(text.size(), 2 * (transferKey.size() + 1));
        EXPECT_EQ(DecodeVerifyText(text, connectionId), transferKey) << seed;
        EXPECT_NE(DecodeVerifyText(text, connectionId + "1"), transferKey) << seed;
    }
}

} // namespace
