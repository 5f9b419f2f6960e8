// The remote ini file without a connection or a target.
#include "RemoteIniFile.h"

#include <gtest/gtest.h>

namespace {

TEST(RemoteIniFile, WithoutAConnectionOrTargetNothingIsSentAndTheValueStays) {
    TRemoteIniFile ini;
    QString value = "unchanged";
    // The first call has no connection, the second has one but no target. Both leave value alone;
    // not even the default "0" is written.
    EXPECT_FALSE(ini.ReadString("ver", "vernumber", "0", value));
    TUserConnection connection;
    ini.SetUserConn(&connection);
    EXPECT_FALSE(ini.ReadString("ver", "vernumber", "0", value));
    EXPECT_EQ(value, "unchanged");
    ini.SetDllPassword("secret");
    ini.SetDllPassword(" secret ");
    // The blanks around the password are not kept.
    EXPECT_EQ(ini.DllPassword(), QByteArray("secret"));
}

} // namespace
