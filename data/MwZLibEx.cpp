/*
 * Packs and unpacks whole memory streams in two forms, picked by the mode text in CompressStream
 * and DecompressStream. These two turn exceptions from the gzip routines into a false result,
 * while the LZO routines catch their own. The gzip path appends to dest and checks a CRC and a
 * length after inflating; the LZO path replaces dest and relies on a length prefix. Both decoders
 * bound the output before or while producing it, so a caller's maxBytes holds even when the
 * announced size is wrong.
 */
#include "MwZLibEx.h"

#include <QtEndian>
#include <cstring>
#include <lzo/lzo1x.h>
#include <zlib.h>

namespace {

// Serves as the input step and output buffer size when deflating, and as the least room asked for
// when inflating, unless the limit leaves less.
constexpr int kChunk = 32768;
// The avail fields of z_stream are of type uInt, so a larger stream has to be handed over in
// several passes.
constexpr qint64 kMaxPass = 1 << 30; // what one zlib call is offered at most
constexpr unsigned char kGzipHeader[10] = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0};
constexpr unsigned char kLzoEndMarker[3] = {0x11, 0x00, 0x00};
// LZO1X cannot expand a byte of input into more than 255 bytes of output; a
// prefix announcing more is corrupt and must not make us allocate it.
constexpr int64_t kLzoMaxExpansion = 256;

// The static local runs lzo_init once, on the first call, and keeps its answer; after a failure
// both LZO routines keep returning false.
bool LzoReady() {
    static const bool ready = lzo_init() == LZO_E_OK;
    return ready;
}

[[noreturn]] void DataError() {
    throw EZDecompressionError(Z_DATA_ERROR);
}

// Positive codes such as Z_STREAM_END are not errors and are passed on, because the compressor's
// loop needs to see them.
int CheckDeflate(int result) {
    if (result < 0)
        throw EZCompressionError(result);
    return result;
}

// Reads one byte at the source's position; -1 at its end.
int ReadByte(TMemoryStream* source) {
    // Unsigned, so that a byte 0xFF is returned as 255 and cannot be mistaken for the -1 that
    // marks the end.
    unsigned char byte;
    return source->Read(&byte, 1) == 1 ? byte : -1;
}

// Stops at a zero byte or at the end of the source. A missing terminator is not reported here; the
// position check after the header in GzipDecompressStream catches it.
void SkipZeroTerminated(TMemoryStream* source) {
    int byte;
    do
        byte = ReadByte(source);
    while (byte > 0);
}

// The bytes of a stream that is only read: never a private copy of a buffer its owner shares.
const char* Input(const TMemoryStream* source) {
    return source->Memory();
}

// Inflates the raw deflate data at source's position straight into dest's
// memory, leaving source right after it, and never lets dest grow past
// limit bytes; returns the CRC-32 of the bytes produced, taken while they are
// fresh.

