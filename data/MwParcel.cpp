/*
 * Keeps named, typed values in one allocated buffer: a directory of entries that grows downward
 * from kDataOrigin and a data area that grows upward from it. The used part is therefore one
 * unbroken run, which is saved, framed and loaded with a single copy. A put looks the name up,
 * then appends an entry or rewrites the value in place, shifting later data when the length
 * changes. The getters hold offsets and lengths to the data area, since a loaded image is not
 * checked entry by entry. A put, load or clear may move or free the buffer, which ends the life of
 * views into it.
 */
#include "MwParcel.h"

#include "HexDigits.h"
#include "MwCodePage.h"
#include "MwDefaults.h"

#include <QtEndian>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

constexpr int64_t RoundToBlocks(int64_t bytes) {
    return (bytes + TMwParcel::kBlockSize - 1) / TMwParcel::kBlockSize * TMwParcel::kBlockSize;
}

bool IsFixedWidth(TMwValueType type) {
    return type == pvInteger || type == pvInt64 || type == pvBoolean;
}

char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

// The stored name field cut at its first zero byte and trimmed of bytes <= 0x20.
QByteArrayView StoredName(const char* entry) {
    const auto* p = reinterpret_cast<const unsigned char*>(entry);
    int end = 0;
    while (end < TMwParcel::kNameSize && p[end] != 0)
        ++end;
    int begin = 0;
    while (begin < end && p[begin] <= 0x20)
        ++begin;
    while (end > begin && p[end - 1] <= 0x20)
        --end;
    return QByteArrayView(entry + begin, end - begin);
}

// Whether the name field holds nothing but bytes <= 0x20 from offset `from` up to its first zero byte.
bool IsBlankTail(const char* entry, qsizetype from) {
    for (qsizetype i = from; i < TMwParcel::kNameSize && entry[i] != 0; ++i)
        if (static_cast<unsigned char>(entry[i]) > 0x20)
            return false;
    return true;
}

bool SameName(QByteArrayView stored, QByteArrayView wanted) {
    if (stored.size() != wanted.size())
        return false;
    for (qsizetype i = 0; i < stored.size(); ++i)
        if (AsciiLower(stored[i]) != AsciiLower(wanted[i]))
            return false;
    return true;
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

void WriteHex4(char* out, unsigned value) {
    for (int i = 3; i >= 0; --i) {
        out[i] = kHexDigits[value & 15];
        value >>= 4;
    }
}

// Four characters read as hexadecimal (either case); -1 when they are not.
int ReadHex4(const char* in) {
    int value = 0;
    for (int i = 0; i < 4; ++i) {
        const int digit = HexDigitValue(in[i]);
        if (digit < 0)
            return -1;
        value = value << 4 | digit;
    }
    return value;
}

// Eight decimal digits packed two per byte, most significant pair first; -1 when a nibble is not a digit.
int64_t ReadPackedDecimal(const char* in) {
    // The bytes 00 04 00 00 are the digits 00040000 and give 40000. The largest value is 99999999.
    int64_t value = 0;
    for (int i = 0; i < 4; ++i) {
        const auto byte = static_cast<unsigned char>(in[i]);
        for (int nibble : {byte >> 4, byte & 15}) {
            if (nibble > 9)
                return -1;
            value = value * 10 + nibble;
        }
    }
    return value;
}

// Fills from the last byte backwards and keeps eight digits; a larger value would lose its leading
// ones, so EncodeText limits the length first.
void WritePackedDecimal(char* out, int64_t value) {
    for (int i = 3; i >= 0; --i) {
        const int low = int(value % 10);
        value /= 10;
        const int high = int(value % 10);
        value /= 10;
        out[i] = static_cast<char>(high << 4 | low);
    }
}

QByteArray DecimalText(int64_t value) {
    return QByteArray::number(static_cast<qlonglong>(value));
}

} // namespace

