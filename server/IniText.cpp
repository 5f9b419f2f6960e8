#include "IniText.h"

#include "MwCodePage.h"

#include <QList>
#include <QStringDecoder>
#include <optional>

namespace {

constexpr char kUtf8Bom[] = "\xEF\xBB\xBF";

QString DecodeText(const QByteArray& bytes) {
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8.decode(bytes);
    return utf8.hasError() ? AnsiToUnicode(bytes) : text;
}

// The section a line opens, if it is a section's header.
template <typename Text> std::optional<Text> SectionOf(const Text& line) {
    if (line.startsWith('[') && line.endsWith(']'))
        return line.mid(1, line.size() - 2).trimmed();
    return std::nullopt;
}

// Where a line's '=' stands when its key is key; -1 otherwise.
template <typename Text> qsizetype KeyEnd(const Text& line, const Text& key) {
    const qsizetype eq = line.indexOf('=');
    return eq > 0 && line.left(eq).trimmed().compare(key, Qt::CaseInsensitive) == 0 ? eq : -1;
}

} // namespace

QString IniValue(const QByteArray& text, const QString& section, const QString& key, const QString& fallback) {
    bool inSection = false;
    for (const QString& rawLine : DecodeText(text).split('\n')) {
        const QString line = rawLine.trimmed();
        if (const std::optional<QString> name = SectionOf(line)) {
            inSection = name->compare(section, Qt::CaseInsensitive) == 0;
            continue;
        }
        if (inSection && KeyEnd(line, key) >= 0)
            return line.mid(line.indexOf('=') + 1).trimmed();
    }
    return fallback;
}

QByteArray WithIniValue(const QByteArray& text, const QByteArray& section, const QByteArray& key,
                        const QByteArray& value) {
    const QByteArray end = text.isEmpty() || text.contains("\r\n") ? "\r\n" : "\n";
    QByteArray whole = text;
    if (!whole.isEmpty() && !whole.endsWith('\n'))
        whole += end;
    QList<QByteArray> lines = whole.split('\n');   // each keeps its '\r'; the last one is empty
    enum { Before, Inside, After } first = Before; // where the scan is from the first such section
    bool inSection = false;
    qsizetype insertAt = -1; // after the last line with content of the first such section
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QByteArray& raw = lines[i];
        // A byte-order mark (which the reader drops) is kept, but is no part of the first line's name.
        const QByteArray line = (i == 0 && raw.startsWith(kUtf8Bom) ? raw.mid(3) : raw).trimmed();
        if (const std::optional<QByteArray> name = SectionOf(line)) {
            inSection = name->compare(section, Qt::CaseInsensitive) == 0;
            if (first == Inside)
                first = After;
            if (first == Before && inSection) {
                first = Inside;
                insertAt = i + 1;
            }
            continue;
        }
        if (!inSection)
            continue;
        if (KeyEnd(line, key) >= 0) {
            // The key as it was written, and the blanks after '=': only the value changes.
            qsizetype valueStart = raw.indexOf('=') + 1;
            while (valueStart < raw.size() && (raw[valueStart] == ' ' || raw[valueStart] == '\t'))
                ++valueStart;
            raw = raw.left(valueStart) + value + (raw.endsWith('\r') ? "\r" : "");
            QByteArray result = lines.join('\n');
            result.chop(whole.size() - text.size()); // the line end added for reading only
            return result;
        }
        if (first == Inside && !line.isEmpty())
            insertAt = i + 1;
    }
    const QByteArray entry = key + '=' + value + end.chopped(1);
    if (insertAt >= 0) {
        lines.insert(insertAt, entry);
        return lines.join('\n');
    }
    return whole + '[' + section + ']' + end + key + '=' + value + end;
}
