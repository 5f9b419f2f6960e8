// The texts that describe this machine.
#include "SystemInfo.h"
#include "HostNames.h"
#include "MwSysUtils.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

namespace {

TEST(SystemInfo, MachineTexts) {
    EXPECT_TRUE(GetTempDir().endsWith('/'));
    EXPECT_FALSE(GetLocalComputerName().isEmpty());
    const QByteArray local = GetLocalIPv4Text();
    EXPECT_TRUE(local == "0.0.0.0" || (local.endsWith(' ') && IsIPv4Text(local.chopped(1)))) << local.constData();
    QByteArray address = "unchanged";
    EXPECT_TRUE(ResolveHostIPv4("localhost", address));
    EXPECT_EQ(address, QByteArray("127.0.0.1"));
    // Set again because the lookup above filled it; both failing lookups below must leave the
    // caller's buffer as it was.
    address = "unchanged";
    EXPECT_FALSE(ResolveHostIPv4("no-such-host.invalid", address));
    EXPECT_FALSE(ResolveHostIPv4(QByteArray(256, 'a'), address));
    EXPECT_EQ(address, QByteArray("unchanged"));
    errno = ENOENT;
    EXPECT_EQ(SystemErrorText(), QString("No such file or directory\n"));
    const QString running = GetOsVersionText();
    EXPECT_TRUE(running.contains(QRegularExpression(R"( \d+\.\d+ \(Build \d+: \w+\)$)"))) << running.toStdString();
}

} // namespace