TMwParcel::TMwParcel() {
    // One shared copy of the default key: a new parcel costs no allocation for it.
    static const QByteArray defaultKey(kDefaultParcelKey.data(), qsizetype(kDefaultParcelKey.size()));
    m_cipherKey = defaultKey;
}

TMwParcel::~TMwParcel() {
    std::free(m_buffer);
}

// A key outside 1 to 56 bytes is ignored without a report, and the former key stays in force.
// Values already stored under the former key are not enciphered anew.
void TMwParcel::SetCipherKey(QByteArrayView key) {
    if (key.size() < 1 || key.size() > 56 || key == QByteArrayView(m_cipherKey))
        return;
    m_cipherKey = key.toByteArray();
    // The cipher follows the key: it is keyed again on its next use.
    m_cipher.reset();
}

// An entry holds the name field, the attribute at byte 30, the type at byte 31, and the offset and
// length as little-endian 32-bit numbers at 32 and 36. The offset counts from the start of the
// data area. These accessors do not check index.
int TMwParcel::EntryOffset(int index) const {
    return qFromLittleEndian<qint32>(EntryAt(index) + 32);
}
int TMwParcel::EntryLength(int index) const {
    return qFromLittleEndian<qint32>(EntryAt(index) + 36);
}
void TMwParcel::SetEntryOffset(int index, int offset) {
    qToLittleEndian<qint32>(offset, EntryAt(index) + 32);
}
void TMwParcel::SetEntryLength(int index, int length) {
    qToLittleEndian<qint32>(length, EntryAt(index) + 36);
}

int TMwParcel::IndexOfField(QByteArrayView name) const {
    // Stored names are trimmed before comparing, so a name with a blank or
    // control byte at either end, or longer than the field, never matches.
    const qsizetype length = name.size();
    if (length > 0 && (static_cast<unsigned char>(name[0]) <= 0x20 ||
                       static_cast<unsigned char>(name[length - 1]) <= 0x20 || length > kNameSize))
        return -1;
    for (int i = 0; i < m_fieldCount; ++i) {
        const char* entry = EntryAt(i);
        // An empty name, or a stored name that starts with a blank, needs the trimmed form.
        // Otherwise comparing the first bytes and checking the rest for blanks gives the same
        // answer without measuring the field: ID matches "ID   " but not "IDX  ".
        if (length == 0 || static_cast<unsigned char>(entry[0]) <= 0x20) {
            if (SameName(StoredName(entry), name))
                return i;
        } else if (SameName(QByteArrayView(entry, length), name) && IsBlankTail(entry, length)) {
            return i;
        }
    }
    return -1;
}

QByteArrayView TMwParcel::ValueOf(int index) const {
    // A loaded image may carry any offsets: never hand out bytes outside the data area.
    const int offset = EntryOffset(index);
    const int length = EntryLength(index);
    // With 50 bytes of data, an entry at offset 10 with length 100 gives 40 bytes. An empty view
    // may thus mean an empty value or an entry that points outside.
    if (offset < 0 || length <= 0 || offset >= m_dataSize)
        return {};
    return QByteArrayView(Data() + offset, std::min(length, m_dataSize - offset));
}

QByteArrayView TMwParcel::ValueOf(QByteArrayView name) const {
    const int index = IndexOfField(name);
    return index < 0 ? QByteArrayView() : ValueOf(index);
}

TMwFieldView TMwParcel::FieldAt(int index) const {
    const char* entry = EntryAt(index);
    return {StoredName(entry).toByteArray(), static_cast<uint8_t>(entry[30]), static_cast<uint8_t>(entry[31]),
            ValueOf(index)};
}

