// The frame assembler every reader of wire frames shares: whole frames out,
// refusals with their reasons, every byte accounted for.
#include "WireFrame.h"

#include <QList>
#include <gtest/gtest.h>

#include <cstring>

namespace {

// The length counts the image alone, without its own digits or the CR: "abc" becomes "3\rabc".
QByteArray Frame(const QByteArray& image) {
    return QByteArray::number(image.size()) + '\r' + image;
}

TEST(FrameAssembler, RefusesWhatIsNoLengthLine) {
    // A twenty-digit length doesn't fit 64 bits, yet it is refused as out of range and not as no
    // number. 33554433 is one more than 32 * 1024 * 1024, the largest length the message port
    // takes.
    const struct {
        const char* what;
        QByteArray bytes;
        TWireFrameLimits limits;
        TFrameRefusal reason;
    } cases[] = {
        {"33 bytes without a CR on the message port", QByteArray(33, '1'), kSessionFrameLimits,
         TFrameRefusal::LineTooLong},
        {"21 bytes without a CR on a task port", QByteArray(21, '1'), kTaskFrameLimits, TFrameRefusal::LineTooLong},
        {"CR first", "\rabc", kTaskFrameLimits, TFrameRefusal::EmptyLength},
        {"letters", "12a\rabc", kTaskFrameLimits, TFrameRefusal::NotANumber},
        {"a blank", " 12\rabc", kSessionFrameLimits, TFrameRefusal::NotANumber},
        {"negative", "-5\rabc", kTaskFrameLimits, TFrameRefusal::NotANumber},
        {"zero", "0\rabc", kSessionFrameLimits, TFrameRefusal::LengthOutOfRange},
        {"one past the limit", "33554433\r", kSessionFrameLimits, TFrameRefusal::LengthOutOfRange},
        {"far past it", "99999999999999999999\r", kSessionFrameLimits, TFrameRefusal::LengthOutOfRange},
    };
    for (const auto& c : cases) {
        TFrameAssembler frames(c.limits);
        frames.Feed(c.bytes);
        const TFrameAssembler::TStep step = frames.Next();
        ASSERT_EQ(step.Kind, TFrameAssembler::TStep::Refused) << c.what;
        EXPECT_EQ(step.Reason, c.reason) << c.what;
        // Dropped covers the bytes behind the CR too: for "12a\rabc" it is 7. Without a usable
        // length nothing tells where the next frame would start.
        EXPECT_EQ(step.Dropped, c.bytes.size()) << c.what;
        EXPECT_EQ(frames.Buffered(), 0) << c.what << ": everything buffered is dropped";
    }
}

TEST(FrameAssembler, WaitsOnLineAndFrameUpToTheirLimits) {
    TFrameAssembler frames(kSessionFrameLimits);
    frames.Feed(QByteArray(32, '1')); // up to 32 bytes without a CR are waited on
    EXPECT_EQ(frames.Next().Kind, TFrameAssembler::TStep::NeedMore);
    TFrameAssembler largest(kSessionFrameLimits);
    // The length is judged as soon as its line is complete, so NeedMore after a few bytes of body
    // shows that it passed.
    largest.Feed("33554432\rpartial");
    EXPECT_EQ(largest.Next().Kind, TFrameAssembler::TStep::NeedMore); // the largest length is accepted
}

TEST(FrameAssembler, FramesComeWholeWhateverTheirPieces) {
    const QByteArray a = "first image", b = QByteArray(5000, 'b'), c = "third";
    const QByteArray stream = Frame(a) + Frame(b) + Frame(c);
    // The stream has 14 + 5005 + 7 = 5026 bytes. Single bytes split even the length lines, 4096
    // cuts the second frame in two, and the last size puts three frames into one feed.
    for (qsizetype piece : {qsizetype(1), qsizetype(7), qsizetype(4096), stream.size()}) {
        TFrameAssembler frames(kTaskFrameLimits);
        QList<QByteArray> images;
        for (qsizetype at = 0; at < stream.size(); at += piece) {
            frames.Feed(QByteArrayView(stream).sliced(at, std::min(piece, stream.size() - at)));
            // One feed can complete several frames, so Next is called until it stops giving them;
            // a single call per feed would leave frames buffered.
            for (auto step = frames.Next(); step.Kind == TFrameAssembler::TStep::Frame; step = frames.Next())
                images << step.Image;
        }
        EXPECT_EQ(images, QList<QByteArray>({a, b, c})) << "pieces of " << piece;
        EXPECT_EQ(frames.Buffered(), 0);
    }
}

TEST(FrameAssembler, AfterARefusalTheNextBytesStartAfresh) {
    TFrameAssembler frames(kSessionFrameLimits);
    frames.Feed("12x4\rgarbage");
    EXPECT_EQ(frames.Next().Kind, TFrameAssembler::TStep::Refused);
    frames.Feed(Frame("good"));
    const TFrameAssembler::TStep step = frames.Next();
    ASSERT_EQ(step.Kind, TFrameAssembler::TStep::Frame);
    EXPECT_EQ(step.Image, QByteArray("good"));
}

TEST(FrameAssembler, ReceivesIntoItsOwnRoom) {
    TFrameAssembler frames(kTaskFrameLimits);
    const QByteArray wire = Frame("abc") + "9\rpar";
    // A reader can also write straight into the buffer: Reserve gives the room, and Commit says
    // how much of it was filled.
    char* room = frames.Reserve(100);
    std::memcpy(room, wire.constData(), size_t(wire.size()));
    frames.Commit(wire.size()); // fewer bytes came than there was room for
    EXPECT_EQ(frames.Next().Image, QByteArray("abc"));
    EXPECT_EQ(frames.Next().Kind, TFrameAssembler::TStep::NeedMore);
    // All of "9\rpar" is still counted, length line included, because its frame is incomplete.
    EXPECT_EQ(frames.Buffered(), 5);
}

} // namespace
