// A lenient JSON reader (comments, unquoted and single-quoted texts, "=" and
// "=>" between key and value, ";" between members, trailing separators) that
// builds a tree of objects, and the writer of that tree's compact text.
#pragma once

#include "MemoryStream.h"
#include "MwException.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

class NoSuchElementException : public Exception {
public:
    using Exception::Exception;
};
class NullPointerException : public Exception {
public:
    using Exception::Exception;
};
class NotImplmentedFeature : public Exception {
public:
    using Exception::Exception;
};
class ParseException : public Exception {
public:
    using Exception::Exception;
};

class TMwJsonAbstractObject;

// Owning pointer to a value; releasing one of the shared constants is a no-op.
struct TMwJsonRelease {
    void operator()(TMwJsonAbstractObject* value) const;
};
using TMwJsonValue = std::unique_ptr<TMwJsonAbstractObject, TMwJsonRelease>;

class TMwJsonAbstractObject {
public:
    virtual ~TMwJsonAbstractObject() = default;
    virtual bool Equals(const TMwJsonAbstractObject* other) const { return other == this; }
    virtual TMwJsonValue Clone() const;
    virtual QByteArray AsText() const;
    virtual const char* ClassName() const { return "TMwJsonAbstractObject"; }
};

class _Number : public TMwJsonAbstractObject {
public:
    virtual double AsFloat() const = 0;
    virtual int32_t AsInteger() const = 0;
    const char* ClassName() const override { return "_Number"; }
};

class _Integer final : public _Number {
public:
    explicit _Integer(int32_t value) : m_value(value) {}
    TMwJsonValue Clone() const override;
    QByteArray AsText() const override { return QByteArray::number(m_value); }
    const char* ClassName() const override { return "_Integer"; }
    double AsFloat() const override { return m_value; }
    int32_t AsInteger() const override { return m_value; }

private:
    int32_t m_value;
};

class _Double final : public _Number {
public:
    explicit _Double(double value) : m_value(value) {}
    TMwJsonValue Clone() const override;
    QByteArray AsText() const override;
    const char* ClassName() const override { return "_Double"; }
    double AsFloat() const override { return m_value; }
    int32_t AsInteger() const override;

private:
    double m_value;
};

class _Boolean final : public TMwJsonAbstractObject {
public:
    explicit _Boolean(bool value) : m_value(value) {}
    TMwJsonValue Clone() const override;
    QByteArray AsText() const override { return m_value ? "true" : "false"; }
    const char* ClassName() const override { return "_Boolean"; }
    bool Value() const { return m_value; }

private:
    bool m_value;
};

class _String final : public TMwJsonAbstractObject {
public:
    explicit _String(QByteArray value) : m_value(std::move(value)) {}
    bool Equals(const TMwJsonAbstractObject* other) const override;
    TMwJsonValue Clone() const override;
    QByteArray AsText() const override { return m_value; }
    const char* ClassName() const override { return "_String"; }

private:
    QByteArray m_value;
};

class _NULL final : public TMwJsonAbstractObject {
public:
    bool Equals(const TMwJsonAbstractObject* other) const override;
    TMwJsonValue Clone() const override;
    QByteArray AsText() const override { return "null"; }
    const char* ClassName() const override { return "_NULL"; }
};

// The process-wide constants the reader returns for true, false and null.
_Boolean* JsonTrue();
_Boolean* JsonFalse();
_NULL* JsonNull();

class TMwJsonArray;

class TMwJson final : public TMwJsonAbstractObject {
public:
    TMwJson() = default;
    static std::unique_ptr<TMwJson> CreateFromText(QByteArrayView text);
    static std::unique_ptr<TMwJson> CreateFromStream(TMemoryStream* stream, qint64 count);
    static std::unique_ptr<TMwJson> CreateFromFile(const QString& fileName, bool mustExist);

    const TMwJsonAbstractObject* FindValue(QByteArrayView key) const;
    const TMwJsonAbstractObject* ValueOf(QByteArrayView key) const;
    const TMwJsonArray* ArrayOf(QByteArrayView key) const;
    QByteArray TextOf(QByteArrayView key) const;
    QStringList KeyList() const;

    TMwJsonValue Clone() const override;
    QByteArray AsText() const override;
    const char* ClassName() const override { return "TMwJson"; }

    void Append(QString key, TMwJsonValue value) { m_pairs.emplace_back(std::move(key), std::move(value)); }

private:
    std::vector<std::pair<QString, TMwJsonValue>> m_pairs;
};

class TMwJsonArray final : public TMwJsonAbstractObject {
public:
    TMwJsonArray() = default;
    static std::unique_ptr<TMwJsonArray> CreateFromText(QByteArrayView text);

    int Count() const { return int(m_items.size()); }
    const TMwJsonAbstractObject* FindItem(int index) const;
    const TMwJsonAbstractObject* ItemAt(int index) const;
    const TMwJson* ObjectAt(int index) const;
    QByteArray Join(QByteArrayView separator) const;

    TMwJsonValue Clone() const override;
    QByteArray AsText() const override { return '[' + Join(",") + ']'; }
    const char* ClassName() const override { return "TMwJsonArray"; }

    // An empty value is an absent element.
    void Append(TMwJsonValue value) { m_items.push_back(std::move(value)); }

private:
    std::vector<TMwJsonValue> m_items;
};

// Reads one value, object or array from a byte text; lives for one parse.
class TMwJsonTokener final : public TMwJsonAbstractObject {
public:
    explicit TMwJsonTokener(QByteArrayView source) : m_source(source) {}

    // The primitives: the byte at the position (0 at the end), one byte back, the next byte that counts.
    char Next();
    void Back();
    char NextClean();
    int Position() const { return int(m_position); }

    TMwJsonValue NextValue();
    std::unique_ptr<TMwJson> ReadObject();
    std::unique_ptr<TMwJsonArray> ReadArray();
    ParseException SyntaxError(std::string_view reason) const;

    QByteArray AsText() const override;
    const char* ClassName() const override { return "TMwJsonTokener"; }

private:
    QByteArray ReadQuoted(char quote);
    TMwJsonValue ReadBareValue(char first);
    QString KeyOfValue();

    QByteArrayView m_source;
    qsizetype m_position = 1; // 1-based index of the next byte
};

// The quoted form of a text as the writer puts it in object and array text.
QByteArray JsonQuote(QByteArrayView text);
