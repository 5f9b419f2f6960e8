/*
 * Pins down how the JSON classes read strict and lenient text, look up values, report errors and
 * write text back. Parsing goes from text or a file through CreateFromText or CreateFromFile into
 * a tree of objects, arrays and typed values, which the tests query by key or index. AsText is the
 * common yardstick: two inputs count as the same when their trees are written alike. Error cases
 * compare whole messages or their beginnings, so wording and character positions are part of what
 * is tested.
 */
#include "MwJson.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Returns the message of a parse error, or "(parsed)" if there was none, so that both outcomes can
// be compared as text. Any other exception passes through and fails the test.
std::string ParseError(QByteArrayView text) {
    try {
        TMwJson::CreateFromText(text);
    } catch (const ParseException& e) {
        return e.Message();
    }
    return "(parsed)";
}

// Gives null when the value is of another class, so using it also checks which type the reader
// chose.
template <typename T> const T* As(const TMwJsonAbstractObject* value) {
    return dynamic_cast<const T*>(value);
}

TEST(JsonRead, UpgradeConfigurationFile) {
    QTemporaryDir dir;
    const QString path = dir.filePath("config.mcf");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"ModuleList":[{"FileName":"a.exe","FileType":"1","FileVersion":"3"}]})");
    // Closing flushes the buffered text to disk; before that the reader could find an empty file.
    file.close();
    const auto config = TMwJson::CreateFromFile(path, true);
    const TMwJsonArray* modules = config->ArrayOf("ModuleList");
    ASSERT_EQ(modules->Count(), 1);
    const TMwJson* module = modules->ObjectAt(0);
    EXPECT_EQ(module->TextOf("FileName"), QByteArray("a.exe"));
    EXPECT_EQ(module->TextOf("FileType"), QByteArray("1"));
    EXPECT_EQ(module->TextOf("FileVersion"), QByteArray("3"));
}

