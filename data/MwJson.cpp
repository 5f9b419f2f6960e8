/*
 * Reads lenient JSON text into a tree of heap objects and writes such a tree back as compact text.
 * The tokener moves one 1-based position over a byte view: NextValue picks a reader by the first
 * byte that counts, and ReadObject and ReadArray call it again for their members. The values true,
 * false and null are shared static objects, which the deleter of TMwJsonValue spares. Nesting is
 * counted per thread across these recursive calls. Objects and arrays are cloned by writing their
 * text and parsing it again, so a change to the writer or the reader also affects Clone.
 */
#include "MwJson.h"

#include "HexDigits.h"
#include "MwCodePage.h"

#include <QFile>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace {

// Deeper nesting than any configuration needs would only exhaust the stack.
constexpr int kMaxNesting = 512;

// Bytes that end an unquoted value.
struct StopBytes {
    // Blanks and the single quote are not in the table, so an unquoted value may hold them: x y
    // stays one value.
    bool stop[256] = {};
    constexpr StopBytes() {
        for (unsigned char c : {',', ':', ']', '}', '/', '\\', '"', '[', '{', ';', '=', '#'})
            stop[c] = true;
    }
};
constexpr StopBytes kStopBytes;

bool IsStopByte(unsigned char c) {
    return kStopBytes.stop[c];
}

QByteArrayView Trimmed(QByteArrayView text) {
    qsizetype begin = 0, end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= 32)
        ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 32)
        --end;
    return text.sliced(begin, end - begin);
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Digits past the eighth push the highest ones out, and the top bit makes the result negative:
// FFFFFFFF gives -1. Empty input succeeds with 0, so the caller checks the length first.
bool TryParseHex(QByteArrayView digits, int32_t& value) {
    uint32_t acc = 0;
    for (char c : digits) {
        const int d = HexDigitValue(c);
        if (d < 0)
            return false;
        acc = acc << 4 | uint32_t(d); // wraps like a 32-bit register
    }
    value = static_cast<int32_t>(acc);
    return true;
}

bool TryParseInt32(QByteArrayView text, int32_t& value) {
    bool negative = false;
    if (!text.isEmpty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text = text.sliced(1);
    }
    if (text.isEmpty())
        return false;
    // The magnitude is gathered as a positive number. The loop lets 2147483648 through because it
    // is valid behind a minus sign; the test after the loop refuses it without one. Checking after
    // each digit keeps acc far below the 64-bit limit however long the text is.
    int64_t acc = 0;
    for (char c : text) {
        if (!IsDigit(c))
            return false;
        acc = acc * 10 + (c - '0');
        if (acc > int64_t(std::numeric_limits<int32_t>::max()) + 1)
            return false;
    }
    if (negative)
        acc = -acc;
    if (acc > std::numeric_limits<int32_t>::max())
        return false;
    value = static_cast<int32_t>(acc);
    return true;
}

// Sign, digits with an optional decimal point, optional exponent; at least one mantissa digit.
bool TryParseDouble(QByteArrayView text, double& value) {
    qsizetype i = 0;
    const qsizetype n = text.size();
    if (i < n && (text[i] == '+' || text[i] == '-'))
        ++i;
    // from_chars takes no plus sign, so it gets the number from behind the sign, and a minus is
    // applied at the end.
    const qsizetype mantissa = i;
    int digits = 0;
    while (i < n && IsDigit(text[i]))
        ++i, ++digits;
    if (i < n && text[i] == '.')
        for (++i; i < n && IsDigit(text[i]); ++i)
            ++digits;
    if (digits == 0)
        return false;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-'))
            ++i;
        if (i == n || !IsDigit(text[i]))
            return false;
        while (i < n && IsDigit(text[i]))
            ++i;
    }
    if (i != n)
        return false;
    const char* begin = text.data() + mantissa;
    const char* end = text.data() + n;
    if (*begin == '.' || (end[-1] == '.')) {
        // from_chars wants a digit on both sides of the point; spell it out.
        QByteArray spelled = "0" + QByteArray(begin, end - begin);
        if (spelled.endsWith('.'))
            spelled.append('0');
        auto [ptr, ec] = std::from_chars(spelled.constData(), spelled.constData() + spelled.size(), value);
        // A number beyond the range of double, such as 1e999, fails here, and ReadBareValue then
        // keeps it as text.
        if (ec != std::errc() || ptr != spelled.constData() + spelled.size())
            return false;
    } else {
        auto [ptr, ec] = std::from_chars(begin, end, value);
        if (ec != std::errc() || ptr != end)
            return false;
    }
    if (text[0] == '-')
        value = -value;
    return std::isfinite(value);
}

