/*
 * Converts text between UTF-16 and byte strings in a numbered code page by way of iconv. Both
 * directions first try an ASCII shortcut, then open a descriptor for the page's iconv name and run
 * the shared Convert loop, which puts a substitute in place of what fails instead of giving up.
 * The overloads without a code page read the process-wide setting at each call, so a change
 * applies to later calls only.
 */
#include "MwCodePage.h"

#include "MwDefaults.h"

#include <atomic>
#include <cerrno>
#include <iconv.h>
#include <string>

namespace {

// Atomic so that a read during a set sees either the old or the new value; relaxed order is
// enough, as no other data is published with it.
std::atomic<uint16_t> g_ansiCodePage{kDefaultAnsiCodePage};

std::string IconvName(uint16_t codePage) {
    switch (codePage) {
    case 65001:
        return "UTF-8";
    case 1200:
        return "UTF-16LE";
    case 1201:
        return "UTF-16BE";
    case 20127:
        return "ASCII";
    case 20866:
        return "KOI8-R";
    case 21866:
        return "KOI8-U";
    case 20932:
        return "EUC-JP";
    case 51949:
        return "EUC-KR";
    case 950:
        return "BIG5";
    default:
        // Pages 28591 to 28606 map by their offset: 28605 gives ISO-8859-15. Others get the CP
        // prefix, so 936 becomes CP936, and iconv_open decides whether the name exists.
        if (codePage >= 28591 && codePage <= 28606)
            return "ISO-8859-" + std::to_string(codePage - 28590);
        return "CP" + std::to_string(codePage);
    }
}

// One iconv descriptor for the length of one conversion.
class IconvHandle {
public:
    IconvHandle(const std::string& to, const std::string& from) : m_cd(iconv_open(to.c_str(), from.c_str())) {}
    ~IconvHandle() {
        if (Valid())
            iconv_close(m_cd);
    }
    IconvHandle(const IconvHandle&) = delete;
    IconvHandle& operator=(const IconvHandle&) = delete;
    // iconv_open reports failure as (iconv_t)-1, not as null, so the destructor and the callers
    // test for that value.
    bool Valid() const { return m_cd != reinterpret_cast<iconv_t>(-1); }
    iconv_t Get() const { return m_cd; }

private:
    iconv_t m_cd;
};

bool IsAscii(QByteArrayView bytes) {
    for (char c : bytes)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

// Runs the conversion, replacing each input unit that fails with `substitute`
// and skipping `skip` input bytes for it.
QByteArray Convert(const IconvHandle& cd, QByteArrayView input, QByteArrayView substitute, size_t skip) {
    QByteArray out;
    out.resize(input.size() * 4 + 16);
    char* in = const_cast<char*>(input.data());
    size_t inLeft = static_cast<size_t>(input.size());
    size_t used = 0;
    while (inLeft > 0) {
        char* dst = out.data() + used;
        size_t outLeft = static_cast<size_t>(out.size()) - used;
        size_t rc = iconv(cd.Get(), &in, &inLeft, &dst, &outLeft);
        used = static_cast<size_t>(dst - out.data());
        if (rc != static_cast<size_t>(-1))
            break;
        // iconv has already moved in and inLeft past what it converted, so a larger buffer lets it
        // carry on from there.
        if (errno == E2BIG) {
            out.resize(out.size() * 2);
            continue;
        }
        // EILSEQ or EINVAL: an unconvertible or truncated unit.
        if (static_cast<qsizetype>(used) + substitute.size() > out.size())
            out.resize(out.size() * 2);
        memcpy(out.data() + used, substitute.data(), substitute.size());
        used += substitute.size();
        // A truncated last unit can be shorter than skip; the limit keeps inLeft from wrapping
        // below zero.
        size_t step = std::min(skip, inLeft);
        in += step;
        inLeft -= step;
        iconv(cd.Get(), nullptr, nullptr, nullptr, nullptr);
    }
    out.resize(static_cast<qsizetype>(used));
    return out;
}

} // namespace

uint16_t SystemAnsiCodePage() {
    return g_ansiCodePage.load(std::memory_order_relaxed);
}

void SetSystemAnsiCodePage(uint16_t codePage) {
    g_ansiCodePage.store(codePage, std::memory_order_relaxed);
}

bool IsCodePageSupported(uint16_t codePage) {
    return IconvHandle("UTF-16LE", IconvName(codePage)).Valid();
}

QString AnsiToUnicode(QByteArrayView bytes, uint16_t codePage) {
    qsizetype nul = bytes.indexOf('\0');
    if (nul >= 0)
        bytes = bytes.first(nul);
    // In the UTF-16 pages an ASCII character takes two bytes, so they cannot use the shortcut. For
    // the others it also works when iconv lacks the page.
    if (IsAscii(bytes) && codePage != 1200 && codePage != 1201)
        return QString::fromLatin1(bytes);
    IconvHandle cd("UTF-16LE", IconvName(codePage));
    if (!cd.Valid())
        return QString(bytes.size(), QChar(0xFFFD));
    static const char16_t kReplacement = 0xFFFD;
    QByteArray utf16 = Convert(cd, bytes, QByteArrayView(reinterpret_cast<const char*>(&kReplacement), 2), 1);
    return QString(reinterpret_cast<const QChar*>(utf16.constData()), utf16.size() / 2);
}

QString AnsiToUnicode(QByteArrayView bytes) {
    return AnsiToUnicode(bytes, SystemAnsiCodePage());
}

QByteArray UnicodeToAnsi(const QString& text, uint16_t codePage) {
    bool ascii = true;
    for (QChar c : text)
        if (c.unicode() >= 0x80)
            ascii = false;
    if (ascii && codePage != 1200 && codePage != 1201)
        return text.toLatin1();
    IconvHandle cd(IconvName(codePage), "UTF-16LE");
    if (!cd.Valid())
        return QByteArray(text.size(), '?');
    QByteArrayView utf16(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
    // Skips one UTF-16 unit per failure, so a surrogate pair that iconv refuses yields two '?'.
    return Convert(cd, utf16, "?", 2);
}

QByteArray UnicodeToAnsi(const QString& text) {
    return UnicodeToAnsi(text, SystemAnsiCodePage());
}
