// Ini text as the remote ini task reads it and as publish writes the version
// into a file an operator keeps: one value changes, every other byte stays.
#include "IniText.h"

#include <gtest/gtest.h>

namespace {

// Each case's expected text spells out every byte, so a changed line end, comment or blank line
// fails. A replaced value loses the blanks after it, a new key goes after the section's last line
// that is not blank, and added lines end as the file's others do, or with CRLF when the file is
// empty.
TEST(IniText, SettingTheVersionKeepsEverythingElse) {
    struct Case {
        const char* what;
        QByteArray before, after;
    };
    const Case cases[] = {
        {"no file yet", "", "[ver]\r\nvernumber=1.3\r\n"},
        {"the file publish wrote", "[ver]\r\nvernumber=1.2\r\n", "[ver]\r\nvernumber=1.3\r\n"},
        {"an operator's file: comments, other keys and sections, the key's own spelling",
         "; offered to the clients\n[mirror]\nvernumber=9\n[Ver]\nnotes = spring\nVerNumber = 1.2 \n\n[other]\nk=v\n",
         "; offered to the clients\n[mirror]\nvernumber=9\n[Ver]\nnotes = spring\nVerNumber = 1.3\n\n[other]\nk=v\n"},
        {"a section without the key: after its last line", "[ver]\r\nnotes=a\r\n\r\n[other]\r\nk=v\r\n",
         "[ver]\r\nnotes=a\r\nvernumber=1.3\r\n\r\n[other]\r\nk=v\r\n"},
        {"a last line without its end", "[ver]\nvernumber=1.2", "[ver]\nvernumber=1.3"},
        {"a section at the end without its line end", "[other]\nk=v\n[ver]", "[other]\nk=v\n[ver]\nvernumber=1.3\n"},
        {"no such section", "[other]\nk=v", "[other]\nk=v\n[ver]\nvernumber=1.3\n"},
        {"a commented-out key is no key", "[ver]\n;vernumber=1.0\n", "[ver]\n;vernumber=1.0\nvernumber=1.3\n"},
        {"a byte-order mark before the first section", "\xEF\xBB\xBF[ver]\r\nvernumber=1.2\r\n",
         "\xEF\xBB\xBF[ver]\r\nvernumber=1.3\r\n"},
        {"the first of two sections", "[ver]\na=1\n[x]\n[ver]\nb=2\n", "[ver]\na=1\nvernumber=1.3\n[x]\n[ver]\nb=2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QByteArray after = WithIniValue(c.before, "ver", "vernumber", "1.3");
        EXPECT_EQ(after, c.after);
        // Reading back shows that both functions agree on which line counts: the 9 under [mirror]
        // or a commented-out key must not be found instead. The default "0" differs from 1.3, so a
        // missing key cannot pass.
        EXPECT_EQ(IniValue(after, "ver", "vernumber", "0"), "1.3") << "what the clients read";
    }
}

TEST(IniText, ValuesAreReadBySectionAndKeyInAnyLetterCase) {
    const QByteArray text = "top=0\r\n[Ver]\r\n  VERNUMBER =  1.21 \r\n[other]\r\nvernumber=9\r\n";
    EXPECT_EQ(IniValue(text, "ver", "vernumber", "0"), "1.21");
    EXPECT_EQ(IniValue(text, "other", "VerNumber", "0"), "9");
    // top stands before the first section header, so it belongs to no section. The default is
    // "none" here because top's own value is 0 and could not be told from the other default.
    EXPECT_EQ(IniValue(text, "ver", "top", "none"), "none");
    EXPECT_EQ(IniValue(text, "missing", "vernumber", "0"), "0");
    EXPECT_EQ(IniValue("[ver]\nname=上海\n", "ver", "name", ""), QStringLiteral("上海"));
}

} // namespace
