// Speed of the data layer, each case beside a peer measured in the same run;
// the closing table prints ours / peer for every pair (below 1 is faster).
#include "MwFish.h"
#include "MwJson.h"
#include "MwParcel.h"
#include "MwZLibEx.h"

#include "RatioReporter.h"
#include <QVariantHash>

#include <benchmark/benchmark.h>
#include <lzo/lzo1x.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/blowfish.h>

#include <cstring>
#include <iostream>
#include <map>
#include <random>

namespace {

// Makes repeatable sample text: the fixed seed gives equal calls equal bytes, so both sides of a
// pair work on the same data. The loop may overshoot, because a round adds up to 15 bytes (a 10
// letter word with its blank, 4 digits and a space); the reserve covers that and truncate cuts to
// the exact size.
QByteArray MixedText(qsizetype size) {
    std::mt19937 rng(5);
    static const char* words[] = {"freight ", "rate ", "Shanghai ", "Rotterdam ", "40HQ ",
                                  "USD ",     "\n",    "2026-12 ",  "surcharge ", "BAF "};
    QByteArray out;
    out.reserve(size + 32);
    while (out.size() < size)
        out += words[rng() % 10] + QByteArray::number(int(rng() % 10000)) + ' ';
    out.truncate(size);
    return out;
}

const QByteArray kKey = "FreightDeskTransferKey";

// ---- parcel put + get of 20 mixed fields ----

void PutGetOurs(benchmark::State& state) {
    // The names are built before the timed loop, in the type each store takes: QByteArray here,
    // QString in the peer.
    const QByteArray names[20] = {"F0", "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9",
                                  "G0", "G1", "G2", "G3", "G4", "G5", "G6", "G7", "G8", "G9"};
    const QString text = QStringLiteral("运价大全 rate text");
    for (auto _ : state) {
        TMwParcel parcel;
        // Five rounds of four types make the 20 fields. The round with i = 4 writes 4 to F4, 4
        // shifted left by 40 bits to F5, the raw string to F6 and the text to F7.
        for (int i = 0; i < 20; i += 4) {
            parcel.PutInteger(names[i], i);
            parcel.PutInt64(names[i + 1], int64_t(i) << 40);
            parcel.PutRawString(names[i + 2], "raw string value");
            parcel.PutText(names[i + 3], text);
        }
        int64_t sum = 0;
        for (int i = 0; i < 20; i += 4) {
            sum += parcel.GetInteger(names[i]) + parcel.GetInt64(names[i + 1]);
            sum += parcel.GetRawString(names[i + 2]).size() + parcel.GetText(names[i + 3]).size();
        }
        // Reading every field into sum and handing it over here keeps the compiler from removing
        // the reads as unused.
        benchmark::DoNotOptimize(sum);
    }
}

void PutGetPeer(benchmark::State& state) {
    const QString names[20] = {"F0", "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9",
                               "G0", "G1", "G2", "G3", "G4", "G5", "G6", "G7", "G8", "G9"};
    const QString text = QStringLiteral("运价大全 rate text");
    for (auto _ : state) {
        // Made anew in each round like the parcel opposite, so building and freeing the store
        // count on both sides.
        QVariantHash fields;
        for (int i = 0; i < 20; i += 4) {
            fields.insert(names[i], i);
            fields.insert(names[i + 1], qint64(i) << 40);
            fields.insert(names[i + 2], QByteArray("raw string value"));
            fields.insert(names[i + 3], text);
        }
        int64_t sum = 0;
        for (int i = 0; i < 20; i += 4) {
            sum += fields.value(names[i]).toInt() + fields.value(names[i + 1]).toLongLong();
            sum += fields.value(names[i + 2]).toByteArray().size() + fields.value(names[i + 3]).toString().size();
        }
        benchmark::DoNotOptimize(sum);
    }
}

// ---- save/load of an image against copying the same bytes ----

TMwParcel& ImageParcel(int64_t size) {
    // Google Benchmark may call a case several times to find its iteration count. The map keeps
    // one parcel for each size, so the payload is built once, and the returned reference stays
    // valid until the program ends.
    static std::map<int64_t, std::unique_ptr<TMwParcel>> parcels;
    auto& parcel = parcels[size];
    if (!parcel) {
        parcel = std::make_unique<TMwParcel>();
        parcel->PutInteger("Id", 1);
        // The payload is 92 bytes shorter than size, so 1024 gives 932, and size has to be larger
        // than 92. Throughput is taken from the saved stream's real length, not from size.
        parcel->PutBinary("Payload", MixedText(qsizetype(size - 8 - 80 - 4)));
    }
    return *parcel;
}

void SaveLoadOurs(benchmark::State& state) {
    const TMwParcel& source = ImageParcel(state.range(0));
    TMemoryStream stream;
    TMwParcel target;
    for (auto _ : state) {
        source.SaveToStream(&stream);
        target.LoadFromStream(&stream);
        benchmark::DoNotOptimize(target.DataSize());
    }
    // A round moves the image twice, by a save and a load, but counts it once. The peer counts its
    // two copies the same way, so the ratio holds.
    state.SetBytesProcessed(state.iterations() * stream.Size());
}

void SaveLoadPeer(benchmark::State& state) {
    TMemoryStream image;
    ImageParcel(state.range(0)).SaveToStream(&image);
    QByteArray middle(image.Size(), '\0'), target(image.Size(), '\0');
    for (auto _ : state) {
        // Two plain copies stand for the save and the load: the least work that moves the same
        // bytes out and back.
        std::memcpy(middle.data(), image.Memory(), size_t(image.Size()));
        std::memcpy(target.data(), middle.constData(), size_t(image.Size()));
        // Makes the compiler treat the copied bytes as read, so that it cannot drop the copies.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * image.Size());
}

// ---- framing ----

void FrameOurs(benchmark::State& state) {
    TMwParcel& parcel = ImageParcel(4096);
    for (auto _ : state)
        benchmark::DoNotOptimize(parcel.FrameInPlace());
}

// The peer here is no library but the parcel's other way to the wire, which writes the frame to a
// separate buffer. That buffer is kept from round to round.
void FramePeer(benchmark::State& state) {
    const TMwParcel& parcel = ImageParcel(4096);
    QByteArray wire;
    for (auto _ : state) {
        parcel.ToWireBytes(wire);
        benchmark::DoNotOptimize(wire.constData());
    }
}

// ---- Blowfish ----

void BlowfishOurs(benchmark::State& state) {
    TBlowCore core;
    // The key is set up before the loop, so only the block encryption is timed. The peer does the
    // same.
    core.SetKey(kKey);
    QByteArray data = MixedText(qsizetype(state.range(0)));
    auto* p = reinterpret_cast<uint8_t*>(data.data());
    for (auto _ : state) {
        // Only whole blocks of 8 bytes are encrypted, 8 of them for 64 bytes and 131072 for 1 MiB.
        // A size that is no multiple of 8 would leave a rest that the byte count below still
        // includes. Each round encrypts the output of the round before.
        for (qsizetype i = 0; i + 8 <= data.size(); i += 8)
            core.EncryptBlock(p + i);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BlowfishPeer(benchmark::State& state) {
    BF_KEY key;
    BF_set_key(&key, int(kKey.size()), reinterpret_cast<const unsigned char*>(kKey.constData()));
    QByteArray data = MixedText(qsizetype(state.range(0)));
    auto* p = reinterpret_cast<unsigned char*>(data.data());
    for (auto _ : state) {
        for (qsizetype i = 0; i + 8 <= data.size(); i += 8)
            BF_ecb_encrypt(p + i, p + i, &key, BF_ENCRYPT);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// EncryptString adds padding and the text encoding to the blocks: shown against the bare cipher.
void EncryptStringOurs(benchmark::State& state) {
    TMwFish fish;
    fish.SetKey(kKey);
    const QByteArray plain = MixedText(64);
    for (auto _ : state)
        benchmark::DoNotOptimize(fish.EncryptString(plain));
}

void EncryptStringPeer(benchmark::State& state) {
    BF_KEY key;
    BF_set_key(&key, int(kKey.size()), reinterpret_cast<const unsigned char*>(kKey.constData()));
    const QByteArray plain = MixedText(64);
    for (auto _ : state) {
        // A text whose length is a multiple of 8 is padded with eight bytes of value 8, so 64
        // bytes become 72, or 9 blocks, and 96 characters in base64. The padding is fixed, so
        // another text length would need a different one. The copy is made in each round because
        // the blocks are encrypted in place.
        QByteArray blocks = plain + QByteArray(8, '\x08');
        auto* p = reinterpret_cast<unsigned char*>(blocks.data());
        for (qsizetype i = 0; i < blocks.size(); i += 8)
            BF_ecb_encrypt(p + i, p + i, &key, BF_ENCRYPT);
        benchmark::DoNotOptimize(blocks.toBase64());
    }
}

// ---- gzip ----

const QByteArray& Megabyte() {
    // Built on first use and then kept, so the gzip and LZO cases share the same 1048576 bytes.
    static const QByteArray text = MixedText(1 << 20);
    return text;
}

QByteArray ZlibGzip(const QByteArray& plain) {
    z_stream zs{};
    // A window size of 31 means 15, the largest window, plus 16, which asks zlib for a gzip header
    // and trailer instead of its own.
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
    // deflateBound is asked after the setup because its answer depends on the chosen settings.
    // With that much room a single deflate call with Z_FINISH can take the whole input.
    QByteArray out(qsizetype(deflateBound(&zs, uLong(plain.size()))) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.constData()));
    zs.avail_in = uInt(plain.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = uInt(out.size());
    deflate(&zs, Z_FINISH);
    out.truncate(qsizetype(zs.total_out));
    deflateEnd(&zs);
    return out;
}

void GzipCompressOurs(benchmark::State& state) {
    for (auto _ : state) {
        // Both streams are made in each round, so their setup is part of the time, as the output
        // buffer and zlib state are in the peer.
        TMemoryStream source(Megabyte()), dest;
        GzipCompressStream(&source, &dest);
        benchmark::DoNotOptimize(dest.Size());
    }
    state.SetBytesProcessed(state.iterations() * Megabyte().size());
}

void GzipCompressPeer(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(ZlibGzip(Megabyte()));
    state.SetBytesProcessed(state.iterations() * Megabyte().size());
}

void GzipDecompressOurs(benchmark::State& state) {
    TMemoryStream packed, source(Megabyte());
    GzipCompressStream(&source, &packed);
    for (auto _ : state) {
        // Rewound in each round, so that reading does not depend on where the compression or the
        // round before left the position.
        packed.SetPosition(0);
        TMemoryStream dest;
        // The 1 is widened before the shift, as 2147483648 does not fit into an int.
        GzipDecompressStream(&packed, &dest, qint64(1) << 31);
        benchmark::DoNotOptimize(dest.Size());
    }
    state.SetBytesProcessed(state.iterations() * Megabyte().size());
}

void GzipDecompressPeer(benchmark::State& state) {
    // Each side unpacks what its own compressor made, so the packed sizes may differ. Throughput
    // is counted in plain bytes on both sides.
    const QByteArray packed = ZlibGzip(Megabyte());
    for (auto _ : state) {
        // The buffer is left unfilled because inflate overwrites it. The plain length is known, so
        // one call with Z_FINISH has room for everything.
        QByteArray out(Megabyte().size(), Qt::Uninitialized);
        z_stream zs{};
        inflateInit2(&zs, 31);
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.constData()));
        zs.avail_in = uInt(packed.size());
        zs.next_out = reinterpret_cast<Bytef*>(out.data());
        zs.avail_out = uInt(out.size());
        inflate(&zs, Z_FINISH);
        inflateEnd(&zs);
        benchmark::DoNotOptimize(out.constData());
    }
    state.SetBytesProcessed(state.iterations() * Megabyte().size());
}

// ---- LZO ----

void LzoCompressOurs(benchmark::State& state) {
    // The streams are made before the loop, like the peer's buffers, so that only the compression
    // is timed.
    TMemoryStream source(Megabyte()), dest;
    for (auto _ : state) {
        LzoCompressStream(&source, &dest);
        benchmark::DoNotOptimize(dest.Size());
    }
    state.SetBytesProcessed(state.iterations() * Megabyte().size());
}

void LzoCompressPeer(benchmark::State& state) {
    // LZO wants this before its other functions; calling it again in another case does no harm.
    lzo_init();
    const QByteArray& plain = Megabyte();
    // Data that does not compress grows, and lzo1x_1_compress is given no output limit, so the
    // buffer has to hold the worst case: 1179719 bytes for 1 MiB.
    QByteArray out(plain.size() + plain.size() / 8 + 71, '\0');
    // Scratch memory the compressor needs, allocated once so that its cost stays out of the
    // timing.
    std::vector<unsigned char> dictionary(LZO1X_1_MEM_COMPRESS);
    for (auto _ : state) {
        lzo_uint written = 0;
        lzo1x_1_compress(reinterpret_cast<const unsigned char*>(plain.constData()), lzo_uint(plain.size()),
                         reinterpret_cast<unsigned char*>(out.data()), &written, dictionary.data());
        benchmark::DoNotOptimize(written);
    }
    state.SetBytesProcessed(state.iterations() * plain.size());
}

void LzoDecompressOurs(benchmark::State& state) {
    TMemoryStream source(Megabyte()), packed, dest;
    LzoCompressStream(&source, &packed);
    for (auto _ : state) {
        LzoDecompressStream(&packed, &dest, qint64(1) << 31);
        benchmark::DoNotOptimize(dest.Size());
    }
    state.SetBytesProcessed(state.iterations() * Megabyte().size());
}

void LzoDecompressPeer(benchmark::State& state) {
    lzo_init();
    const QByteArray& plain = Megabyte();
    QByteArray packed(plain.size() + plain.size() / 8 + 71, '\0');
    std::vector<unsigned char> dictionary(LZO1X_1_MEM_COMPRESS);
    lzo_uint packedLength = 0;
    lzo1x_1_compress(reinterpret_cast<const unsigned char*>(plain.constData()), lzo_uint(plain.size()),
                     reinterpret_cast<unsigned char*>(packed.data()), &packedLength, dictionary.data());
    QByteArray out(plain.size(), '\0');
    for (auto _ : state) {
        // Goes in as the room in out and comes back as the length written, so it is set again
        // before each call.
        lzo_uint produced = lzo_uint(out.size());
        lzo1x_decompress_safe(reinterpret_cast<const unsigned char*>(packed.constData()), packedLength,
                              reinterpret_cast<unsigned char*>(out.data()), &produced, nullptr);
        benchmark::DoNotOptimize(produced);
    }
    state.SetBytesProcessed(state.iterations() * plain.size());
}

// ---- JSON ----

const QByteArray& JsonDocument() {
    // Adds modules until the text reaches 102400 bytes. The size is checked before a module is
    // added, so the result ends somewhat above that, and the cases count its real length.
    static const QByteArray text = [] {
        QByteArray out = "{\"ModuleList\":[";
        std::mt19937 rng(9);
        for (int i = 0; out.size() < 100 * 1024; ++i) {
            if (i)
                out += ',';
            // Each module holds strings, whole numbers, a fraction, true and null, so the parsers
            // meet these kinds of value. Size is a 32-bit random number cast to int and can be
            // negative.
            out += "{\"FileName\":\"module" + QByteArray::number(i) +
                   ".exe\",\"FileType\":" + QByteArray::number(int(rng() % 4)) + ",\"FileVersion\":\"1." +
                   QByteArray::number(i) + "\",\"Size\":" + QByteArray::number(int(rng())) +
                   ",\"Ratio\":" + QByteArray::number(double(rng() % 10000) / 100.0) +
                   ",\"Active\":true,\"Note\":null}";
        }
        return out + "]}";
    }();
    return text;
}

void JsonOurs(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(TMwJson::CreateFromText(JsonDocument()));
    state.SetBytesProcessed(state.iterations() * JsonDocument().size());
}

void JsonPeer(benchmark::State& state) {
    // Copied to a std::string before the loop, so the conversion is not charged to the peer. The
    // parsed tree is a temporary, so freeing it is timed too.
    const std::string text = JsonDocument().toStdString();
    for (auto _ : state)
        benchmark::DoNotOptimize(nlohmann::json::parse(text));
    state.SetBytesProcessed(state.iterations() * JsonDocument().size());
}

// Both sides of a pair carry the same name up to the slash, then ours or peer; a new case should
// keep to that form.
BENCHMARK(PutGetOurs)->Name("PutGet20/ours");
BENCHMARK(PutGetPeer)->Name("PutGet20/peer:QVariantHash");
// Arg is what the case reads as state.range(0), so both sides of a pair need the same value.
BENCHMARK(SaveLoadOurs)->Name("SaveLoad1KiB/ours")->Arg(1024);
BENCHMARK(SaveLoadPeer)->Name("SaveLoad1KiB/peer:memcpy")->Arg(1024);
BENCHMARK(SaveLoadOurs)->Name("SaveLoad1MiB/ours")->Arg(1 << 20);
BENCHMARK(SaveLoadPeer)->Name("SaveLoad1MiB/peer:memcpy")->Arg(1 << 20);
BENCHMARK(FrameOurs)->Name("Frame/ours:FrameInPlace");
BENCHMARK(FramePeer)->Name("Frame/peer:ToWireBytes");
BENCHMARK(BlowfishOurs)->Name("Blowfish64B/ours")->Arg(64);
BENCHMARK(BlowfishPeer)->Name("Blowfish64B/peer:OpenSSL")->Arg(64);
BENCHMARK(BlowfishOurs)->Name("Blowfish1MiB/ours")->Arg(1 << 20);
BENCHMARK(BlowfishPeer)->Name("Blowfish1MiB/peer:OpenSSL")->Arg(1 << 20);
BENCHMARK(EncryptStringOurs)->Name("EncryptString64B/ours");
BENCHMARK(EncryptStringPeer)->Name("EncryptString64B/peer:OpenSSL+base64");
// The unit changes only how times are printed, and is the same on both sides so that they can be
// compared directly.
BENCHMARK(GzipCompressOurs)->Name("GzipCompress1MiB/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(GzipCompressPeer)->Name("GzipCompress1MiB/peer:zlib")->Unit(benchmark::kMillisecond);
BENCHMARK(GzipDecompressOurs)->Name("GzipDecompress1MiB/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(GzipDecompressPeer)->Name("GzipDecompress1MiB/peer:zlib")->Unit(benchmark::kMillisecond);
BENCHMARK(LzoCompressOurs)->Name("LzoCompress1MiB/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(LzoCompressPeer)->Name("LzoCompress1MiB/peer:lzo1x_1")->Unit(benchmark::kMillisecond);
BENCHMARK(LzoDecompressOurs)->Name("LzoDecompress1MiB/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(LzoDecompressPeer)->Name("LzoDecompress1MiB/peer:lzo1x_safe")->Unit(benchmark::kMillisecond);
BENCHMARK(JsonOurs)->Name("JsonParse100KiB/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(JsonPeer)->Name("JsonParse100KiB/peer:nlohmann")->Unit(benchmark::kMicrosecond);

} // namespace

// The BENCHMARK lines above register their cases while static objects are set up, so the list is
// complete when main starts.
int main(int argc, char** argv) {
    return RunBenchmarksWithRatios(argc, argv);
}