// Grows the buffer when needed and does not shrink it. One more block is enough for a fixed value,
// which has at most 8 bytes. realloc may move the buffer, so pointers from EntryAt and Data have
// to be taken again afterwards. If it fails, the old buffer and its content stay valid.
void TMwParcel::Reserve(int64_t bytesNeeded, bool oneBlock) {
    const int64_t capacity = int64_t(m_blockCount) * kBlockSize;
    if (capacity >= bytesNeeded)
        return;
    const int64_t newSize = oneBlock ? capacity + kBlockSize : RoundToBlocks(bytesNeeded);
    if (newSize > std::numeric_limits<int32_t>::max())
        throw Exception("Reallocate memory block failed!");
    char* grown = static_cast<char*>(std::realloc(m_buffer, static_cast<size_t>(newSize)));
    if (!grown)
        throw Exception("Reallocate memory block failed!");
    m_buffer = grown;
    m_blockCount = int(newSize / kBlockSize);
}

// Writes the entry but neither the value nor m_dataSize: the caller copies the value to the end of
// the data and then adds its length. All that can raise comes before m_fieldCount is raised, so a
// failed append leaves the fields as they were. The name is cut to kMaxNameLength bytes.
int TMwParcel::AppendEntry(QByteArrayView name, TMwValueType type, int length, uint8_t attr) {
    if (m_fieldCount >= kMaxFields)
        throw Exception("Too many fields! (at most 128)");
    if (!m_buffer) {
        const int64_t size = IsFixedWidth(type) ? kBlockSize : RoundToBlocks(int64_t(kDataOrigin) + length);
        if (size > std::numeric_limits<int32_t>::max() || !(m_buffer = static_cast<char*>(std::malloc(size))))
            throw Exception("Out of memory!");
        m_blockCount = int(size / kBlockSize);
    }
    Reserve(int64_t(kDataOrigin) + m_dataSize + length, IsFixedWidth(type));
    const int index = m_fieldCount++;
    char* entry = EntryAt(index);
    std::memset(entry, ' ', kNameSize);
    std::memcpy(entry, name.data(), static_cast<size_t>(std::min<qsizetype>(name.size(), kMaxNameLength)));
    entry[30] = static_cast<char>(attr);
    entry[31] = static_cast<char>(type);
    SetEntryOffset(index, m_dataSize);
    SetEntryLength(index, length);
    return index;
}

void TMwParcel::CheckExtent(int index, int width) const {
    // The sum is taken in 64 bits, because an offset from a loaded image can be near the 32-bit
    // limit. Without this test a put could write outside the data.
    const int64_t offset = EntryOffset(index);
    if (offset < 0 || width < 0 || offset + width > m_dataSize)
        throw Exception("Field value lies outside the data area!");
}

void TMwParcel::PutFixed(QByteArrayView name, TMwValueType type, const void* value, int width, uint8_t attr) {
    int index = IndexOfField(name);
    if (index < 0) {
        index = AppendEntry(name, type, width, attr);
        std::memcpy(Data() + m_dataSize, value, static_cast<size_t>(width));
        m_dataSize += width;
        return;
    }
    // A field of another type is left unchanged, without a report. When the type matches, the
    // value is replaced but the attribute stays as first stored.
    if (static_cast<uint8_t>(EntryAt(index)[31]) != type)
        return;
    CheckExtent(index, width);
    std::memcpy(Data() + EntryOffset(index), value, static_cast<size_t>(width));
}

