// The two compressed payload forms, chosen by a connection's compression mode:
// a gzip member (zlib raw deflate with our own header and trailer) and the LZO
// form (a length prefix, then LZO1X-1 data without its end-of-stream marker).
#pragma once

#include "MemoryStream.h"
#include "MwException.h"

#include <QByteArrayView>

class EZLibError : public Exception {
public:
    explicit EZLibError(int code);
    int ErrorCode() const { return m_errorCode; }

private:
    int m_errorCode;
};

class EZCompressionError : public EZLibError {
public:
    using EZLibError::EZLibError;
};

class EZDecompressionError : public EZLibError {
public:
    using EZLibError::EZLibError;
};

// The message of a zlib result code.
const char* ZLibErrorText(int code);

// Mode "LZO" (exactly) selects the LZO form, anything else the gzip form. False on any failure.
// Data from outside decompresses to at most maxBytes: a payload that claims or yields more is
// refused, so that a few bytes cannot make us fill memory. A failed gzip form leaves dest as it was;
// a failed LZO form leaves it empty (the LZO form replaces what dest held).
bool CompressStream(QByteArrayView mode, TMemoryStream* source, TMemoryStream* dest);
bool DecompressStream(QByteArrayView mode, TMemoryStream* source, TMemoryStream* dest, qint64 maxBytes);

// Appends one gzip member holding source from its position to its end; raises EZCompressionError.
void GzipCompressStream(TMemoryStream* source, TMemoryStream* dest);
// Reads one gzip member at source's position and appends its content, at most maxBytes of it;
// raises EZDecompressionError (Z_BUF_ERROR when the content is larger).
void GzipDecompressStream(TMemoryStream* source, TMemoryStream* dest, qint64 maxBytes);

// Replace dest's content with the LZO form of all of source, or with what it decodes to (at most
// maxBytes; a failed decode leaves dest empty).
bool LzoCompressStream(TMemoryStream* source, TMemoryStream* dest);
bool LzoDecompressStream(TMemoryStream* source, TMemoryStream* dest, qint64 maxBytes);
