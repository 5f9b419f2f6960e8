// The local file a download writes block by block, from several threads at
// once: made anew at its size (a file in the way is replaced, never written
// through should it be a link), then opened and written at offsets. Only a
// regular file is taken: a pipe or device at the name is refused rather than
// waited on.
#pragma once

#include <QByteArrayView>
#include <QString>

class TBlockFile {
public:
    TBlockFile() = default;
    ~TBlockFile() { Close(); }
    TBlockFile(const TBlockFile&) = delete;
    TBlockFile& operator=(const TBlockFile&) = delete;

    // Makes the file at path anew with size bytes (0: empty); false when it cannot be.
    static bool Create(const QString& path, qint64 size);
    // Opens the regular file at path for writing; false when it cannot be.
    bool Open(const QString& path);
    bool IsOpen() const { return m_fd >= 0; }
    // The owner's thread, once no writer is left.
    void Close();
    // Writes all of bytes at offset; false when the file took fewer. From any thread while open.
    bool WriteAt(QByteArrayView bytes, qint64 offset) const;

    // The bytes free for this user in the folder a file at path goes to; -1 when that cannot be told.
    static qint64 FreeBytesBeside(const QString& path);

private:
    int m_fd = -1;
};