TEST(JsonRead, FileFailures) {
    QTemporaryDir dir;
    const QString missing = dir.filePath("missing.mcf");
    try {
        TMwJson::CreateFromFile(missing, true);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "File not found!");
    }
    // With false as the second argument a missing file is no error and reads as an empty object;
    // with true it throws.
    EXPECT_EQ(TMwJson::CreateFromFile(missing, false)->AsText(), QByteArray("{}"));
    QFile file(dir.filePath("array.mcf"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Valid as an array, but a configuration must be an object, so parsing fails after the file
    // was read successfully.
    file.write("[1,2]");
    file.close();
    try {
        TMwJson::CreateFromFile(file.fileName(), true);
        // Leaving ParseException its own handler, ahead of the general one, gives a leaked parse
        // error a clear failure text.
        FAIL();
    } catch (const ParseException&) {
        FAIL() << "the parse error must surface as the file error";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Read from file error!");
    }
}

TEST(JsonRead, LenientFormsReadLikeTheStrictForm) {
    const QByteArray strict = R"({"name":"x y","n":12,"list":[1,"two"],"o":{"k":true}})";
    // Together these cover unquoted keys, single quotes, = and => for the colon, semicolons for
    // commas, a separator before a closing bracket, three comment styles, TRUE in capitals and
    // text after the final brace. A bare word such as two becomes a string.
    const QByteArray lenient[] = {
        "{name:'x y'; n=>12, list=[1,two,], o:{k=TRUE;};}",
        "# heading\n{ /* block */ name : \"x y\" , // line\n n:12,list:[1,'two'],o:{'k':true}}",
        "{\"name\"=\"x y\"\r\n;n : 12 ; list : [ 1 , two ] ; o = { k : true , } } trailing text",
    };
    const QByteArray expected = TMwJson::CreateFromText(strict)->AsText();
    // Pins the reference text itself; otherwise the loop could pass with all forms misread in the
    // same way.
    EXPECT_EQ(expected, QByteArray(R"({name:"x y",n:12,list:[1,"two"],o:{k:true}})"));
    for (const QByteArray& text : lenient)
        EXPECT_EQ(TMwJson::CreateFromText(text)->AsText(), expected) << text.constData();
}

// A bare value becomes an integer if it fits 32 bits, a double if it is larger or has a fraction
// or exponent, and a string if it is no number at all, like 1.2.3 or a lone minus.
TEST(JsonRead, BareValuesAreTyped) {
    const auto json = TMwJson::CreateFromText("{a:12, b:1.5, c:0x1F, d:012, e:1.2.3, f:TRUE, g:Null, h:-7, "
                                              "i:0xFFFFFFFF, j:99999999999, k:1e3, l:0, m:-, n:.5}");
    EXPECT_EQ(As<_Integer>(json->ValueOf("a"))->AsInteger(), 12);
    EXPECT_DOUBLE_EQ(As<_Double>(json->ValueOf("b"))->AsFloat(), 1.5);
    EXPECT_EQ(As<_Integer>(json->ValueOf("c"))->AsInteger(), 31);
    // A leading zero does not mean octal: 012 is 12, not 10.
    EXPECT_EQ(As<_Integer>(json->ValueOf("d"))->AsInteger(), 12);
    EXPECT_EQ(As<_String>(json->ValueOf("e"))->AsText(), QByteArray("1.2.3"));
    // Compares pointers: true and null are shared objects, not made anew for each value.
    EXPECT_EQ(json->ValueOf("f"), JsonTrue());
    EXPECT_EQ(json->ValueOf("g"), JsonNull());
    EXPECT_EQ(As<_Integer>(json->ValueOf("h"))->AsInteger(), -7);
    // Hex digits fill the 32 bits as they stand, so 0xFFFFFFFF comes out as -1, whereas the
    // decimal 99999999999 turns into a double.
    EXPECT_EQ(As<_Integer>(json->ValueOf("i"))->AsInteger(), -1);
    EXPECT_DOUBLE_EQ(As<_Double>(json->ValueOf("j"))->AsFloat(), 99999999999.0);
    EXPECT_DOUBLE_EQ(As<_Double>(json->ValueOf("k"))->AsFloat(), 1000.0);
    EXPECT_EQ(As<_Integer>(json->ValueOf("l"))->AsInteger(), 0);
    EXPECT_EQ(As<_String>(json->ValueOf("m"))->AsText(), QByteArray("-"));
    EXPECT_DOUBLE_EQ(As<_Double>(json->ValueOf("n"))->AsFloat(), 0.5);
}

TEST(JsonRead, QuotedStrings) {
    const auto json = TMwJson::CreateFromText("{a:\"line\r\nbreak\", b:\"a\\tb\", c:'it\\'s', d:\"\\u0041\\b\\/\"}");
    // Line breaks standing raw inside a quoted string are dropped.
    EXPECT_EQ(json->TextOf("a"), QByteArray("linebreak"));
    EXPECT_EQ(json->TextOf("b"), QByteArray("a\tb"));
    EXPECT_EQ(json->TextOf("c"), QByteArray("it's"));
    // Unicode escapes are not decoded: for u, b and / the backslash is simply removed, which
    // leaves u0041, b and /.
    EXPECT_EQ(json->TextOf("d"), QByteArray("u0041b/"));
}

TEST(JsonRead, KeysMatchInAnyCaseAndTheFirstDuplicateWins) {
    // Keys are bytes in the ANSI code page (GBK here) and become UTF-16 text.
    const auto json = TMwJson::CreateFromText("{Key:1, key:2, '\xD4\xCB\xBC\xDB':3}");
    EXPECT_EQ(json->TextOf("KEY"), QByteArray("1"));
    // Both spellings stay in the list as written, although a lookup by either one finds the first.
    EXPECT_EQ(json->KeyList(), QStringList({"Key", "key", QStringLiteral("运价")}));
    EXPECT_EQ(json->TextOf("\xD4\xCB\xBC\xDB"), QByteArray("3"));
    // FindValue answers a missing key with null, where ValueOf throws.
    EXPECT_EQ(json->FindValue("missing"), nullptr);
}

TEST(JsonRead, Arrays) {
    // A separator with nothing before it makes an empty item, so "[,1]" counts 2, but one before
    // the closing bracket adds nothing, so "[1,]" counts 1.
    const struct {
        const char* text;
        int count;
        const char* asText;
    } cases[] = {
        {"[]", 0, "[]"},
        {"[1,]", 1, "[1]"},
        {"[,1]", 2, "[null,1]"},
        {"[1;'a';[true,null]]", 3, "[1,\"a\",[true,null]]"},
    };
    for (const auto& c : cases) {
        const auto array = TMwJsonArray::CreateFromText(c.text);
        EXPECT_EQ(array->Count(), c.count) << c.text;
        EXPECT_EQ(array->AsText(), QByteArray(c.asText)) << c.text;
    }
    const auto withGap = TMwJsonArray::CreateFromText("[,{a:1},2]");
    // The gap, an index past the end and a negative index all give null, so FindItem alone cannot
    // tell a gap from a bad index.
    EXPECT_EQ(withGap->FindItem(0), nullptr);
    EXPECT_EQ(withGap->FindItem(3), nullptr);
    EXPECT_EQ(withGap->FindItem(-1), nullptr);
    EXPECT_EQ(withGap->ObjectAt(1)->TextOf("a"), QByteArray("1"));
    EXPECT_EQ(withGap->Join(" | "), QByteArray("null | {a:1} | 2"));
}

TEST(JsonRead, LookupErrors) {
    const auto json = TMwJson::CreateFromText("{list:[,5], text:'x'}");
    // The calls are wrapped in lambdas so that each one runs, and throws, inside the loop's try
    // block. A gap at index 0 and an index beyond the end give the same "not found" message.
    const struct {
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {[&] { json->FindValue(""); }, "Null key"},
        {[&] { json->ValueOf("nope"); }, "TMwJson[\"nope\"] not found."},
        {[&] { json->ArrayOf("text"); }, "TMwJson[\"text\"] is not a TMwJsonArray."},
        {[&] { json->ArrayOf("list")->ObjectAt(0); }, "TMwJsonArray[0] not found."},
        {[&] { json->ArrayOf("list")->ItemAt(7); }, "TMwJsonArray[7] not found."},
        {[&] { json->ArrayOf("list")->ObjectAt(1); }, "TMwJsonArray[1] is not a TMwJson is _Integer"},
        {[&] { JsonNull()->Clone(); }, "Not imp"},
        {[&] { TMwJsonAbstractObject().Clone(); }, "Not imp"},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.message;
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), c.message);
        }
    }
    // The loop catches the general type and sees only messages; these two lines fix the exact
    // exception classes.
    EXPECT_THROW(json->FindValue(""), NullPointerException);
    EXPECT_THROW(json->ValueOf("nope"), NoSuchElementException);
}

