// Bytes the tests make and check: a reproducible pattern of any size, a
// file's whole content, and frames whose parcel image is damaged on purpose.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <cstdint>
#include <functional>

// The same bytes for the same size and seed, different for another seed.
inline QByteArray Pattern(qsizetype size, int seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    uint32_t state = uint32_t(seed) * 2654435761u + 1;
    for (char& c : bytes) {
        state = state * 1103515245u + 12345u;
        c = char(state >> 24);
    }
    return bytes;
}

inline QByteArray ReadFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// A wire frame whose parcel image change has altered, with its length line made to fit again.
inline QByteArray WithImage(const QByteArray& wire, const std::function<void(QByteArray& image)>& change) {
    QByteArray image = wire.mid(wire.indexOf('\r') + 1);
    change(image);
    return QByteArray::number(image.size()) + '\r' + image;
}

// Writes a little-endian 32-bit value into bytes at the offset.
inline void PutLe32(QByteArray& bytes, int at, int32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = char(uint32_t(value) >> (8 * i));
}