TMwParcel::PutResult TMwParcel::PutVariable(QByteArrayView name, TMwValueType type, QByteArrayView value,
                                            uint8_t attr) {
    // The limit keeps the conversion to int exact. value must not be a view into this parcel,
    // because the buffer may move and its bytes may shift before value is copied.
    if (value.size() > std::numeric_limits<int32_t>::max() - kDataOrigin)
        throw Exception("Reallocate memory block failed!");
    const int length = int(value.size());
    int index = IndexOfField(name);
    if (index < 0) {
        index = AppendEntry(name, type, length, attr);
        if (length > 0)
            std::memcpy(Data() + m_dataSize, value.data(), static_cast<size_t>(length));
        m_dataSize += length;
        return PutResult::Written;
    }
    if (static_cast<uint8_t>(EntryAt(index)[31]) != type)
        return PutResult::TypeClash;
    const int oldLength = EntryLength(index);
    // A negative stored length is refused here too; below it would become a huge size for memmove.
    CheckExtent(index, oldLength);
    const int offset = EntryOffset(index);
    if (oldLength != length) {
        // Suppose three values have offsets 0, 4, 7 and lengths 4, 3, 2, and the second grows to
        // 5. The first move closes its gap (2 bytes from 7 to 4, size 6), and the second opens the
        // new one (2 bytes from 4 to 9, size 11). The third offset becomes 4 + 5 = 9. Data() is
        // taken after Reserve, which may move the buffer.
        Reserve(int64_t(kDataOrigin) + m_dataSize - oldLength + length, false);
        char* data = Data();
        std::memmove(data + offset, data + offset + oldLength, static_cast<size_t>(m_dataSize - offset - oldLength));
        m_dataSize -= oldLength;
        SetEntryLength(index, length);
        if (length > 0) {
            std::memmove(data + offset + length, data + offset, static_cast<size_t>(m_dataSize - offset));
            m_dataSize += length;
        }
        // Entries of a loaded image may hold any numbers; the sum wraps like the 32-bit field it fills.
        for (int later = index + 1; later < m_fieldCount; ++later)
            SetEntryOffset(later, int(uint32_t(EntryOffset(later - 1)) + uint32_t(EntryLength(later - 1))));
    }
    if (length > 0)
        std::memcpy(Data() + offset, value.data(), static_cast<size_t>(length));
    return PutResult::Written;
}

void TMwParcel::PutInteger(QByteArrayView name, int32_t value, uint8_t attr) {
    const auto le = qToLittleEndian(value);
    PutFixed(name, pvInteger, &le, 4, attr);
}

void TMwParcel::PutInt64(QByteArrayView name, int64_t value, uint8_t attr) {
    const auto le = qToLittleEndian(value);
    PutFixed(name, pvInt64, &le, 8, attr);
}

void TMwParcel::PutBoolean(QByteArrayView name, bool value, uint8_t attr) {
    const char byte = value ? 1 : 0;
    PutFixed(name, pvBoolean, &byte, 1, attr);
}

void TMwParcel::PutRawString(QByteArrayView name, QByteArrayView value, uint8_t attr) {
    PutVariable(name, pvRawString, value, attr);
}

void TMwParcel::PutText(QByteArrayView name, const QString& value, uint8_t attr) {
    PutVariable(name, pvText, EncodeText(value), attr);
}

// Unlike PutStream, this answers false for a type clash as well as for an exception.
bool TMwParcel::PutBinary(QByteArrayView name, QByteArrayView bytes, uint8_t attr) {
    try {
        return PutVariable(name, pvBinary, bytes, attr) == PutResult::Written;
    } catch (const std::exception&) {
        return false;
    }
}

TMwParcel::PutResult TMwParcel::PutStreamContent(QByteArrayView name, TMemoryStream* stream, uint8_t attr) {
    if (!stream || stream->Size() == 0)
        return PutVariable(name, pvBinary, {}, attr);
    stream->SetPosition(0);
    const PutResult result = PutVariable(name, pvBinary, stream->Bytes(), attr);
    stream->SetPosition(0);
    return result;
}

