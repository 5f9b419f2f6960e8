/*
 * Implements the commands that convert data without a session: parcels to and from JSON,
 * encryption, compression and JSON reformatting. Each one checks its arguments, reads its input,
 * converts it and writes the result to standard output, returning 0. Failures the commands detect
 * themselves leave as CommandError, and several library exceptions are converted to it. Encryption
 * and decryption work piece by piece, while the others hold the whole input in memory.
 */
#include "DataCommands.h"

#include "CommandLine.h"
#include "MwFish.h"
#include "MwJson.h"
#include "MwZLibEx.h"
#include "ParcelJson.h"
#include "WireFrame.h"

#include <QByteArray>
#include <cstdio>

namespace {

// The image of input that holds one wire frame and nothing else.
QByteArray ImageFromWireBytes(const QByteArray& wire) {
    // Feeds everything at once and takes a single step, then tells apart a refused frame, a
    // missing length line and a wrong number of bytes.
    TFrameAssembler frames(kTaskFrameLimits);
    frames.Feed(wire);
    const TFrameAssembler::TStep step = frames.Next();
    if (step.Kind == TFrameAssembler::TStep::Refused)
        throw CommandError(std::string("not a wire frame: ") + FrameRefusalText(step.Reason));
    // Looked up before the length check because that message quotes the text ahead of the "\r".
    // For "120\r" followed by 100 bytes it says 120 announced and 100 held.
    const qsizetype cr = wire.indexOf('\r');
    if (cr < 0)
        throw CommandError("not a wire frame: no length line");
    // Bytes left over after a complete frame are refused as well, not only a frame cut short.
    if (step.Kind == TFrameAssembler::TStep::NeedMore || frames.Buffered() != 0)
        throw CommandError("wire frame announces " + wire.left(cr).toStdString() + " bytes but holds " +
                           std::to_string(wire.size() - cr - 1));
    return step.Image;
}

// What decompress produces at most: a bound for data of unknown origin, far above any payload.
constexpr qint64 kMaxDecompressedBytes = qint64(1) << 30;

// Keeps "no key" apart from an empty one: --key= yields an empty array, which RequireCipherKey
// then rejects.
std::optional<QByteArray> KeyOption(const CommandLine& line) {
    if (auto key = line.Option("key"))
        return QByteArray::fromStdString(*key);
    return std::nullopt;
}

void RequireCipherKey(const QByteArray& key) {
    if (key.isEmpty() || key.size() > 56)
        throw CommandError("Blowfish: Key must be between 1 and 56 bytes");
}

QByteArrayView ModeName(const std::string& mode) {
    if (mode == "gzip")
        return "GZIP";
    if (mode == "lzo")
        return "LZO";
    throw CommandError("--mode must be gzip or lzo");
}

} // namespace

int RunParcelCommand(const std::vector<std::string>& args) {
    if (args.empty() || (args[0] != "decode" && args[0] != "encode"))
        throw CommandError("usage: parcel decode|encode [--wire] [--key K] [FILE]");
    // The first argument is the verb and is left out, so that it does not count as the file name.
    const CommandLine line({args.begin() + 1, args.end()}, {"key"}, {"wire"});
    const QByteArray input = ReadAll(line.OptionalFile());
    const std::optional<QByteArray> key = KeyOption(line);
    if (key)
        RequireCipherKey(*key);

    TMwParcel parcel;
    if (args[0] == "decode") {
        if (!parcel.LoadFromBytes(line.Flag("wire") ? ImageFromWireBytes(input) : input))
            throw CommandError("not a parcel image: it is shorter than its header announces");
        // For decoding, the key goes to the JSON conversion instead of being set on the parcel, as
        // encoding does below.
        WriteAll(ParcelToJson(parcel, key).dump() + "\n");
        return 0;
    }
    OrderedJson document;
    try {
        // Object members keep the order of the text, since OrderedJson is used. Only parse errors
        // are translated here; JsonToParcel runs outside this try.
        document = OrderedJson::parse(input.cbegin(), input.cend());
    } catch (const nlohmann::json::exception& e) {
        throw CommandError(std::string("invalid JSON: ") + e.what());
    }
    // Set before the fields are filled in, so the key is in place for that step and for the output
    // after it.
    if (key)
        parcel.SetCipherKey(*key);
    JsonToParcel(document, parcel);
    QByteArray output;
    if (line.Flag("wire")) {
        parcel.ToWireBytes(output);
    } else {
        TMemoryStream image;
        parcel.SaveToStream(&image);
        output = image.Bytes();
    }
    WriteAll(output);
    return 0;
}

int RunCipherCommand(const std::vector<std::string>& args) {
    if (args.empty() || (args[0] != "encrypt" && args[0] != "decrypt"))
        throw CommandError("usage: cipher encrypt|decrypt --key K");
    const CommandLine line({args.begin() + 1, args.end()}, {"key"}, {});
    if (!line.Positional().empty())
        throw CommandError("cipher reads standard input only");
    TMwFish fish;
    try {
        fish.SetKey(QByteArray::fromStdString(line.RequiredOption("key")));
        const bool encrypt = args[0] == "encrypt";
        TMwFishStream stream(fish, encrypt ? TMwFishStream::TDirection::Encrypt : TMwFishStream::TDirection::Decrypt);
        // Each piece is written as soon as it is converted, so the input may be of any length. An
        // error in a later piece therefore comes after part of the output has gone out.
        ReadInPieces(std::nullopt, [&stream](QByteArrayView piece) { WriteAll(stream.Feed(piece)); });
        // Must follow the last piece: it delivers what the stream still holds back.
        WriteAll(stream.Finish());
        // Only encrypted text gets a closing line break; decrypted output must match the original
        // bytes exactly.
        if (encrypt)
            WriteAll("\n");
    } catch (const Exception& e) {
        throw CommandError(e.Message());
    }
    return 0;
}

int RunCompressCommand(const std::vector<std::string>& args, bool decompress) {
    const CommandLine line(args, {"mode"}, {});
    if (!line.Positional().empty())
        throw CommandError("compress and decompress read standard input only");
    // Resolved before standard input is read, so a wrong mode fails at once instead of after
    // waiting for data.
    const QByteArrayView mode = ModeName(line.RequiredOption("mode"));
    TMemoryStream source(ReadAll(std::nullopt)), dest;
    if (decompress) {
        // The limit matters because a small compressed input can expand enormously.
        if (!DecompressStream(mode, &source, &dest, kMaxDecompressedBytes))
            throw CommandError("input is not in the " + mode.toByteArray().toLower().toStdString() + " form");
    } else if (!CompressStream(mode, &source, &dest)) {
        throw CommandError("compression failed");
    }
    WriteAll(dest.Bytes());
    return 0;
}

int RunJsonCommand(const std::vector<std::string>& args) {
    const CommandLine line(args, {}, {});
    const QByteArray text = ReadAll(line.OptionalFile());
    try {
        // Parses the text and prints it back from the parsed form, so malformed input raises an
        // error before anything is written.
        WriteAll(TMwJson::CreateFromText(text)->AsText());
        WriteAll("\n");
    } catch (const Exception& e) {
        throw CommandError(e.Message());
    }
    return 0;
}
