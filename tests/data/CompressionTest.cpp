/*
 * Checks gzip and LZO stream compression both byte by byte and against zlib and lzo themselves.
 * Compressed and Decompressed carry byte arrays through memory streams by way of CompressStream
 * and DecompressStream, which choose the form from the mode text; other cases call the gzip or LZO
 * functions directly to see positions and exceptions. The direct zlib and lzo calls act as an
 * independent second party, so that a mistake shared by our writer and reader cannot cancel out.
 * The corruption and limit cases fix what a refusal returns, throws and leaves in the destination.
 */
#include "MwZLibEx.h"

#include <QtEndian>
#include <gtest/gtest.h>
#include <lzo/lzo1x.h>
#include <zlib.h>

#include <random>

namespace {

// No limit that matters to these cases; the limits have cases of their own.
constexpr qint64 kAnySize = qint64(1) << 31;

// The fixed seed lets a failing run be repeated with the same text. The loop may pass the
// requested size by part of a word or number, so the final cut makes the length exact; the prefix
// tests depend on that.
QByteArray MixedText(qsizetype size) {
    std::mt19937 rng(11);
    static const char* words[] = {"freight ", "rate ", "Shanghai ", "Rotterdam ", "40HQ ", "USD ", "\n", "2026-12 "};
    QByteArray out;
    while (out.size() < size)
        out += words[rng() % 8] + QByteArray::number(int(rng() % 1000));
    out.truncate(size);
    return out;
}

// A failed compression is recorded without ending the test, and whatever reached the destination
// is still returned.
QByteArray Compressed(QByteArrayView mode, const QByteArray& plain) {
    TMemoryStream source(plain), dest;
    EXPECT_TRUE(CompressStream(mode, &source, &dest));
    return dest.Bytes();
}

// Hands the result back instead of expecting success, because the corruption cases need a false.
// The output is copied out on failure too, replacing what the caller had in plain.
bool Decompressed(QByteArrayView mode, const QByteArray& packed, QByteArray& plain) {
    TMemoryStream source(packed), dest;
    const bool ok = DecompressStream(mode, &source, &dest, kAnySize);
    plain = dest.Bytes();
    return ok;
}

// A gzip member from zlib's own gzip writer, with the header fields we never write ourselves.
QByteArray ZlibGzip(const QByteArray& plain, bool withHeaderExtras) {
    z_stream zs{};
    // Window bits of 31 mean the largest window, 15, plus 16 to ask zlib for a gzip wrapper
    // instead of a zlib one.
    EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    gz_header header{};
    // The extra field holds one subfield: the id XY, a little-endian length of 2, then the data
    // "hi". Its size is passed explicitly because the length contains a zero byte. zlib keeps only
    // pointers to these three arrays, so they must outlive the deflate call.
    QByteArray extra("XY\x02\x00hi", 6), name("rates.txt"), comment("a comment");
    if (withHeaderExtras) {
        header.extra = reinterpret_cast<Bytef*>(extra.data());
        header.extra_len = uInt(extra.size());
        header.name = reinterpret_cast<Bytef*>(name.data());
        header.comment = reinterpret_cast<Bytef*>(comment.data());
        header.hcrc = 1;
        EXPECT_EQ(deflateSetHeader(&zs, &header), Z_OK);
    }
    // A single deflate call with Z_FINISH reaches Z_STREAM_END only if all the output fits, hence
    // the bound plus room to spare for the header fields.
    QByteArray out(int(deflateBound(&zs, uLong(plain.size()))) + 256, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.constData()));
    zs.avail_in = uInt(plain.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.truncate(qsizetype(zs.total_out));
    deflateEnd(&zs);
    return out;
}

// Inflating with 31 accepts only a gzip wrapper and makes zlib check the CRC and length in the
// trailer. The output must fit in 4 MiB, or the single call does not reach Z_STREAM_END.
QByteArray ZlibGunzip(const QByteArray& member) {
    z_stream zs{};
    EXPECT_EQ(inflateInit2(&zs, 31), Z_OK);
    QByteArray out(1 << 22, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.constData()));
    zs.avail_in = uInt(member.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = uInt(out.size());
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
    out.truncate(qsizetype(zs.total_out));
    inflateEnd(&zs);
    return out;
}

TEST(Gzip, HeaderAndTrailerAreOurs) {
    const QByteArray plain = MixedText(100000);
    const QByteArray packed = Compressed("GZIP", plain);
    // The ten bytes are the magic 1F 8B, method 8 for deflate, then zeros for the flags, time,
    // extra flags and system. The explicit length keeps the zero bytes in the expected value.
    EXPECT_EQ(packed.left(10), QByteArray("\x1F\x8B\x08\0\0\0\0\0\0\0", 10));
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(plain.constData()), uInt(plain.size()));
    // The last eight bytes are the CRC-32 of the plain data and then its length, both
    // little-endian.
    EXPECT_EQ(qFromLittleEndian<quint32>(packed.constData() + packed.size() - 8), quint32(crc));
    EXPECT_EQ(qFromLittleEndian<quint32>(packed.constData() + packed.size() - 4), quint32(plain.size()));
    EXPECT_EQ(ZlibGunzip(packed), plain);
}