uLong InflateRaw(TMemoryStream* source, TMemoryStream* dest, qint64 limit) {
    uLong crc = crc32_z(0, nullptr, 0);
    z_stream zs{};
    // Negative window bits select raw deflate data, with no header or checksum of zlib's own; the
    // caller handles the gzip header and trailer.
    int result = inflateInit2(&zs, -MAX_WBITS);
    if (result < 0)
        throw EZDecompressionError(result);
    try {
        result = Z_OK;
        // Input that runs out before Z_STREAM_END ends this loop without an exception. The source
        // is then at its end, so the caller's read of the 8-byte trailer fails and reports the
        // truncation.
        while (result != Z_STREAM_END && source->Position() < source->Size()) {
            const qint64 offered = std::min<qint64>(kMaxPass, source->Size() - source->Position());
            zs.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(Input(source) + source->Position()));
            zs.avail_in = static_cast<uInt>(offered);
            // A full output buffer calls for another round even when no input is left, since
            // inflate may still hold data it had no room to write.
            do {
                // Offer all the room already reserved: inflate then keeps its window copies to a minimum.
                const qint64 used = dest->Size();
                // With a capacity of 100000 and 90000 used, the 10000 free bytes are raised to
                // 32768; if limit is 95000, the room falls to 5000. Once used reaches limit, room
                // is 0.
                const qint64 room =
                    std::min(std::clamp<qint64>(dest->Capacity() - used, kChunk, kMaxPass), limit - used);
                // At the limit, one byte of room more tells whether the data ends or would go beyond it.
                unsigned char beyond;
                if (room > 0)
                    dest->SetSize(used + room);
                // The address is taken again in each round, after SetSize, because growing dest
                // can move its memory.
                zs.next_out = room > 0 ? reinterpret_cast<Bytef*>(dest->Memory() + used) : &beyond;
                zs.avail_out = room > 0 ? static_cast<uInt>(room) : 1;
                result = inflate(&zs, Z_NO_FLUSH);
                if (room <= 0 && zs.avail_out == 0)
                    throw EZDecompressionError(Z_BUF_ERROR); // more than the caller allows
                const qint64 produced = room > 0 ? room - zs.avail_out : 0;
                // Cuts off the room inflate did not fill, so that dest's size is the count of real
                // bytes and the next round starts writing right behind them.
                dest->SetSize(used + produced);
                // Z_BUF_ERROR here means that inflate could make no progress, not that the data is
                // bad; it ends the inner loop, and the outer one decides whether there is more
                // input.
                if (result < 0 && result != Z_BUF_ERROR)
                    throw EZDecompressionError(result);
                crc = crc32_z(crc, reinterpret_cast<const Bytef*>(dest->Memory() + used), z_size_t(produced));
            } while (result != Z_STREAM_END && result != Z_BUF_ERROR && (zs.avail_out == 0 || zs.avail_in > 0));
            // Input that inflate left untouched is not counted: with 500 bytes offered and 8 left
            // over, the position moves by 492 and stands at the trailer.
            source->SetPosition(source->Position() + offered - zs.avail_in);
        }
    } catch (...) {
        // z_stream has no destructor, so its state must be released before the exception travels
        // on.
        inflateEnd(&zs);
        throw;
    }
    result = inflateEnd(&zs);
    if (result < 0)
        throw EZDecompressionError(result);
    return crc;
}

} // namespace

// Returns string literals, so the pointer stays valid and needs no freeing; an unlisted code gives
// an empty text, not null.
const char* ZLibErrorText(int code) {
    switch (code) {
    case Z_NEED_DICT:
        return "Need dictionary";
    case Z_STREAM_END:
        return "Stream end";
    case Z_OK:
        return "OK";
    case Z_ERRNO:
        return "File error";
    case Z_STREAM_ERROR:
        return "Stream error";
    case Z_DATA_ERROR:
        return "Data error";
    case Z_MEM_ERROR:
        return "Insufficient memory";
    case Z_BUF_ERROR:
        return "Buffer error";
    case Z_VERSION_ERROR:
        return "Incompatible version";
    default:
        return "";
    }
}

EZLibError::EZLibError(int code) : Exception(ZLibErrorText(code)), m_errorCode(code) {}

void GzipCompressStream(TMemoryStream* source, TMemoryStream* dest) {
    const qint64 start = source->Position();
    // A position beyond the end counts as no input. The result is still a complete member, with an
    // empty deflate stream between header and trailer.
    const qint64 length = std::max<qint64>(source->Size() - start, 0);
    const auto* input = reinterpret_cast<const Bytef*>(Input(source) + start);
    const uLong crc = crc32_z(crc32_z(0, nullptr, 0), input, static_cast<z_size_t>(length));

    dest->SetPosition(dest->Size());
    dest->Write(kGzipHeader, sizeof kGzipHeader);

    z_stream zs{};
    // Stays outside the try block: if the initialisation fails, there is no deflate state to end.
    CheckDeflate(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY));
    unsigned char out[kChunk];
    try {
        // Drains deflate through the fixed buffer. Without a flush it stops once the input is
        // consumed, as output still held inside comes with a later call; with Z_FINISH it must go
        // on until Z_STREAM_END, or the end of the data would be lost.
        auto pump = [&](int flush) {
            int result;
            do {
                zs.next_out = out;
                zs.avail_out = kChunk;
                result = CheckDeflate(deflate(&zs, flush));
                dest->Write(out, kChunk - zs.avail_out);
            } while (flush == Z_FINISH ? result != Z_STREAM_END : zs.avail_in > 0);
        };
        // 70000 bytes go in as 32768, 32768 and 4464.
        for (qint64 offset = 0; offset < length; offset += kChunk) {
            zs.next_in = const_cast<Bytef*>(input + offset);
            zs.avail_in = static_cast<uInt>(std::min<qint64>(kChunk, length - offset));
            pump(Z_NO_FLUSH);
        }
        pump(Z_FINISH);
    } catch (...) {
        deflateEnd(&zs);
        throw;
    }
    CheckDeflate(deflateEnd(&zs));
    // Deflate read through a pointer and did not move the source, so its position is set to the
    // end here.
    source->SetPosition(source->Size());

    unsigned char trailer[8];
    qToLittleEndian<quint32>(static_cast<quint32>(crc), trailer);
    // The gzip length field holds the size modulo 2^32, so 5 GiB is stored as 1 GiB; the
    // decompressor narrows its own count in the same way before comparing.
    qToLittleEndian<quint32>(static_cast<quint32>(length), trailer + 4);
    dest->Write(trailer, sizeof trailer);
}