TEST(JsonRead, ParseErrorMessagesAreComposed) {
    // When the text runs out, the reported position is its length plus 2: 3 for one character, 9
    // for seven. The unread rest, empty here, comes after "syntax error :".
    EXPECT_EQ(ParseError("{"), "A TMwJson must end with \"}\" at character 3 of { syntax error : \r\n"
                               " error no caracter : 3");
    EXPECT_EQ(ParseError("{\"a\":1,"), "A TMwJson must end with \"}\" at character 9 of {\"a\":1, syntax error : "
                                       "\r\n error no caracter : 9");
    // The position is one past the offending x, the third character, and the rest starts right
    // behind it.
    EXPECT_EQ(ParseError("  x{a:1}"), "A TMwJson must begin with \"{\" at character 4 of   x{a:1} syntax error : "
                                      "{a:1}\r\n error no caracter : 4");
    // A null reason marks text that must parse. A blank inside a bare value is allowed, so [1 2]
    // is accepted while [1 {b:2}] is not.
    const struct {
        const char* text;
        const char* reason;
    } cases[] = {
        {"{a 1}", "Expected a \":\" after a key"},
        {"{a:1 b:2}", "Expected a \",\" or \"}\""},
        {"{a:[1 {b:2}]}", "Expected a \",\" or \"]\""},
        {"{a:[1 2]}", nullptr},
        {"{a:}", "Missing value."},
        {"{a:1} ", nullptr},
        {"{a:'open}", "Unterminated string."},
        {"{a:1 /* open", "Unclosed comment."},
    };
    for (const auto& c : cases) {
        const std::string message = ParseError(c.text);
        if (!c.reason)
            EXPECT_EQ(message, "(parsed)");
        else
            EXPECT_EQ(message.rfind(c.reason, 0), 0u) << c.text << " -> " << message;
    }
    EXPECT_THROW(TMwJsonArray::CreateFromText("{}"), ParseException);
}