TEST(Gzip, EmptySourceIsACompleteMember) {
    const QByteArray packed = Compressed("GZIP", {});
    EXPECT_EQ(packed.size(), 10 + 2 + 8); // the raw deflate encoding of nothing is 03 00
    // The CRC-32 and the length of no data are both zero, so the whole trailer is zero.
    EXPECT_EQ(packed.mid(10), QByteArray("\x03\x00", 2) + QByteArray(8, '\0'));
    // Starts non-empty so that the check for emptiness proves the output was really replaced.
    QByteArray plain("x");
    EXPECT_TRUE(Decompressed("GZIP", packed, plain));
    EXPECT_TRUE(plain.isEmpty());
}

TEST(Gzip, CompressesFromTheSourcePositionAndAppends) {
    TMemoryStream source(QByteArray("skipTHE PAYLOAD")), dest(QByteArray("prefix"));
    // Position 4 lies just past "skip", so only "THE PAYLOAD" may end up in the member.
    source.SetPosition(4);
    GzipCompressStream(&source, &dest);
    EXPECT_TRUE(dest.Bytes().startsWith("prefix\x1F\x8B"));
    TMemoryStream packed(dest.Bytes().mid(6)), out;
    GzipDecompressStream(&packed, &out, kAnySize);
    EXPECT_EQ(out.Bytes(), QByteArray("THE PAYLOAD"));
}

TEST(Gzip, ReadsAnyRfc1952WriterAndStopsAfterTheMember) {
    const QByteArray plain = MixedText(70000);
    for (bool extras : {false, true}) {
        const QByteArray member = ZlibGzip(plain, extras);
        TMemoryStream source(member + "trailing garbage"), dest;
        GzipDecompressStream(&source, &dest, kAnySize);
        EXPECT_EQ(dest.Bytes(), plain) << extras;
        // The reader may not swallow bytes beyond the trailer: the source must stand on the first
        // byte of the trailing text, even if input was read ahead in blocks.
        EXPECT_EQ(source.Position(), member.size()) << extras;
    }
}

TEST(Gzip, CorruptMembersRaiseDataError) {
    const QByteArray good = Compressed("GZIP", MixedText(5000));
    struct Case {
        const char* what;
        QByteArray bytes;
    };
    // Each copy is damaged in one place, so each row tests one check. Byte 3 holds the flags,
    // where 0x20 is a reserved bit. The length 5000 is 0x1388, so setting its top byte to 1 makes
    // the trailer claim 16782216 bytes.
    QByteArray reservedFlag = good, badCrc = good, badLength = good, badMagic = good;
    reservedFlag[3] = 0x20;
    badCrc[good.size() - 8] = char(badCrc[good.size() - 8] ^ 1);
    badLength[good.size() - 1] = 1;
    badMagic[1] = 0;
    const Case cases[] = {
        {"reserved flag", reservedFlag}, {"crc", badCrc},
        {"length", badLength},           {"magic", badMagic},
        {"header only", good.left(10)},  {"short trailer", good.left(good.size() - 3)},
        {"nine bytes", good.left(9)},
    };
    // Every damaged member goes through both entry points: the direct call must throw with the
    // zlib code and text, while DecompressStream must turn the same failure into false.
    for (const Case& c : cases) {
        TMemoryStream source(c.bytes), dest;
        try {
            GzipDecompressStream(&source, &dest, kAnySize);
            ADD_FAILURE() << c.what;
        } catch (const EZDecompressionError& e) {
            EXPECT_EQ(e.ErrorCode(), Z_DATA_ERROR) << c.what;
            EXPECT_STREQ(e.what(), "Data error") << c.what;
        }
        QByteArray plain;
        EXPECT_FALSE(Decompressed("GZIP", c.bytes, plain)) << c.what;
    }
}

TEST(Gzip, ErrorMessagesFollowTheZlibCode) {
    // The codes run from Z_NEED_DICT at 2 down to Z_VERSION_ERROR at -6. One step further, -7 must
    // give an empty text, not a null pointer.
    const std::pair<int, const char*> cases[] = {
        {2, "Need dictionary"},
        {1, "Stream end"},
        {0, "OK"},
        {-1, "File error"},
        {-2, "Stream error"},
        {-3, "Data error"},
        {-4, "Insufficient memory"},
        {-5, "Buffer error"},
        {-6, "Incompatible version"},
        {-7, ""},
    };
    for (auto [code, text] : cases) {
        EXPECT_STREQ(EZCompressionError(code).what(), text);
        EXPECT_EQ(EZDecompressionError(code).ErrorCode(), code);
    }
}