void GzipDecompressStream(TMemoryStream* source, TMemoryStream* dest, qint64 maxBytes) {
    unsigned char header[10];
    if (source->Read(header, 10) != 10 || header[0] != 0x1F || header[1] != 0x8B || header[2] != Z_DEFLATED ||
        (header[3] & 0xE0) != 0)
        DataError();
    const unsigned flags = header[3];
    // The optional header parts have a fixed order: extra field, name, comment, header checksum.
    // Testing the flags in another order would misplace the start of the deflate data.
    if (flags & 0x04) {
        unsigned char extraLength[2];
        if (source->Read(extraLength, 2) != 2)
            DataError();
        source->SetPosition(source->Position() + qFromLittleEndian<quint16>(extraLength));
    }
    if (flags & 0x08)
        SkipZeroTerminated(source);
    if (flags & 0x10)
        SkipZeroTerminated(source);
    if (flags & 0x02)
        source->SetPosition(source->Position() + 2);
    // Catches a header whose optional parts use up the source or are skipped beyond it.
    if (source->Position() >= source->Size())
        DataError();

    dest->SetPosition(dest->Size());
    const qint64 start = dest->Size();
    // The trailer of a member that ends the stream tells the size to expect; deflate
    // never expands more than 1032-fold, so a larger claim is not believed.
    if (source->Size() >= 8) {
        const qint64 claimed = qFromLittleEndian<quint32>(Input(source) + source->Size() - 4);
        // This is a reservation, not a decision on the size. With 1000 bytes left and a claim of
        // 4000000000, at most 1032000 bytes are reserved; if other data follows the member, the
        // claim is meaningless but the result is unaffected.
        dest->Reserve(start + std::min({claimed, (source->Size() - source->Position()) * 1032, maxBytes}));
    }
    // InflateRaw compares its limit with dest's whole size, so the bytes dest held already are
    // added to maxBytes.
    const uLong crc = InflateRaw(source, dest, start + maxBytes);

    unsigned char trailer[8];
    if (source->Read(trailer, 8) != 8)
        DataError();
    const qint64 produced = dest->Size() - start;
    if (qFromLittleEndian<quint32>(trailer) != static_cast<quint32>(crc) ||
        qFromLittleEndian<quint32>(trailer + 4) != static_cast<quint32>(produced))
        DataError();
}