TEST(JsonRead, DeepNestingIsAParseErrorNotACrash) {
    // Nesting this deep must end in an error before recursion can exhaust the stack, while 100
    // levels must still read and write back unchanged.
    const QByteArray deep = QByteArray("{a:").repeated(100000);
    EXPECT_EQ(ParseError(deep).rfind("Nesting too deep.", 0), 0u);
    const QByteArray fine = QByteArray("{a:").repeated(100) + "1" + QByteArray("}").repeated(100);
    EXPECT_EQ(TMwJson::CreateFromText(fine)->AsText(), fine);
}

TEST(JsonWrite, TextForms) {
    EXPECT_EQ(JsonQuote(""), QByteArray("\"\""));
    // A slash is escaped only after <, so "</" cannot appear in the output; the one in d/e stays
    // as it is.
    EXPECT_EQ(JsonQuote("a\"b\\c</d/e"), QByteArray(R"("a\"b\\c<\/d/e")"));
    EXPECT_EQ(JsonQuote(QByteArray("\x01\x1F\t\x08", 4)), QByteArray("\"\\u0001\\u001F\\t\x08\""));
    const auto json =
        TMwJson::CreateFromText("{plain_Key1:1, 'with space':2, '':3, d:1.25, e:1e20, f:0.00001, g:-0.5}");
    // Keys made of letters, digits and underscores are written without quotes, while a blank
    // forces them. Very large and very small numbers take a capital E.
    EXPECT_EQ(json->AsText(), QByteArray(R"({plain_Key1:1,"with space":2,:3,d:1.25,e:1E20,f:1E-5,g:-0.5})"));
    const auto source = TMwJson::CreateFromText("{a:[1,{b:'c d'}],e:null}");
    const auto clone = source->Clone();
    EXPECT_EQ(clone->AsText(), source->AsText());
    // Objects are equal only to themselves, even when a clone writes the same text; strings
    // compare by content, with case.
    EXPECT_FALSE(clone->Equals(source.get()));
    EXPECT_TRUE(_String("a").Equals(std::make_unique<_String>("a").get()));
    EXPECT_FALSE(_String("a").Equals(std::make_unique<_String>("A").get()));
    EXPECT_TRUE(JsonNull()->Equals(nullptr));
    // Conversion cuts towards zero; rounding down would give -3.
    EXPECT_EQ(_Double(-2.7).AsInteger(), -2);
    EXPECT_EQ(TMwJsonTokener("abc").AsText(), QByteArray(" at character 1 of abc"));
    EXPECT_TRUE(TMwJsonAbstractObject().AsText().startsWith("TMwJsonAbstractObject <"));
}

TEST(JsonWrite, TextRoundTripsThroughTheReader) {
    const QByteArray text = "{s:'tab\\tnew\\nline\\r\\fquote\\\"slash\\\\',n:[1,2.5,null,false,{x:'y'}]}";
    const auto first = TMwJson::CreateFromText(text);
    const auto second = TMwJson::CreateFromText(first->AsText());
    // Checks the decoded string on its own, apart from the comparison of the written texts.
    EXPECT_EQ(second->TextOf("s"), first->TextOf("s"));
    EXPECT_EQ(second->AsText(), first->AsText());
}

} // namespace