bool TMwParcel::PutStream(QByteArrayView name, TMemoryStream* stream, uint8_t attr) {
    // A type clash counts as done, as callers of the stream puts have always seen it;
    // a failed allocation does not.
    try {
        PutStreamContent(name, stream, attr);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Stores a snapshot of the other parcel's image; later changes to that parcel do not reach it. A
// null parcel stores nothing.
bool TMwParcel::PutParcel(QByteArrayView name, const TMwParcel* parcel, uint8_t attr) {
    TMemoryStream image;
    if (!parcel || !parcel->SaveToStream(&image))
        return false;
    return PutStream(name, &image, attr);
}

namespace {

// A keyed cipher costs a key schedule, as much work as enciphering some thousand blocks; parcels keyed
// alike share one. Each thread keeps the few it keyed last, and a keyed cipher is never changed.
std::shared_ptr<const TMwFish> KeyedCipher(const QByteArray& key) {
    struct TEntry {
        QByteArray Key;
        std::shared_ptr<const TMwFish> Cipher;
    };
    thread_local std::array<TEntry, 4> recent;
    thread_local size_t next = 0;
    for (const TEntry& entry : recent)
        if (entry.Cipher && entry.Key == key)
            return entry.Cipher;
    auto cipher = std::make_shared<TMwFish>();
    cipher->SetKey(key);
    // The four places are refilled in turn, so a fifth key replaces the one keyed first. A parcel
    // that still uses the replaced cipher keeps it alive through its shared pointer.
    recent[next] = {key, cipher};
    next = (next + 1) % recent.size();
    return cipher;
}

} // namespace

const TMwFish& TMwParcel::Cipher() const {
    // The cipher is fetched on first use, so a parcel without cipher strings pays for no key
    // schedule. This writes m_cipher although the method is const.
    if (!m_cipher)
        m_cipher = KeyedCipher(m_cipherKey);
    return *m_cipher;
}

// The cipher text is stored as a raw string, so GetRawString answers it still enciphered. If
// enciphering raises, an empty value is stored and the caller is not told.
void TMwParcel::PutCipherString(QByteArrayView name, QByteArrayView plain) {
    QByteArray cipherText;
    if (!plain.isEmpty()) {
        try {
            cipherText = Cipher().EncryptString(plain);
        } catch (const std::exception&) {
            cipherText.clear();
        }
    }
    PutRawString(name, cipherText, paInput);
}

template <typename T> T TMwParcel::GetFixed(QByteArrayView name) const {
    const int index = IndexOfField(name);
    if (index < 0)
        return 0;
    // The getters read their width from the value's offset whatever its type, within the data area only.
    const int offset = EntryOffset(index);
    if (offset < 0 || offset >= m_dataSize)
        return 0;
    // The width comes from T, not from the stored length. Near the end of the data the absent high
    // bytes stay zero: if only 34 12 is left, a 32-bit read gives 0x1234.
    unsigned char bytes[sizeof(T)] = {};
    std::memcpy(bytes, Data() + offset, std::min<size_t>(sizeof(T), size_t(m_dataSize - offset)));
    return qFromLittleEndian<T>(bytes);
}

int32_t TMwParcel::GetInteger(QByteArrayView name) const {
    return GetFixed<int32_t>(name);
}
int64_t TMwParcel::GetInt64(QByteArrayView name) const {
    return GetFixed<int64_t>(name);
}
bool TMwParcel::GetBoolean(QByteArrayView name) const {
    return GetFixed<uint8_t>(name) != 0;
}

QByteArray TMwParcel::GetRawString(QByteArrayView name) const {
    return ValueOf(name).toByteArray();
}

QString TMwParcel::GetText(QByteArrayView name) const {
    return DecodeText(ValueOf(name));
}

QByteArray TMwParcel::GetCipherString(QByteArrayView name) const {
    const QByteArrayView value = ValueOf(name);
    if (value.isEmpty())
        return {};
    // A failure to decipher gives the same empty answer as an absent or empty field.
    try {
        return Cipher().DecryptString(value);
    } catch (const std::exception&) {
        return {};
    }
}

QByteArray TMwParcel::DecipherValue(QByteArrayView value, QByteArrayView key) {
    if (value.isEmpty())
        return {};
    try {
        TMwFish cipher;
        cipher.SetKey(key);
        return cipher.DecryptString(value);
    } catch (const std::exception&) {
        return {};
    }
}

bool TMwParcel::GetStream(QByteArrayView name, TMemoryStream* stream) const {
    if (!stream)
        return false;
    // An absent field leaves the stream empty and still answers true. GetParcel then fails,
    // because an empty image is shorter than its header.
    stream->Clear();
    stream->Write(ValueOf(name));
    stream->SetPosition(0);
    return true;
}

bool TMwParcel::GetParcel(QByteArrayView name, TMwParcel* parcel) const {
    if (!parcel)
        return false;
    try {
        TMemoryStream image;
        GetStream(name, &image);
        parcel->Clear();
        return parcel->LoadFromStream(&image);
    } catch (const std::exception&) {
        return false;
    }
}

// Drops the fields and the buffer; the cipher key and the cipher stay.
void TMwParcel::Clear() {
    std::free(m_buffer);
    m_buffer = nullptr;
    m_blockCount = 0;
    m_fieldCount = 0;
    m_dataSize = 0;
    m_wireLength = 0;
}

bool TMwParcel::SaveToStream(TMemoryStream* stream) const {
    if (!stream)
        return false;
    try {
        stream->Clear();
        char header[kImageHeader];
        qToLittleEndian<qint32>(m_fieldCount, header);
        qToLittleEndian<qint32>(m_dataSize, header + 4);
        stream->Write(header, kImageHeader);
        // The directory ends where the data begins, so one write covers both, latest entry first.
        // Without fields there may be no buffer to read from.
        if (m_fieldCount > 0)
            stream->Write(m_buffer + kDataOrigin - kEntrySize * m_fieldCount,
                          int64_t(kEntrySize) * m_fieldCount + m_dataSize);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool TMwParcel::LoadFromBytes(QByteArrayView bytes) {
    if (bytes.size() < kImageHeader) {
        Clear();
        return false;
    }
    // Read as unsigned, so a negative number in the image turns into a very large one and fails
    // the limits below.
    const auto count = qFromLittleEndian<quint32>(bytes.data());
    const auto dataSize = qFromLittleEndian<quint32>(bytes.data() + 4);
    if (count == 0) {
        Clear();
        return true;
    }
    const int64_t body = int64_t(kEntrySize) * count + dataSize;
    // More entries than the directory holds, or a data size past what a parcel can address, is refused.
    if (count > kMaxFields || dataSize > uint32_t(std::numeric_limits<int32_t>::max() - kDataOrigin) ||
        bytes.size() - kImageHeader < body) {
        Clear();
        return false;
    }
    const int64_t size = RoundToBlocks(int64_t(dataSize) + kDataOrigin);
    // The buffer is fitted to the image and may shrink here. Its former content does not matter,
    // as the copy below replaces it. If realloc fails, the old buffer is still owned, and Clear
    // frees it.
    if (size != int64_t(m_blockCount) * kBlockSize) {
        char* resized = static_cast<char*>(std::realloc(m_buffer, static_cast<size_t>(size)));
        if (!resized) {
            Clear();
            return false;
        }
        m_buffer = resized;
        m_blockCount = int(size / kBlockSize);
    }
    m_fieldCount = int(count);
    m_dataSize = int(dataSize);
    // The start depends on the new field count, so that the directory again ends at kDataOrigin.
    // Offsets and lengths are taken over unchecked; readers and puts test them on use.
    std::memcpy(m_buffer + kDataOrigin - kEntrySize * m_fieldCount, bytes.data() + kImageHeader,
                static_cast<size_t>(body));
    return true;
}

bool TMwParcel::LoadFromStream(TMemoryStream* stream) {
    if (!stream) {
        Clear();
        return false;
    }
    // The image is read from the stream's start, whatever its position.
    return LoadFromBytes(stream->Bytes());
}

bool TMwParcel::ToWireBytes(QByteArray& bytes) const {
    try {
        // The leading number counts the image alone, not itself or the carriage return: an image
        // of 150 bytes goes out as 150, a carriage return and the image, 154 bytes in all.
        const int64_t imageLength = kImageHeader + int64_t(kEntrySize) * m_fieldCount + m_dataSize;
        bytes = DecimalText(imageLength);
        bytes.append('\r');
        const qsizetype textLength = bytes.size();
        bytes.resize(textLength + imageLength);
        char* out = bytes.data() + textLength;
        qToLittleEndian<qint32>(m_fieldCount, out);
        qToLittleEndian<qint32>(m_dataSize, out + 4);
        if (m_fieldCount > 0)
            std::memcpy(out + kImageHeader, m_buffer + kDataOrigin - kEntrySize * m_fieldCount,
                        static_cast<size_t>(imageLength - kImageHeader));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Builds the same frame as ToWireBytes without copying the fields, by writing the header and the
// length text into the unused space just below the directory. kDataOrigin has to leave room there
// for the header and up to 11 bytes of text even when the directory is full. The answer points
// into the buffer, and m_wireLength holds its length. An empty parcel gives null, while
// ToWireBytes still writes a header.
const char* TMwParcel::FrameInPlace() {
    if (m_fieldCount == 0) {
        m_wireLength = 0;
        return nullptr;
    }
    char* header = m_buffer + kDataOrigin - kEntrySize * m_fieldCount - kImageHeader;
    qToLittleEndian<qint32>(m_fieldCount, header);
    qToLittleEndian<qint32>(m_dataSize, header + 4);
    const int64_t imageLength = kImageHeader + int64_t(kEntrySize) * m_fieldCount + m_dataSize;
    QByteArray text = DecimalText(imageLength);
    text.append('\r');
    char* start = header - text.size();
    std::memcpy(start, text.constData(), static_cast<size_t>(text.size()));
    m_wireLength = int(text.size() + imageLength);
    return start;
}

QByteArray TMwParcel::EncodeText(const QString& text) {
    const int64_t n = text.size();
    if (n > 99'999'999)
        throw Exception("Text too long! (at most 99999999 characters)");
    const unsigned codePage = SystemAnsiCodePage();
    // The value is the code page in 4 hex digits, the length in 4 bytes, the UTF-16 units in
    // little-endian order and a 4-digit check. For "Hi" under code page 1252 that is 04E4, 0002, 4
    // bytes of text and 04E6, which is 1252 xor 2: 16 bytes.
    QByteArray value(12 + 2 * n, Qt::Uninitialized);
    char* out = value.data();
    WriteHex4(out, codePage);
    // The reader picks the form from the byte count: 32767 units are 65534 bytes and read as
    // hexadecimal, 32768 units are 65536 bytes and read as packed decimal. Both limits must change
    // together.
    if (n < 32768)
        WriteHex4(out + 4, unsigned(n));
    else
        WritePackedDecimal(out + 4, n);
    const auto* units = reinterpret_cast<const char16_t*>(text.constData());
    for (int64_t i = 0; i < n; ++i)
        qToLittleEndian<quint16>(units[i], out + 8 + 2 * i);
    WriteHex4(out + 8 + 2 * n, unsigned((codePage ^ uint64_t(n)) & 0xFFFF));
    return value;
}

QString TMwParcel::DecodeText(QByteArrayView value) {
    const int64_t length = value.size();
    if (length < 12)
        return {};
    const char* p = value.data();
    const int64_t b = length - 12;
    // Unreadable digits give -1, raised to 0 here and in the next line, and the test below then
    // refuses them.
    const int cp = std::max(ReadHex4(p), 0);
    const int64_t n = std::max<int64_t>(b > 65535 ? ReadPackedDecimal(p + 4) : ReadHex4(p + 4), 0);
    // The text must be a whole number of bytes per character. The test for b < n also catches an
    // empty text, which would pass the remainder test.
    if (cp == 0 || n == 0 || b < n || b % n != 0)
        return {};
    if (ReadHex4(p + length - 4) != int((cp ^ n) & 0xFFFF))
        return {};
    // One byte per character means text in the code page the value names. Otherwise b is at least
    // 2 * n, so the loop below stays inside the value.
    if (n == b)
        return AnsiToUnicode(QByteArrayView(p + 8, b), uint16_t(cp));
    QString text(qsizetype(n), Qt::Uninitialized);
    char16_t* units = reinterpret_cast<char16_t*>(text.data());
    for (int64_t i = 0; i < n; ++i)
        units[i] = qFromLittleEndian<quint16>(p + 8 + 2 * i);
    return text;
}