TEST(CompressMode, OnlyExactLzoSelectsTheLzoForm) {
    // The mode is compared with case: "lzo" is not "LZO" and gets gzip like any other unknown
    // text.
    EXPECT_TRUE(Compressed("LZO", "abcde").startsWith(QByteArray("\x05\x00\x16", 3)));
    for (const char* mode : {"lzo", "GZIP", "", "anything"})
        EXPECT_TRUE(Compressed(mode, "abcde").startsWith("\x1F\x8B")) << mode;
}

TEST(Lzo, SmallFormsAreByteExact) {
    EXPECT_EQ(Compressed("LZO", {}), QByteArray(2, '\0'));
    // A short input is one literal run: the length 5 in two bytes, then 17 + 5 = 22 = 0x16, then
    // the text. The literal is split after \x16 because the letters a to e are hex digits and
    // would be read as part of the escape.
    EXPECT_EQ(Compressed("LZO", "abcde"), QByteArray("\x05\x00\x16"
                                                     "abcde",
                                                     8));
    const QByteArray thirteen = "0123456789abc";
    EXPECT_EQ(Compressed("LZO", thirteen), QByteArray("\x0D\x00", 2) + char(17 + 13) + thirteen);
}

// Lengths up to 32767 take one 16-bit word. From 32768 on, the first word holds the low 15 bits
// with the top bit set as a marker, and a second word holds the rest. For 3000000 that is 18112
// with the marker, then 91.
TEST(Lzo, LengthPrefixSwitchesToFourBytesAt32768) {
    EXPECT_EQ(Compressed("LZO", MixedText(32767)).left(2), QByteArray("\xFF\x7F"));
    EXPECT_EQ(Compressed("LZO", MixedText(32768)).left(4), QByteArray("\x00\x80\x01\x00", 4));
    const QByteArray big = MixedText(3'000'000);
    const QByteArray packed = Compressed("LZO", big);
    EXPECT_EQ(qFromLittleEndian<quint16>(packed.constData()), (3'000'000 & 0x7FFF) | 0x8000);
    EXPECT_EQ(qFromLittleEndian<quint16>(packed.constData() + 2), 3'000'000 >> 15);
    QByteArray plain;
    ASSERT_TRUE(Decompressed("LZO", packed, plain));
    EXPECT_EQ(plain, big);
}

TEST(Lzo, BodyIsStandardLzo1xOnceTheEndMarkerIsBack) {
    const QByteArray plain = MixedText(200000);
    const QByteArray packed = Compressed("LZO", plain);
    // 200000 bytes need the four-byte prefix, so the body starts at offset 4. Our form leaves out
    // the standard end marker 11 00 00, without which the lzo decoder would not report LZO_E_OK.
    const QByteArray body = packed.mid(4) + QByteArray("\x11\0\0", 3);
    QByteArray out(plain.size(), '\0');
    lzo_uint outLength = lzo_uint(out.size());
    ASSERT_EQ(lzo1x_decompress_safe(reinterpret_cast<const unsigned char*>(body.constData()), lzo_uint(body.size()),
                                    reinterpret_cast<unsigned char*>(out.data()), &outLength, nullptr),
              LZO_E_OK);
    EXPECT_EQ(out, plain);
}

TEST(Lzo, RepetitiveMegabyteShrinksAndRoundTrips) {
    const QByteArray plain = QByteArray("freight-rate ").repeated(80000).left(1'000'000);
    const QByteArray packed = Compressed("LZO", plain);
    // One million bytes must shrink to under 20000, which a writer that emits mostly literals
    // would miss.
    EXPECT_LT(packed.size(), plain.size() / 50);
    QByteArray out;
    ASSERT_TRUE(Decompressed("LZO", packed, out));
    EXPECT_EQ(out, plain);
}

TEST(Lzo, IncompressibleInputStaysWithinTheWorstCase) {
    std::mt19937 rng(3);
    for (int n : {1, 14, 1000, 65536, 300000}) {
        QByteArray plain(n, '\0');
        for (char& b : plain)
            b = char(rng());
        const QByteArray packed = Compressed("LZO", plain);
        // Random bytes hardly compress, so this bounds the growth. The division is whole: for 14
        // bytes the limit is 14 + 1 + 71 = 86.
        EXPECT_LE(packed.size(), n + n / 8 + 71) << n;
        QByteArray out;
        ASSERT_TRUE(Decompressed("LZO", packed, out)) << n;
        EXPECT_EQ(out, plain) << n;
    }
}

