// The named-field parcel every request, response and pushed message travels in.
// One memory block holds the whole content in the layout of its binary image:
// head room, a directory of 40-byte entries filled from the top down, then the
// data area, so that saving is one copy and framing for the socket none at all.
#pragma once

#include "MemoryStream.h"
#include "MwFish.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <cstdint>
#include <memory>

enum TMwValueType : uint8_t {
    pvInteger = 6,
    pvInt64 = 7,
    pvBoolean = 11,
    pvRawString = 32,
    pvText = 34,
    pvBinary = 41,
};

// Attribute of every field this system writes: an ordinary input value.
inline constexpr uint8_t paInput = 1;

// One directory entry as read back: the stored name trimmed, and the value
// bytes clipped to the data area.
struct TMwFieldView {
    QByteArray Name;
    uint8_t Attr = 0;
    uint8_t Type = 0;
    QByteArrayView Value;
};

class TMwParcel {
public:
    static constexpr int kMaxFields = 128;
    static constexpr int kBlockSize = 8192;
    static constexpr int kHeadRoom = 32;
    static constexpr int kEntrySize = 40;
    static constexpr int kNameSize = 30;
    static constexpr int kMaxNameLength = 29;
    static constexpr int kDataOrigin = kHeadRoom + kMaxFields * kEntrySize; // 5152
    static constexpr int kImageHeader = 8;

    TMwParcel();
    ~TMwParcel();
    TMwParcel(const TMwParcel&) = delete;
    TMwParcel& operator=(const TMwParcel&) = delete;

    const QByteArray& CipherKey() const { return m_cipherKey; }
    void SetCipherKey(QByteArrayView key);

    int FieldCount() const { return m_fieldCount; }
    int DataSize() const { return m_dataSize; }
    // Bytes of the binary image: header, directory and data.
    int64_t ImageLength() const { return kImageHeader + int64_t(kEntrySize) * m_fieldCount + m_dataSize; }
    int WireLength() const { return m_wireLength; }

    int IndexOfField(QByteArrayView name) const;
    bool FieldExists(QByteArrayView name) const { return IndexOfField(name) != -1; }
    // Entry index (0-based, in order of creation); index must be below FieldCount.
    TMwFieldView FieldAt(int index) const;

    void PutInteger(QByteArrayView name, int32_t value, uint8_t attr = paInput);
    void PutInt64(QByteArrayView name, int64_t value, uint8_t attr = paInput);
    void PutBoolean(QByteArrayView name, bool value, uint8_t attr = paInput);
    void PutRawString(QByteArrayView name, QByteArrayView value, uint8_t attr = paInput);
    void PutText(QByteArrayView name, const QString& value, uint8_t attr = paInput);
    void PutCipherString(QByteArrayView name, QByteArrayView plain);
    bool PutBinary(QByteArrayView name, QByteArrayView bytes, uint8_t attr = paInput);
    bool PutStream(QByteArrayView name, TMemoryStream* stream, uint8_t attr = paInput);
    bool PutParcel(QByteArrayView name, const TMwParcel* parcel, uint8_t attr = paInput);

    int32_t GetInteger(QByteArrayView name) const;
    int64_t GetInt64(QByteArrayView name) const;
    bool GetBoolean(QByteArrayView name) const;
    QByteArray GetRawString(QByteArrayView name) const;
    QString GetText(QByteArrayView name) const;
    QByteArray GetCipherString(QByteArrayView name) const;
    bool GetStream(QByteArrayView name, TMemoryStream* stream) const;
    bool GetParcel(QByteArrayView name, TMwParcel* parcel) const;

    void Clear();
    bool SaveToStream(TMemoryStream* stream) const;
    bool LoadFromStream(TMemoryStream* stream);
    bool LoadFromBytes(QByteArrayView bytes);
    bool ToWireBytes(QByteArray& bytes) const;
    // Writes the wire bytes into the head room and returns their start; needs at least one field.
    const char* FrameInPlace();

    // The pvText framing, in the system ANSI code page, and its reader.
    static QByteArray EncodeText(const QString& text);
    static QString DecodeText(QByteArrayView value);
    // Deciphers a stored value with key as GetCipherString does; empty on any error.
    static QByteArray DecipherValue(QByteArrayView value, QByteArrayView key);

private:
    enum class PutResult { Written, TypeClash };

    char* EntryAt(int index) const { return m_buffer + (kDataOrigin - kEntrySize) - kEntrySize * index; }
    char* Data() const { return m_buffer + kDataOrigin; }
    int EntryOffset(int index) const;
    int EntryLength(int index) const;
    void SetEntryOffset(int index, int offset);
    void SetEntryLength(int index, int length);
    QByteArrayView ValueOf(int index) const;
    QByteArrayView ValueOf(QByteArrayView name) const;
    template <typename T> T GetFixed(QByteArrayView name) const;

    void PutFixed(QByteArrayView name, TMwValueType type, const void* value, int width, uint8_t attr);
    PutResult PutVariable(QByteArrayView name, TMwValueType type, QByteArrayView value, uint8_t attr);
    PutResult PutStreamContent(QByteArrayView name, TMemoryStream* stream, uint8_t attr);
    int AppendEntry(QByteArrayView name, TMwValueType type, int length, uint8_t attr);
    void Reserve(int64_t bytesNeeded, bool oneBlock);
    void CheckExtent(int index, int width) const;
    const TMwFish& Cipher() const;

    QByteArray m_cipherKey;
    int m_fieldCount = 0;
    int m_dataSize = 0;
    char* m_buffer = nullptr;
    int m_blockCount = 0;
    mutable std::shared_ptr<const TMwFish> m_cipher; // keyed on first use; shared by parcels keyed alike
    int m_wireLength = 0;
};