// The value's text inside object and array text.
QByteArray ValueText(const TMwJsonAbstractObject* value) {
    if (!value || JsonNull()->Equals(value))
        return "null";
    if (dynamic_cast<const _Number*>(value) || dynamic_cast<const _Boolean*>(value) ||
        dynamic_cast<const TMwJson*>(value) || dynamic_cast<const TMwJsonArray*>(value))
        return value->AsText();
    return JsonQuote(value->AsText());
}

bool IsBareKey(QByteArrayView key) {
    for (char c : key)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || IsDigit(c) || c == '_'))
            return false;
    return true;
}

// Counts one level for as long as a reading method runs. The destructor also lowers the count when
// a syntax error unwinds the stack; otherwise failed parses would add up until good text was
// refused.
struct NestingGuard {
    explicit NestingGuard(int& depth) : m_depth(depth) { ++m_depth; }
    ~NestingGuard() { --m_depth; }
    int& m_depth;
};

thread_local int t_nesting = 0;

} // namespace

// The three constants are static objects, and deleting one would be undefined behaviour. They are
// told apart by address, so a _Boolean made by Clone is deleted like other values.
void TMwJsonRelease::operator()(TMwJsonAbstractObject* value) const {
    if (value != JsonTrue() && value != JsonFalse() && value != JsonNull())
        delete value;
}

_Boolean* JsonTrue() {
    static _Boolean value(true);
    return &value;
}
_Boolean* JsonFalse() {
    static _Boolean value(false);
    return &value;
}
_NULL* JsonNull() {
    static _NULL value;
    return &value;
}

TMwJsonValue TMwJsonAbstractObject::Clone() const {
    throw NotImplmentedFeature("Not imp");
}

QByteArray TMwJsonAbstractObject::AsText() const {
    char text[128];
    std::snprintf(text, sizeof text, "%s <%p>", ClassName(), static_cast<const void*>(this));
    return text;
}

TMwJsonValue _Integer::Clone() const {
    return TMwJsonValue(new _Integer(m_value));
}
TMwJsonValue _Double::Clone() const {
    return TMwJsonValue(new _Double(m_value));
}
// The copy is a new object, not the shared constant. _Boolean keeps the base Equals, which
// compares addresses, so a copy does not equal JsonTrue() or JsonFalse().
TMwJsonValue _Boolean::Clone() const {
    return TMwJsonValue(new _Boolean(m_value));
}
TMwJsonValue _String::Clone() const {
    return TMwJsonValue(new _String(m_value));
}
// A null on its own cannot be copied. Objects and arrays that hold nulls can still be cloned,
// because they go through text.
TMwJsonValue _NULL::Clone() const {
    throw NotImplmentedFeature("Not imp");
}

bool _String::Equals(const TMwJsonAbstractObject* other) const {
    const auto* text = dynamic_cast<const _String*>(other);
    return text && text->m_value == m_value;
}

bool _NULL::Equals(const TMwJsonAbstractObject* other) const {
    return !other || dynamic_cast<const _NULL*>(other) != nullptr;
}

QByteArray _Double::AsText() const {
    // General format, 15 significant digits, exponent written as E20 / E-5.
    char text[64];
    // 1e20 comes out of to_chars as 1e+20 and leaves here as 1E20; 0.00001 goes from 1e-05 to
    // 1E-5. A whole value has no point, so 3.0 is written as 3, which reads back as an _Integer.
    auto [end, ec] = std::to_chars(text, text + sizeof text, m_value, std::chars_format::general, 15);
    QByteArray out(text, ec == std::errc() ? end - text : 0);
    const qsizetype e = out.indexOf('e');
    if (e < 0)
        return out;
    QByteArray exponent = out.mid(e + 1);
    const bool negative = exponent.startsWith('-');
    if (exponent.startsWith('-') || exponent.startsWith('+'))
        exponent.remove(0, 1);
    while (exponent.size() > 1 && exponent.startsWith('0'))
        exponent.remove(0, 1);
    return out.left(e) + (negative ? "E-" : "E") + exponent;
}

