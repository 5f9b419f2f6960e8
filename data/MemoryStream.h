// A byte stream held in memory with a read/write position: what the parcel,
// the compression routines and their callers hand each other.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <cstring>

class TMemoryStream {
public:
    TMemoryStream() = default;
    explicit TMemoryStream(QByteArray bytes) : m_data(std::move(bytes)) {}

    qint64 Size() const { return m_data.size(); }
    qint64 Capacity() const { return m_data.capacity(); }
    qint64 Position() const { return m_position; }
    void SetPosition(qint64 position) { m_position = position < 0 ? 0 : position; }

    // Resizes the content; the position is kept unless it would lie past the end.
    void SetSize(qint64 size) {
        Reserve(size);
        m_data.resize(size);
        if (m_position > size)
            m_position = size;
    }
    // Empties the stream; its memory is kept for the next content.
    void Clear() {
        m_data.resize(0);
        m_position = 0;
    }

    // Reads up to count bytes at the position and advances it; returns how many were read.
    qint64 Read(void* dest, qint64 count) {
        qint64 available = Size() - m_position;
        qint64 n = count < available ? count : available;
        if (n <= 0)
            return 0;
        std::memcpy(dest, m_data.constData() + m_position, static_cast<size_t>(n));
        m_position += n;
        return n;
    }

    // Writes count bytes at the position, growing the stream as needed, and advances the position.
    void Write(const void* src, qint64 count) {
        if (count <= 0)
            return;
        qint64 end = m_position + count;
        if (end > Size())
            SetSize(end);
        std::memcpy(m_data.data() + m_position, src, static_cast<size_t>(count));
        m_position = end;
    }
    void Write(QByteArrayView bytes) { Write(bytes.data(), bytes.size()); }

    // Makes room for size bytes without changing the content; growth doubles so appends stay linear.
    void Reserve(qint64 size) {
        if (size > m_data.capacity())
            m_data.reserve(size > 2 * m_data.capacity() ? size : 2 * m_data.capacity());
    }

    char* Memory() { return m_data.data(); }
    const char* Memory() const { return m_data.constData(); }
    const QByteArray& Bytes() const { return m_data; }

private:
    QByteArray m_data;
    qint64 m_position = 0;
};