bool LzoCompressStream(TMemoryStream* source, TMemoryStream* dest) {
    try {
        const qint64 n = source->Size();
        // The long prefix has 15 bits in its first word and 16 in its second, so 31 bits is the
        // largest length it can express.
        if (!LzoReady() || n > 0x7FFFFFFF)
            return false;
        // Data that does not compress grows a little, and lzo1x_1_compress takes no output limit,
        // so room for the worst case and the prefix must exist beforehand. The size is cut to what
        // was written below.
        dest->SetSize(n + n / 8 + 71);
        auto* out = reinterpret_cast<unsigned char*>(dest->Memory());
        qsizetype prefix;
        // Bit 15 of the first word tells the two prefixes apart. A length of 100000 is stored as
        // 1696 with bit 15 set, then 3; decoding gives 3 * 32768 + 1696. Empty input yields just a
        // two-byte zero prefix.
        if (n < 32768) {
            qToLittleEndian<quint16>(static_cast<quint16>(n), out);
            prefix = 2;
        } else {
            qToLittleEndian<quint16>(static_cast<quint16>((n & 0x7FFF) | 0x8000), out);
            qToLittleEndian<quint16>(static_cast<quint16>(n >> 15), out + 2);
            prefix = 4;
        }
        lzo_uint written = 0;
        if (n > 0) {
            alignas(16) unsigned char dictionary[LZO1X_1_MEM_COMPRESS];
            if (lzo1x_1_compress(reinterpret_cast<const unsigned char*>(Input(source)), static_cast<lzo_uint>(n),
                                 out + prefix, &written, dictionary) != LZO_E_OK ||
                written < sizeof kLzoEndMarker)
                return false;
            written -= sizeof kLzoEndMarker; // the form carries no end-of-stream marker
        }
        dest->SetSize(prefix + static_cast<qint64>(written));
        dest->SetPosition(0);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool LzoDecompressStream(TMemoryStream* source, TMemoryStream* dest, qint64 maxBytes) {
    const auto fail = [dest] {
        dest->SetSize(0);
        dest->SetPosition(0);
        return false;
    };
    try {
        const auto* in = reinterpret_cast<const unsigned char*>(Input(source));
        const qint64 size = source->Size();
        if (!LzoReady() || size < 2)
            return fail();
        qint64 n = qFromLittleEndian<quint16>(in);
        qsizetype prefix = 2;
        if (n & 0x8000) {
            if (size < 4)
                return fail();
            n = (n & 0x7FFF) | (qint64(qFromLittleEndian<quint16>(in + 2)) << 15);
            prefix = 4;
        }
        const qint64 bodyLength = size - prefix;
        // Tested before dest is sized, so a false prefix costs no memory: a body of 10 bytes may
        // announce at most 11 * 256 = 2816 bytes.
        if (n > (bodyLength + 1) * kLzoMaxExpansion || n > maxBytes)
            return fail();
        dest->SetSize(n);
        dest->SetPosition(0);
        if (n == 0)
            return true;
        // The library's safe decoder wants the end-of-stream marker back; it then
        // stays within the input and within n output bytes.
        QByteArray body(bodyLength + qsizetype(sizeof kLzoEndMarker), Qt::Uninitialized);
        std::memcpy(body.data(), in + prefix, static_cast<size_t>(bodyLength));
        std::memcpy(body.data() + bodyLength, kLzoEndMarker, sizeof kLzoEndMarker);
        // Goes in as the room available and comes back as the number of bytes written.
        lzo_uint produced = static_cast<lzo_uint>(n);
        const int result =
            lzo1x_decompress_safe(reinterpret_cast<const unsigned char*>(body.constData()), lzo_uint(body.size()),
                                  reinterpret_cast<unsigned char*>(dest->Memory()), &produced, nullptr);
        // Output shorter than the prefix announced is a failure too, even if the decoder itself
        // reports success.
        return result == LZO_E_OK && produced == lzo_uint(n) ? true : fail();
    } catch (const std::exception&) {
        return fail();
    }
}

bool CompressStream(QByteArrayView mode, TMemoryStream* source, TMemoryStream* dest) {
    if (!source || !dest)
        return false;
    if (mode == "LZO")
        return LzoCompressStream(source, dest);
    try {
        GzipCompressStream(source, dest);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool DecompressStream(QByteArrayView mode, TMemoryStream* source, TMemoryStream* dest, qint64 maxBytes) {
    if (!source || !dest)
        return false;
    if (mode == "LZO")
        return LzoDecompressStream(source, dest, maxBytes);
    // Content may have been appended before an error shows, for instance a wrong CRC, so the old
    // size is kept to roll dest back.
    const qint64 before = dest->Size();
    try {
        GzipDecompressStream(source, dest, maxBytes);
        return true;
    } catch (const std::exception&) {
        dest->SetSize(before);
        return false;
    }
}
