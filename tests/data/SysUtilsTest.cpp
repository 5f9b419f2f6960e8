/*
 * Checks two text helpers against tables of inputs and exact results: one judges whether a text is
 * an IPv4 address, the other builds a Windows version line from its numbers.
 */
#include "MwSysUtils.h"

#include <gtest/gtest.h>

namespace {

TEST(SysUtils, IsIPv4TextFollowsItsRules) {
    const std::pair<const char*, bool> cases[] = {
        {"1.2.3.4", true},     {"255.255.255.255", true}, {"010.001.000.009", true}, {"0.0.0.0", false},
        {"1.2.3.256", false},  {"1.2.3", false},          {"1.2.3.4.5", false},      {"1..2.3", false},
        {"1234.1.1.1", false}, {"a.b.c.d", false},        {"1.2.3.4 ", false},       {"", false},
        {"1.2.3.", false},     {".1.2.3", false},
    };
    for (auto [text, expected] : cases)
        EXPECT_EQ(IsIPv4Text(text), expected) << text;
}

TEST(SysUtils, OsVersionTextKeepsTheWindowsFormattingRules) {
    // On platform 1 the build is the low 16 bits, so 0x040A0000 | 2222 prints 2222. A service pack
    // of one blank is left out on platform 2, while " A " on platform 1 keeps its blanks.
    const struct {
        int platform, major, minor, build;
        const char* servicePack;
        const char* text;
    } cases[] = {
        {2, 6, 1, 7601, "Service Pack 1", "Windows 6.1 (Build 7601: Service Pack 1)"},
        {2, 5, 1, 2600, "Service Pack 3", "Windows XP 5.1 (Build 2600: Service Pack 3)"},
        {2, 5, 0, 2195, "", "Windows 2000 5.0 (Build 2195)"},
        {2, 4, 0, 1381, " ", "Windows NT 4.0 (Build 1381)"},
        {1, 4, 10, 0x040A0000 | 2222, " A ", "Windows 98 4.10 (Build 2222:  A )"},
        {1, 4, 10, 2222, "", "Windows 98 SE 4.10 (Build 2222)"},
        {1, 4, 0, 950, "B", "Windows 95 OSR2 4.0 (Build 950: B)"},
        {1, 4, 3, 950, "", "Windows 95 4.3 (Build 950)"},
        {1, 4, 90, 3000, "", "Windows Millennium 4.90 (Build 3000)"},
        {0, 3, 1, 0, "", "Win32s 3.1"},
        {3, 10, 0, 19045, "SP", "Windows 10.0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatOsVersionText(c.platform, c.major, c.minor, c.build, c.servicePack), QString(c.text));
}

} // namespace