TEST(Lzo, CorruptInputIsRefusedWithinBounds) {
    const QByteArray packed = Compressed("LZO", MixedText(50000));
    QByteArray wrongLength = packed;
    // 50000 is stored as 0xC350, low byte first. Flipping 0x10 turns 0x50 into 0x40, so the prefix
    // announces 49984 bytes, 16 fewer than the body yields.
    wrongLength[0] = char(wrongLength[0] ^ 0x10);
    QByteArray flipped = packed;
    // Starting at 10 leaves the four-byte prefix intact, so the damage lies in the body alone.
    for (qsizetype i = 10; i < flipped.size(); i += 97)
        flipped[i] = char(~flipped[i]);
    const QByteArray cases[] = {
        packed.left(packed.size() / 2),        wrongLength, flipped, QByteArray("\x01"),
        QByteArray("\xFF\xFF\xFF\x7F\x11", 5), // announces 2^30 bytes from one byte of data
    };
    for (const QByteArray& bytes : cases) {
        QByteArray out;
        EXPECT_FALSE(Decompressed("LZO", bytes, out));
    }
}

// A small payload that inflates past what the caller allows is refused in both forms, and a refusal
// leaves the destination as it was (the gzip form appends; the LZO form replaces, and so empties it).
TEST(DecompressLimit, PayloadsLargerThanTheLimitAreRefused) {
    const QByteArray plain(300000, 'z'); // shrinks to a few hundred bytes
    struct Case {
        const char* mode;
        qint64 limit;
        bool ok;
    };
    // The limit and the size one below it pin the boundary exactly; 1000 is a refusal far from the
    // end.
    const Case cases[] = {
        {"GZIP", plain.size(), true}, {"GZIP", plain.size() - 1, false}, {"GZIP", 1000, false},
        {"LZO", plain.size(), true},  {"LZO", plain.size() - 1, false},  {"LZO", 1000, false},
    };
    for (const Case& c : cases) {
        const QByteArray packed = Compressed(c.mode, plain);
        ASSERT_LT(packed.size(), 5000) << c.mode;
        TMemoryStream source(packed), dest(QByteArray("kept"));
        // Moves to the end of "kept", where gzip output is to be appended. The limit counts only
        // what this call produces: 300000 is still enough although the destination ends at 300004
        // bytes.
        dest.SetPosition(4);
        const bool ok = DecompressStream(c.mode, &source, &dest, c.limit);
        EXPECT_EQ(ok, c.ok) << c.mode << " " << c.limit;
        if (ok)
            EXPECT_EQ(dest.Size(), (QByteArrayView(c.mode) == "GZIP" ? 4 : 0) + plain.size()) << c.mode;
        else if (QByteArrayView(c.mode) == "GZIP")
            EXPECT_EQ(dest.Bytes(), QByteArray("kept")) << c.limit;
        else
            EXPECT_EQ(dest.Size(), 0) << c.limit;
    }
    // Exactly the limit is allowed, whatever the blocks' ends look like, in either form.
    for (const QByteArray& exact : {QByteArray(65536, 'e'), MixedText(100000), QByteArray(1, 'x')})
        for (const char* mode : {"GZIP", "LZO"}) {
            TMemoryStream source(Compressed(mode, exact)), dest;
            EXPECT_TRUE(DecompressStream(mode, &source, &dest, exact.size())) << mode << " " << exact.size();
            EXPECT_EQ(dest.Bytes(), exact) << mode;
        }
    TMemoryStream bomb(Compressed("GZIP", plain)), out;
    try {
        GzipDecompressStream(&bomb, &out, 4096);
        ADD_FAILURE() << "no refusal";
    } catch (const EZDecompressionError& e) {
        // Passing the limit is reported as Z_BUF_ERROR, which lets a caller tell it from damaged
        // data, reported as Z_DATA_ERROR.
        EXPECT_EQ(e.ErrorCode(), Z_BUF_ERROR);
    }
    EXPECT_LE(out.Size(), 4096);
}

TEST(DecompressLimit, AFailedLzoDecodeLeavesNothingBehind) {
    QByteArray packed = Compressed("LZO", MixedText(5000));
    // The prefix still announces 5000 bytes but the last third of the stream is gone, so decoding
    // fails from lack of input and not from the limit.
    packed.chop(packed.size() / 3);
    TMemoryStream source(packed), dest(QByteArray("old content"));
    EXPECT_FALSE(LzoDecompressStream(&source, &dest, kAnySize));
    EXPECT_EQ(dest.Size(), 0);
}

} // namespace
