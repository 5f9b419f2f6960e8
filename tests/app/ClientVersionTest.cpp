// The version in its three forms, read and shown in every locale.
#include "InstallRecord.h"
#include "_var.h"

#include <gtest/gtest.h>

namespace {

TEST(ClientVersion, ShowsInItsThreeForms) {
    EXPECT_EQ(FormatVersion(ClientVersion, "V0.0"), "V1.2");
    EXPECT_EQ(FormatVersion(ClientVersion, "0.0"), "1.2");
    EXPECT_EQ(ShortestFloatText(ClientVersion), "1.201");
    EXPECT_EQ(FormatVersion(2.0, "V0.00"), "V2.00");
}

// In every locale a version reads with the user's decimal separator or '.', and never with a group
// separator: "1.201" is this version in Germany too, not a thousand and more, so a client at the
// current version does not upgrade itself at every start. What it shows and records has the user's
// decimal separator.
TEST(ClientVersion, ReadsAndShowsWithTheUsersDecimalSeparatorInEveryLocale) {
    struct Case {
        const char* locale;
        QString point;
    };
    const Case cases[] = {{"de_DE", ","}, {"it_IT", ","}, {"fr_FR", ","}, {"en_US", "."}, {"zh_CN", "."}};
    struct TRestoreLocale {
        QLocale before;
        ~TRestoreLocale() { QLocale::setDefault(before); }
    } restore;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        const QLocale user(c.locale);
        ASSERT_EQ(user.decimalPoint(), c.point);
        QLocale::setDefault(user);
        EXPECT_DOUBLE_EQ(VersionNumber("1.201"), 1.201);
        EXPECT_DOUBLE_EQ(VersionNumber("1" + c.point + "21"), 1.21);
        EXPECT_DOUBLE_EQ(VersionNumber(" 1.3 "), 1.3);
        EXPECT_DOUBLE_EQ(VersionNumber("2"), 2.0);
        EXPECT_FALSE(VersionNumber("1.201") > ClientVersion);
        // With a group separator, or neither way of writing a number: the conversion's error.
        const QString grouped = "1" + user.groupSeparator() + "201" + c.point + "5";
        for (const QString& bad : {grouped, QString("1.2.3"), QString("one point three"), QString(""),
                                   QString("1,201.0"), QString("inf"), QString("nan")})
            EXPECT_THROW(VersionNumber(bad), std::runtime_error) << bad.toStdString();
        EXPECT_EQ(FormatVersion(ClientVersion, "V0.0"), "V1" + c.point + "2");
        EXPECT_EQ(ShortestFloatText(ClientVersion), "1" + c.point + "201");
        EXPECT_EQ(CurrentInstallRecord("").Ver, "1" + c.point + "201");
    }
    EXPECT_EQ(ShortestFloatText(ClientVersion, QLocale("de_DE")), "1,201");
    EXPECT_EQ(ShortestFloatText(ClientVersion, QLocale::c()), "1.201") << "what --version prints";
}

} // namespace
