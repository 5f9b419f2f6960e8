// The upgrade engine leaves a program the system installed to its package
// manager.
#include "MwUpgrade.h"

#include <gtest/gtest.h>

namespace {

// A program the system's package manager installed is that manager's to upgrade: the engine says so
// before anything is downloaded, whoever runs it.
TEST(MwUpgrade, AProgramInstalledByTheSystemLeavesItsUpgradeToThePackageManager) {
    TMwUpgrade upgrade;
    QStringList reasons;
    upgrade.ReplaceSelfFail = [&](TMwUpgrade* sender, const QString& reason) {
        EXPECT_EQ(sender, &upgrade);
        reasons << reason;
    };
    upgrade.InstalledBySystem = true;
    EXPECT_FALSE(upgrade.MayReplaceSelf());
    ASSERT_EQ(reasons.size(), 1);
    EXPECT_TRUE(reasons[0].contains("was installed by the system")) << reasons[0].toStdString();
    EXPECT_TRUE(reasons[0].endsWith("Upgrade it with the system's package manager (apt).")) << reasons[0].toStdString();
}

} // namespace
