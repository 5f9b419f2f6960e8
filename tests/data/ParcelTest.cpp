/*
 * Pins down TMwParcel both as a store of named, typed fields and as a byte format. The tests put
 * fields, then compare the saved image with bytes assembled by hand, read the values back, or load
 * the image into a second parcel. An image is a field count and a data size, a directory of
 * 40-byte entries and then the data area; the wire forms put its decimal length and a CR in front.
 * The system code page is shared by the whole process, so a test that changes it has to put it
 * back.
 */
#include "MwCodePage.h"
#include "MwDefaults.h"
#include "MwParcel.h"

#include <gtest/gtest.h>

namespace {

QByteArray Image(const TMwParcel& parcel) {
    TMemoryStream stream;
    EXPECT_TRUE(parcel.SaveToStream(&stream));
    return stream.Bytes();
}

QByteArray WireBytes(const TMwParcel& parcel) {
    QByteArray wire;
    EXPECT_TRUE(parcel.ToWireBytes(wire));
    return wire;
}

// FrameInPlace returns a bare pointer to the length line, so the bytes are copied out here at
// once; WireLength counts them with the length line included.
QByteArray Framed(TMwParcel& parcel) {
    const char* start = parcel.FrameInPlace();
    return start ? QByteArray(start, parcel.WireLength()) : QByteArray();
}

QByteArray Le32(int32_t v) {
    QByteArray b(4, 0);
    for (int i = 0; i < 4; ++i)
        b[i] = char(uint32_t(v) >> (8 * i));
    return b;
}

// The name is padded with spaces to 30 bytes; attribute and type take one byte each, offset and
// length four each, which makes 40. Offsets count from the start of the data area, not of the
// image.
QByteArray Entry(QByteArray name, char attr, char type, int32_t offset, int32_t length) {
    name.resize(30, ' ');
    return name + attr + type + Le32(offset) + Le32(length);
}

TEST(Parcel, EmptyParcelSavesAsEightZeroBytes) {
    TMwParcel parcel;
    EXPECT_EQ(Image(parcel), QByteArray(8, '\0'));
    EXPECT_EQ(WireBytes(parcel), "8\r" + QByteArray(8, '\0'));
    // ToWireBytes gives even an empty parcel a wire form, but framing in place yields null, so a
    // caller must check the pointer.
    EXPECT_EQ(parcel.FrameInPlace(), nullptr);
}

TEST(Parcel, SingleIntegerImageIsByteExact) {
    TMwParcel parcel;
    parcel.PutInteger("A", 1);
    const QByteArray expected = Le32(1) + Le32(4) + Entry("A", 1, 6, 0, 4) + Le32(1);
    ASSERT_EQ(expected.size(), 52);
    EXPECT_EQ(Image(parcel), expected);
    EXPECT_EQ(WireBytes(parcel), "52\r" + expected);
    EXPECT_EQ(Framed(parcel), "52\r" + expected);
    EXPECT_EQ(parcel.WireLength(), 55);
}

TEST(Parcel, DirectoryRunsTopDownWithNewestEntryFirstInTheImage) {
    TMwParcel parcel;
    parcel.PutBoolean("First", true);
    parcel.PutInt64("Second", -2);
    parcel.PutRawString("Third", "xyz");
    const QByteArray image = Image(parcel);
    // Directory and data run in opposite orders: the last put heads the directory, while the data
    // stays in put order. The lengths 1, 8 and 3 give the offsets 0, 1 and 9 and the total 12. As
    // a 64-bit value -2 is FE followed by seven FF bytes.
    const QByteArray expected = Le32(3) + Le32(12) + Entry("Third", 1, 32, 9, 3) + Entry("Second", 1, 7, 1, 8) +
                                Entry("First", 1, 11, 0, 1) + QByteArray("\x01\xFE") + QByteArray(7, '\xFF') + "xyz";
    EXPECT_EQ(image, expected);
}

TEST(Parcel, TextFramingWithCodePage936) {
    TMwParcel parcel;
    parcel.PutText("T", "AB");
    // Four hex digits of code page (936 is 03A8), four of length in characters, the UTF-16 text
    // low byte first, then four check digits. These are the XOR of the first two groups: 03A8 with
    // 0002 gives 03AA.
    EXPECT_EQ(parcel.GetRawString("T"), QByteArray("03A80002") + QByteArray("A\0B\0", 4) + "03AA");
    parcel.PutText("E", "");
    EXPECT_EQ(parcel.GetRawString("E"), QByteArray("03A8000003A8"));
    EXPECT_EQ(parcel.GetText("E"), QString());
    EXPECT_EQ(parcel.GetText("T"), QString("AB"));
}

TEST(Parcel, LongTextUsesPackedDecimalLength) {
    TMwParcel parcel;
    QString text(40000, QChar(u'运'));
    text[12345] = QChar(u'A');
    parcel.PutText("Long", text);
    const QByteArray raw = parcel.GetRawString("Long");
    EXPECT_EQ(raw.size(), 2 * 40000 + 12);
    // Here the four length bytes hold two decimal digits each instead of hex characters: 00 04 00
    // 00 reads as 00040000. The field keeps its width, so the framing still costs 12 bytes.
    EXPECT_EQ(raw.mid(4, 4), QByteArray("\x00\x04\x00\x00", 4));
    EXPECT_EQ(parcel.GetText("Long"), text);
}

struct MalformedText {
    const char* what;
    QByteArray value;
};

// Decoding answers a broken value with an empty string. In the over-long case 03A1 is 03A8 XOR
// 0009, so the check digits fit and the length alone is wrong. The short value has 7 bytes, fewer
// than the 12 of an empty text.
TEST(Parcel, MalformedTextReadsEmpty) {
    const MalformedText cases[] = {
        {"check digits", QByteArray("03A80002") + QByteArray("A\0B\0", 4) + "03AB"},
        {"zero code page", QByteArray("00000002") + QByteArray("A\0B\0", 4) + "0002"},
        {"length beyond value", QByteArray("03A80009") + QByteArray("A\0B\0", 4) + "03A1"},
        {"short", "03A8000"},
        {"not hex", QByteArray("03A8zz02") + QByteArray("A\0B\0", 4) + "03AA"},
    };
    for (const MalformedText& c : cases) {
        TMwParcel parcel;
        parcel.PutRawString("T", c.value);
        EXPECT_EQ(TMwParcel::DecodeText(c.value), QString()) << c.what;
    }
}

TEST(Parcel, SingleByteTextIsConvertedFromItsCodePage) {
    // n equals the byte count: GBK bytes of two Chinese characters, then text after a zero byte is cut.
    const QByteArray gbk("\xD4\xCB\xBC\xDB\x00Z", 6);
    // The length field says 6 and just six bytes follow, where UTF-16 text of that length would
    // take twelve. 03A8 XOR 0006 gives the closing 03AE.
    QByteArray value = QByteArray("03A80006") + gbk;
    value += QByteArray("03AE");
    EXPECT_EQ(TMwParcel::DecodeText(value), QStringLiteral("运价"));
    // Lower-case hex is accepted too, and another code page (1252) converts by its own table.
    QByteArray latin = QByteArray("04e40001") + "\xE9" + QByteArray("04e5");
    EXPECT_EQ(TMwParcel::DecodeText(latin), QStringLiteral("é"));
}

TEST(Parcel, TextFollowsTheConfiguredCodePage) {
    SetSystemAnsiCodePage(1252);
    TMwParcel parcel;
    parcel.PutText("T", "x");
    // Restored before the checks, because a code page left at 1252 would change the digits other
    // tests expect. The value carries its own code page, so GetText still decodes it after the
    // change back.
    SetSystemAnsiCodePage(kDefaultAnsiCodePage);
    EXPECT_EQ(parcel.GetRawString("T").left(4), QByteArray("04E4"));
    EXPECT_EQ(parcel.GetText("T"), QString("x"));
}

TEST(Parcel, LookupIgnoresAsciiCaseButNotLeadingSpace) {
    TMwParcel parcel;
    parcel.PutInt64("SessionId", 77);
    EXPECT_EQ(parcel.IndexOfField("sessionid"), 0);
    EXPECT_EQ(parcel.GetInt64("SESSIONID"), 77);
    EXPECT_FALSE(parcel.FieldExists(" SessionId"));
    EXPECT_FALSE(parcel.FieldExists("Session"));
}

TEST(Parcel, NamesAreCutTo29Bytes) {
    TMwParcel parcel;
    const QByteArray longName = "ABCDEFGHIJKLMNOPQRSTUVWXYZ123456789";
    parcel.PutInteger(longName, 9);
    // The name of 35 bytes is cut on the put but not on the lookup, so a caller has to cut it to
    // 29 bytes itself to find the field again.
    EXPECT_FALSE(parcel.FieldExists(longName));
    EXPECT_EQ(parcel.GetInteger(longName.left(29)), 9);
    EXPECT_EQ(Image(parcel).mid(8 + 29, 1), QByteArray(" "));
}

TEST(Parcel, RewritingKeepsOneFieldAndIgnoresTypeClash) {
    TMwParcel parcel;
    parcel.PutInteger("N", 5);
    // Overwrites N, as case is ignored. The two puts below meet an integer field and change
    // nothing: PutRawString drops its value silently, while PutBinary returns false.
    parcel.PutInteger("n", 7);
    parcel.PutRawString("N", "text");
    EXPECT_FALSE(parcel.PutBinary("N", "bin"));
    EXPECT_EQ(parcel.FieldCount(), 1);
    EXPECT_EQ(parcel.GetInteger("N"), 7);
    EXPECT_EQ(parcel.DataSize(), 4);
}

TEST(Parcel, RewritingAVariableFieldKeepsNeighboursConsecutive) {
    TMwParcel parcel;
    parcel.PutRawString("A", "first");
    parcel.PutRawString("B", "middle");
    parcel.PutRawString("C", "last");
    const QByteArray values[] = {"a much longer middle value", "", "mid"};
    for (const QByteArray& value : values) {
        parcel.PutRawString("B", value);
        EXPECT_EQ(parcel.GetRawString("A"), QByteArray("first"));
        EXPECT_EQ(parcel.GetRawString("B"), value);
        EXPECT_EQ(parcel.GetRawString("C"), QByteArray("last"));
        EXPECT_EQ(parcel.DataSize(), 5 + value.size() + 4);
        // The views are fetched anew in each round because resizing B moves the data behind it.
        // Their pointers reach into the data area, so the last check proves that C starts right
        // after B, with no gap left by the former value.
        TMwFieldView a = parcel.FieldAt(0), b = parcel.FieldAt(1), c = parcel.FieldAt(2);
        EXPECT_EQ(b.Value.size(), value.size());
        EXPECT_EQ(c.Value.data(), a.Value.data() + 5 + value.size());
    }
    EXPECT_EQ(parcel.FieldAt(1).Name, QByteArray("B"));
}

TEST(Parcel, AttributeOfFirstWriteStays) {
    TMwParcel parcel;
    parcel.PutInteger("A", 1, 3);
    parcel.PutInteger("A", 2, 1);
    EXPECT_EQ(parcel.FieldAt(0).Attr, 3);
    EXPECT_EQ(parcel.GetInteger("A"), 2);
}

TEST(Parcel, GrowsAcrossBlocksAndKeepsValues) {
    TMwParcel parcel;
    for (int i = 0; i < 100; ++i)
        parcel.PutRawString("F" + QByteArray::number(i), QByteArray(300 + i, char('a' + i % 26)));
    parcel.PutInteger("Last", 42);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(parcel.GetRawString("F" + QByteArray::number(i)), QByteArray(300 + i, char('a' + i % 26)));
    EXPECT_EQ(parcel.GetInteger("Last"), 42);
}

TEST(Parcel, At128FieldsTheWireFormsAgreeAndA129thIsRefused) {
    TMwParcel parcel;
    for (int i = 0; i < 128; ++i)
        parcel.PutInteger("Field" + QByteArray::number(i), i);
    // 128 fields is the limit. Beyond it PutInteger throws while PutBinary returns false, and
    // neither leaves a field behind.
    EXPECT_THROW(parcel.PutInteger("OneTooMany", 1), Exception);
    EXPECT_FALSE(parcel.PutBinary("OneTooMany", "x"));
    EXPECT_EQ(parcel.FieldCount(), 128);
    const QByteArray wire = WireBytes(parcel);
    EXPECT_EQ(Framed(parcel), wire);
    // 8 bytes of header, 128 * 40 of directory and 128 * 4 of data make 5640.
    EXPECT_TRUE(wire.startsWith("5640\r"));
}

TEST(Parcel, MissingFieldsReadAsDefaults) {
    TMwParcel parcel;
    parcel.PutInteger("Other", 1);
    EXPECT_EQ(parcel.GetInteger("X"), 0);
    EXPECT_EQ(parcel.GetInt64("X"), 0);
    EXPECT_FALSE(parcel.GetBoolean("X"));
    EXPECT_EQ(parcel.GetRawString("X"), QByteArray());
    EXPECT_EQ(parcel.GetText("X"), QString());
    EXPECT_EQ(parcel.GetCipherString("X"), QByteArray());
    // For a missing field GetStream succeeds and empties the destination, so old content can't
    // pass for the field's value. GetParcel below empties its target too, but returns false.
    TMemoryStream stream(QByteArray("old"));
    EXPECT_TRUE(parcel.GetStream("X", &stream));
    EXPECT_EQ(stream.Size(), 0);
    TMwParcel target;
    target.PutInteger("Stale", 1);
    EXPECT_FALSE(parcel.GetParcel("X", &target));
    EXPECT_EQ(target.FieldCount(), 0);
}

TEST(Parcel, NestedParcelRoundTrips) {
    TMwParcel inner;
    inner.PutInteger("I", -5, 2);
    inner.PutText("T", QStringLiteral("运价大全"));
    inner.PutBinary("B", QByteArray("\0\1\2", 3));
    TMwParcel outer;
    outer.PutInteger("Before", 1);
    EXPECT_TRUE(outer.PutParcel("Inner", &inner));
    TMwParcel copy;
    ASSERT_TRUE(outer.GetParcel("Inner", &copy));
    EXPECT_EQ(Image(copy), Image(inner));
    EXPECT_EQ(copy.FieldAt(0).Attr, 2);
    EXPECT_EQ(copy.GetText("T"), QStringLiteral("运价大全"));
}

TEST(Parcel, StreamsRoundTripAndRewindTheSource) {
    TMwParcel parcel;
    TMemoryStream source(QByteArray("stream bytes"));
    // The put takes the whole stream whatever its position, as the text read back below shows; a
    // caller that needs the old position has to save it.
    source.SetPosition(5);
    EXPECT_TRUE(parcel.PutStream("S", &source));
    EXPECT_EQ(source.Position(), 0);
    TMemoryStream empty;
    EXPECT_TRUE(parcel.PutStream("E", &empty));
    EXPECT_TRUE(parcel.PutStream("Clash", nullptr));
    parcel.PutInteger("Int", 1);
    EXPECT_TRUE(parcel.PutStream("Int", &source)); // a type clash is not an error for the stream puts
    TMemoryStream out;
    EXPECT_TRUE(parcel.GetStream("S", &out));
    EXPECT_EQ(out.Bytes(), QByteArray("stream bytes"));
    EXPECT_EQ(out.Position(), 0);
    EXPECT_EQ(parcel.GetInteger("Int"), 1);
}

TEST(Parcel, CipherStringsUseTheParcelKey) {
    TMwParcel parcel;
    parcel.SetCipherKey("TransferKey");
    parcel.PutCipherString("SystemFlag", "Task_Request");
    parcel.PutCipherString("Empty", "");
    EXPECT_EQ(parcel.GetRawString("Empty"), QByteArray());
    EXPECT_NE(parcel.GetRawString("SystemFlag"), QByteArray("Task_Request"));
    EXPECT_EQ(parcel.GetCipherString("SystemFlag"), QByteArray("Task_Request"));

    // The key is not part of the image, so the receiver has to set the same one before reading. A
    // wrong key merely fails to give the text back.
    TMwParcel received;
    ASSERT_TRUE(received.LoadFromBytes(Image(parcel)));
    received.SetCipherKey("TransferKey");
    EXPECT_EQ(received.GetCipherString("SystemFlag"), QByteArray("Task_Request"));
    TMwParcel wrongKey;
    wrongKey.LoadFromBytes(Image(parcel));
    wrongKey.SetCipherKey("OtherKey");
    EXPECT_NE(wrongKey.GetCipherString("SystemFlag"), QByteArray("Task_Request"));
}

TEST(Parcel, ReKeyingAfterFirstUseTakesEffect) {
    TMwParcel parcel;
    parcel.PutCipherString("Before", "under the default key");
    parcel.SetCipherKey("NewKey");
    parcel.PutCipherString("After", "under the new key");
    // A new key applies to later puts; stored values aren't enciphered again, so one parcel can
    // hold values under two keys.
    EXPECT_EQ(TMwParcel::DecipherValue(parcel.GetRawString("After"), "NewKey"), QByteArray("under the new key"));
    EXPECT_EQ(TMwParcel::DecipherValue(parcel.GetRawString("Before"),
                                       QByteArray(kDefaultParcelKey.data(), kDefaultParcelKey.size())),
              QByteArray("under the default key"));
}

TEST(Parcel, InvalidKeysAreIgnored) {
    TMwParcel parcel;
    const QByteArray initial = parcel.CipherKey();
    EXPECT_EQ(initial.size(), 32);
    parcel.SetCipherKey("");
    parcel.SetCipherKey(QByteArray(57, 'k'));
    EXPECT_EQ(parcel.CipherKey(), initial);
    parcel.SetCipherKey(QByteArray(56, 'k'));
    EXPECT_EQ(parcel.CipherKey(), QByteArray(56, 'k'));
}

TEST(Parcel, GarbageCipherTextReadsEmpty) {
    TMwParcel parcel;
    parcel.PutRawString("A", "not=cipher");
    parcel.PutRawString("B", "abcd");
    EXPECT_EQ(parcel.GetCipherString("A"), QByteArray());
    EXPECT_EQ(parcel.GetCipherString("B"), QByteArray());
}

TEST(ParcelLoad, RoundTripsThroughBytesAndStreams) {
    TMwParcel parcel;
    parcel.PutInteger("I", 1);
    parcel.PutText("T", "text");
    parcel.PutBinary("B", QByteArray(20000, 'b'));
    const QByteArray image = Image(parcel);
    TMwParcel fromBytes, fromStream;
    EXPECT_TRUE(fromBytes.LoadFromBytes(image + "trailing"));
    TMemoryStream stream(image);
    stream.SetPosition(17);
    EXPECT_TRUE(fromStream.LoadFromStream(&stream));
    EXPECT_EQ(Image(fromBytes), image);
    EXPECT_EQ(Image(fromStream), image);
    fromBytes.PutInteger("New", 2); // a loaded parcel takes further puts
    EXPECT_EQ(fromBytes.GetInteger("New"), 2);
    EXPECT_EQ(fromBytes.GetRawString("B"), QByteArray(20000, 'b'));
}

struct LoadCase {
    const char* what;
    QByteArray bytes;
    bool loads;
};

TEST(ParcelLoad, ShortOrInconsistentImagesEmptyTheParcel) {
    TMwParcel one;
    one.PutInteger("A", 1);
    const QByteArray image = Image(one);
    // A count of zero loads as an empty parcel even though the header claims 999 data bytes that
    // aren't there. The 129-field image brings its full directory of 129 * 40 bytes, so the count
    // itself is what gets it refused.
    const LoadCase cases[] = {
        {"seven bytes", QByteArray(7, '\0'), false},
        {"one byte short", image.left(image.size() - 1), false},
        {"zero fields whatever the size", Le32(0) + Le32(999), true},
        {"129 fields", Le32(129) + Le32(0) + QByteArray(129 * 40, ' '), false},
        {"huge data size", Le32(1) + Le32(-1) + image.mid(8), false},
    };
    for (const LoadCase& c : cases) {
        TMwParcel parcel;
        parcel.PutRawString("Stale", "x");
        EXPECT_EQ(parcel.LoadFromBytes(c.bytes), c.loads) << c.what;
        EXPECT_EQ(parcel.FieldCount(), 0) << c.what;
        EXPECT_EQ(parcel.DataSize(), 0) << c.what;
        TMemoryStream stream(c.bytes);
        EXPECT_EQ(parcel.LoadFromStream(&stream), c.loads) << c.what;
    }
    TMwParcel parcel;
    EXPECT_FALSE(parcel.LoadFromStream(nullptr));
}

TEST(ParcelLoad, HostileOffsetsNeverReadOrWriteOutsideTheDataArea) {
    // Field A claims 4 bytes at offset 2 of a 4-byte data area; B claims a negative offset.
    const QByteArray image =
        Le32(2) + Le32(4) + Entry("B", 1, 32, -50, 10) + Entry("A", 1, 6, 2, 4) + QByteArray("\x01\x02\x03\x04");
    TMwParcel parcel;
    ASSERT_TRUE(parcel.LoadFromBytes(image));
    // Of the four bytes A claims, two lie inside the area, 03 and 04; low byte first they make
    // 0x0403. GetInt64 gives the same number although the field is an integer.
    EXPECT_EQ(parcel.GetInteger("A"), 0x0403);
    EXPECT_EQ(parcel.GetInt64("A"), 0x0403);
    EXPECT_EQ(parcel.GetRawString("A"), QByteArray("\x03\x04"));
    EXPECT_EQ(parcel.GetRawString("B"), QByteArray());
    // Writes are stricter than reads: a field that doesn't lie fully inside the data area makes
    // the put throw, and A's bytes stay as they were.
    EXPECT_THROW(parcel.PutInteger("A", 9), Exception);
    EXPECT_THROW(parcel.PutRawString("B", "longer value"), Exception);
    EXPECT_EQ(parcel.GetInteger("A"), 0x0403);
}

} // namespace