// Truncates toward zero and clamps, since converting a double outside the 32-bit range is
// undefined behaviour: -2.9 gives -2, 3e9 gives 2147483647 and NaN gives 0.
int32_t _Double::AsInteger() const {
    if (std::isnan(m_value))
        return 0;
    const double t = std::trunc(m_value);
    if (t >= double(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    if (t <= double(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(t);
}

QByteArray JsonQuote(QByteArrayView text) {
    if (text.isEmpty())
        return "\"\"";
    static constexpr char kHex[] = "0123456789ABCDEF";
    QByteArray out;
    out.reserve(text.size() + 2);
    out.append('"');
    char previous = 0;
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        // A slash is escaped right after "<", so </ is written as <\/. ReadQuoted drops the
        // backslash again in all three cases.
        if (c == '"' || c == '\\' || (c == '/' && previous == '<')) {
            out.append('\\').append(c);
        } else if (b == 9 || b == 10 || b == 12 || b == 13) {
            // Escapes the reader turns back into the same bytes.
            out.append('\\').append(b == 9 ? 't' : b == 10 ? 'n' : b == 12 ? 'f' : 'r');
        } else if (b < 32 && b != 8) {
            out.append("\\u00").append(kHex[b >> 4]).append(kHex[b & 15]);
        } else {
            out.append(c);
        }
        previous = c;
    }
    out.append('"');
    return out;
}

// ---- TMwJson ----

std::unique_ptr<TMwJson> TMwJson::CreateFromText(QByteArrayView text) {
    // Empty text stands for an empty object, but a text of blanks or comments goes to the tokener
    // and raises for want of "{".
    if (text.isEmpty())
        return std::make_unique<TMwJson>();
    TMwJsonTokener tokener(text);
    return tokener.ReadObject();
}

// Parses count bytes from the stream's present position on. The check against the bytes left comes
// before the allocation, so too large a count raises without reserving memory for it.
std::unique_ptr<TMwJson> TMwJson::CreateFromStream(TMemoryStream* stream, qint64 count) {
    if (!stream || count < 0 || stream->Size() - stream->Position() < count)
        throw Exception("Stream read error");
    QByteArray text(count, Qt::Uninitialized);
    stream->Read(text.data(), count);
    return CreateFromText(text);
}

std::unique_ptr<TMwJson> TMwJson::CreateFromFile(const QString& fileName, bool mustExist) {
    QFile file(fileName);
    if (!file.exists()) {
        if (mustExist)
            throw Exception("File not found!");
        return std::make_unique<TMwJson>();
    }
    try {
        if (!file.open(QIODevice::ReadOnly))
            throw Exception("open");
        TMemoryStream stream(file.readAll());
        if (file.error() != QFileDevice::NoError)
            throw Exception("read");
        return CreateFromStream(&stream, stream.Size());
    } catch (const std::exception&) {
        // One message replaces a std::exception from the block, so details such as the position of
        // a syntax error do not reach the caller.
        throw Exception("Read from file error!");
    }
}

// Searches in the order of the pairs and ignores case, so the first of several equal keys wins:
// {a:1,A:2} answers 1 for a. The object keeps ownership of the answer, and a missing key gives
// null where ValueOf raises.
const TMwJsonAbstractObject* TMwJson::FindValue(QByteArrayView key) const {
    if (key.isEmpty())
        throw NullPointerException("Null key");
    const QString wanted = AnsiToUnicode(key);
    for (const auto& [name, value] : m_pairs)
        if (name.compare(wanted, Qt::CaseInsensitive) == 0)
            return value.get();
    return nullptr;
}

const TMwJsonAbstractObject* TMwJson::ValueOf(QByteArrayView key) const {
    const TMwJsonAbstractObject* value = FindValue(key);
    if (!value)
        throw NoSuchElementException("TMwJson[" + JsonQuote(key).toStdString() + "] not found.");
    return value;
}

const TMwJsonArray* TMwJson::ArrayOf(QByteArrayView key) const {
    const auto* array = dynamic_cast<const TMwJsonArray*>(ValueOf(key));
    if (!array)
        throw NoSuchElementException("TMwJson[" + JsonQuote(key).toStdString() + "] is not a TMwJsonArray.");
    return array;
}

QByteArray TMwJson::TextOf(QByteArrayView key) const {
    return ValueOf(key)->AsText();
}

QStringList TMwJson::KeyList() const {
    QStringList keys;
    keys.reserve(qsizetype(m_pairs.size()));
    for (const auto& pair : m_pairs)
        keys.append(pair.first);
    return keys;
}

// A deep copy. release() hands the object from a plain unique_ptr to one with the deleter that
// spares the constants.
TMwJsonValue TMwJson::Clone() const {
    return TMwJsonValue(CreateFromText(AsText()).release());
}

QByteArray TMwJson::AsText() const {
    QByteArray out = "{";
    bool first = true;
    for (const auto& [name, value] : m_pairs) {
        if (!first)
            out.append(',');
        first = false;
        const QByteArray key = UnicodeToAnsi(name);
        out.append(IsBareKey(key) ? key : JsonQuote(key)).append(':').append(ValueText(value.get()));
    }
    out.append('}');
    return out;
}

// ---- TMwJsonArray ----

std::unique_ptr<TMwJsonArray> TMwJsonArray::CreateFromText(QByteArrayView text) {
    TMwJsonTokener tokener(text);
    return tokener.ReadArray();
}

// Null stands for an index out of range and for an absent element alike; ItemAt raises for both.
const TMwJsonAbstractObject* TMwJsonArray::FindItem(int index) const {
    if (index < 0 || index >= Count())
        return nullptr;
    return m_items[size_t(index)].get();
}

const TMwJsonAbstractObject* TMwJsonArray::ItemAt(int index) const {
    const TMwJsonAbstractObject* item = FindItem(index);
    if (!item)
        throw NoSuchElementException("TMwJsonArray[" + std::to_string(index) + "] not found.");
    return item;
}

const TMwJson* TMwJsonArray::ObjectAt(int index) const {
    const TMwJsonAbstractObject* item = ItemAt(index);
    const auto* object = dynamic_cast<const TMwJson*>(item);
    if (!object)
        throw NoSuchElementException("TMwJsonArray[" + std::to_string(index) + "] is not a TMwJson is " +
                                     item->ClassName());
    return object;
}

QByteArray TMwJsonArray::Join(QByteArrayView separator) const {
    QByteArray out;
    for (size_t i = 0; i < m_items.size(); ++i) {
        if (i > 0)
            out.append(separator);
        out.append(ValueText(m_items[i].get()));
    }
    return out;
}

// An absent element is written as null, so the copy holds the null constant there and FindItem
// answers an object for it.
TMwJsonValue TMwJsonArray::Clone() const {
    return TMwJsonValue(CreateFromText(AsText()).release());
}

// ---- TMwJsonTokener ----

char TMwJsonTokener::Next() {
    // Reading the end moves once past it, so that putting the end back reads it again.
    if (m_position <= m_source.size())
        return m_source[m_position++ - 1];
    // In a source of 3 bytes the end is read at position 4, which moves to 5 and stays there on
    // further reads. One Back from 5 gives 4, where the end is read again instead of the third
    // byte.
    if (m_position == m_source.size() + 1)
        ++m_position;
    return 0;
}

// Undoes one Next. After NextClean it returns to the byte that was answered, not to the blanks or
// comments before it.
void TMwJsonTokener::Back() {
    if (m_position > 1)
        --m_position;
}

char TMwJsonTokener::NextClean() {
    for (;;) {
        const char c = Next();
        const auto b = static_cast<unsigned char>(c);
        if (b >= 1 && b <= 32)
            continue;
        if (c == '#') {
            char skipped;
            do
                skipped = Next();
            while (skipped != 10 && skipped != 13 && skipped != 0);
            continue;
        }
        if (c != '/')
            return c;
        const char after = Next();
        if (after == '/') {
            char skipped;
            do
                skipped = Next();
            while (skipped != 10 && skipped != 13 && skipped != 0);
        } else if (after == '*') {
            for (;;) {
                const char inside = Next();
                // A zero byte inside a comment is skipped. The end is told apart by the position,
                // which passes size + 1 when it is read.
                if (inside == 0 && m_position > m_source.size() + 1)
                    throw SyntaxError("Unclosed comment.");
                if (inside == '*') {
                    if (Next() == '/')
                        break;
                    Back();
                }
            }
        } else {
            Back();
            return '/';
        }
    }
}

QByteArray TMwJsonTokener::ReadQuoted(char quote) {
    QByteArray out;
    for (;;) {
        // Copy the run of ordinary bytes in one go.
        qsizetype run = m_position - 1;
        while (run < m_source.size()) {
            const char c = m_source[run];
            if (c == quote || c == '\\' || c == 0 || c == 10 || c == 13)
                break;
            ++run;
        }
        if (run > m_position - 1) {
            out.append(m_source.sliced(m_position - 1, run - (m_position - 1)));
            m_position = run + 1;
        }
        if (m_position > m_source.size())
            throw SyntaxError("Unterminated string.");
        char c = Next();
        if (c == quote)
            return out;
        // A zero byte or a raw line break inside the quotes is dropped, so a text that runs over
        // two lines is joined. A line break behind a backslash is kept by the default case below.
        if (c == 0 || c == 10 || c == 13)
            continue;
        // A backslash takes the next byte.
        if (m_position > m_source.size())
            throw SyntaxError("Unterminated string.");
        c = Next();
        switch (c) {
        case 'f':
            out.append('\f');
            break;
        case 'n':
            out.append('\n');
            break;
        case 'r':
            out.append('\r');
            break;
        case 't':
            out.append('\t');
            break;
        default:
            out.append(c);
        }
    }
}

TMwJsonValue TMwJsonTokener::ReadBareValue(char first) {
    if (static_cast<unsigned char>(first) < 32 || IsStopByte(static_cast<unsigned char>(first))) {
        Back();
        throw SyntaxError("Missing value.");
    }
    const qsizetype start = m_position - 2; // 0-based index of first
    char c;
    // A space does not end the value, but a tab or a line break does, being below 32. In {a: x y }
    // the slice starts at index 4 and holds "x y ", trimmed to "x y". The byte that ended it is
    // put back for the caller.
    do
        c = Next();
    while (static_cast<unsigned char>(c) >= 32 && !IsStopByte(static_cast<unsigned char>(c)));
    Back();
    const QByteArrayView text = Trimmed(m_source.sliced(start, m_position - 1 - start));
    if (text.isEmpty())
        throw SyntaxError("Missing value.");

    auto sameWord = [&text](QByteArrayView word) { return text.compare(word, Qt::CaseInsensitive) == 0; };
    if (sameWord("true"))
        return TMwJsonValue(JsonTrue());
    if (sameWord("false"))
        return TMwJsonValue(JsonFalse());
    if (sameWord("null"))
        return TMwJsonValue(JsonNull());

    // The forms are tried in turn: 0xFF gives 255, 007 gives 7, 3000000000 is too large for an
    // _Integer and becomes a _Double, and 1-2 or 1.2.3 fit none and stay texts.
    if (IsDigit(first) || first == '+' || first == '-' || first == '.') {
        int32_t integer;
        if (first == '0' && text.size() >= 3 && (text[1] == 'x' || text[1] == 'X') &&
            TryParseHex(text.sliced(2), integer))
            return TMwJsonValue(new _Integer(integer));
        if (first == '0' && text == "0")
            return TMwJsonValue(new _Integer(0));
        if (!text.contains('.') && TryParseInt32(text, integer))
            return TMwJsonValue(new _Integer(integer));
        double real;
        if (TryParseDouble(text, real))
            return TMwJsonValue(new _Double(real));
    }
    return TMwJsonValue(new _String(text.toByteArray()));
}

// An opening bracket is put back because ReadArray and ReadObject check for it themselves, as they
// do when called for a whole text.
TMwJsonValue TMwJsonTokener::NextValue() {
    const char c = NextClean();
    switch (c) {
    case '"':
    case '\'':
        return TMwJsonValue(new _String(ReadQuoted(c)));
    case '[':
        Back();
        return TMwJsonValue(ReadArray().release());
    case '{':
        Back();
        return TMwJsonValue(ReadObject().release());
    default:
        return ReadBareValue(c);
    }
}

std::unique_ptr<TMwJson> TMwJsonTokener::ReadObject() {
    if (NextClean() != '{')
        throw SyntaxError("A TMwJson must begin with \"{\"");
    // The level is counted before the test, and the guard lowers it if the test raises: 512 levels
    // pass, the 513th is refused.
    NestingGuard guard(t_nesting);
    if (t_nesting > kMaxNesting)
        throw SyntaxError("Nesting too deep.");
    auto object = std::make_unique<TMwJson>();
    for (;;) {
        char c = NextClean();
        if (c == 0)
            throw SyntaxError("A TMwJson must end with \"}\"");
        if (c == '}')
            return object;
        // A quoted key is read as text directly; any other value stands for its text.
        const QString key = (c == '"' || c == '\'') ? AnsiToUnicode(ReadQuoted(c)) : KeyOfValue();
        c = NextClean();
        if (c == '=') {
            if (Next() != '>')
                Back();
        } else if (c != ':') {
            throw SyntaxError("Expected a \":\" after a key");
        }
        object->Append(key, NextValue());
        c = NextClean();
        if (c == ',' || c == ';') {
            // One separator before the closing brace is accepted, as in {a:1,}. A second one is
            // put back and read as a key, which raises.
            if (NextClean() == '}')
                return object;
            Back();
        } else if (c == '}') {
            return object;
        } else {
            throw SyntaxError("Expected a \",\" or \"}\"");
        }
    }
}

QString TMwJsonTokener::KeyOfValue() {
    // The key is the text of the value, not its spelling: 0x10 names the key 16. A bare key ends
    // at ":" or "=" because both are stop bytes.
    Back();
    return AnsiToUnicode(NextValue()->AsText());
}

std::unique_ptr<TMwJsonArray> TMwJsonTokener::ReadArray() {
    if (NextClean() != '[')
        throw SyntaxError("A TMwJsonArray must start with \"[\"");
    NestingGuard guard(t_nesting);
    if (t_nesting > kMaxNesting)
        throw SyntaxError("Nesting too deep.");
    auto array = std::make_unique<TMwJsonArray>();
    while (NextClean() != ']') {
        Back();
        // A comma where a value should stand is an absent element: [1,,2] has three items, while
        // [1,] has one, because "]" after a separator ends the loop. A semicolon does not stand
        // for an absent element, so [1;;2] raises.
        if (NextClean() == ',') {
            Back();
            array->Append(nullptr);
        } else {
            Back();
            array->Append(NextValue());
        }
        const char c = NextClean();
        if (c == ',' || c == ';')
            continue;
        if (c == ']')
            break;
        throw SyntaxError("Expected a \",\" or \"]\"");
    }
    return array;
}

QByteArray TMwJsonTokener::AsText() const {
    return " at character " + QByteArray::number(qlonglong(m_position)) + " of " + m_source.toByteArray();
}

ParseException TMwJsonTokener::SyntaxError(std::string_view reason) const {
    // Once the end has been read, m_position - 1 is size + 1, outside the source, so the start is
    // held to the size. The excerpt then is empty.
    const qsizetype from = std::min<qsizetype>(m_position - 1, m_source.size());
    const QByteArray near = m_source.sliced(from, std::min<qsizetype>(10, m_source.size() - from)).toByteArray();
    const QByteArray message = QByteArray(reason.data(), qsizetype(reason.size())) + AsText() +
                               " syntax error : " + near +
                               "\r\n error no caracter : " + QByteArray::number(qlonglong(m_position));
    return ParseException(message.toStdString());
}
