// The middleware settings of the client's background connection: built in,
// from the ini, and bad values reported.
#include "BackgroundConnection.h"
#include "InvalidValueBox.h"
#include "_var.h"

#include <QDirIterator>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// The deployment's values are built in, and section "middleware" of confing.ini overrides them.
TEST(BackgroundConnection, BuiltInValuesAndTheIniOverThem) {
    QTemporaryDir dir;
    {
        // The block ends this object's life, which writes the two values to disk before the file
        // is opened again below.
        QSettings ini(dir.filePath("confing.ini"), QSettings::IniFormat);
        ini.setValue("middleware/root_node_address", "mw.example");
        ini.setValue("middleware/msg_port", "6882");
    }
    QSettings ini(dir.filePath("confing.ini"), QSettings::IniFormat);
    TBackgroundConnection middleware(nullptr, {&ini});
    // No tick can then disturb the checks, and the interval of a stopped timer can still be read.
    middleware.Timer2.stop();
    EXPECT_EQ(middleware.userconn.RootNodeAddress(), "mw.example");
    EXPECT_EQ(middleware.userconn.UserNodeMsgPort(), 6882);
    // Neither this port nor the next is in the ini; both show that built-in values remain where
    // the file is silent.
    EXPECT_EQ(middleware.userconn.UserNodeTaskPort(), 5881);
    EXPECT_EQ(middleware.userconn.RootNodeAddressingPort(), 5880);
    EXPECT_EQ(middleware.userconn.UserPassword(), kClientUserPassword);
    // Only the form of the built-in values is tested, so a build with other values passes as long
    // as they keep it: 13 characters without capitals for the key, 20 upper-case hexadecimal
    // digits for the password.
    EXPECT_EQ(QByteArray(kClientTransferKey).size(), 13);
    EXPECT_TRUE(QByteArray(kClientTransferKey).toLower() == kClientTransferKey);
    EXPECT_TRUE(QRegularExpression("^[0-9A-F]{20}$").match(kClientUserPassword).hasMatch());
    EXPECT_EQ(middleware.Timer2.interval(), 1000);
    EXPECT_EQ(middleware.Reconnector1.RetryInterval(), 5000);
    EXPECT_EQ(middleware.MsgReceiver1.TaskTimeout(), 60);
    EXPECT_TRUE(middleware.SettingsProblems().isEmpty());
}

// The deployment's values are build settings: no source file holds them, so a deployment builds its own
// client without editing code, and no copy of the source carries another deployment's account.
TEST(BackgroundConnection, TheDeploymentsValuesStandInNoSourceFile) {
    // Lists the folders to search, each with its subfolders; the tests' folder is not among them.
    for (const char* folder : {"app", "services", "session", "data", "platform", "cli", "server"}) {
        QDirIterator files(QString(FD_SOURCE_DIR) + '/' + folder, {"*.cpp", "*.h"}, QDir::Files,
                           QDirIterator::Subdirectories);
        while (files.hasNext()) {
            QFile file(files.next());
            // An unreadable file fails the test rather than being counted as free of the values.
            ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
            const QByteArray text = file.readAll();
            for (const char* value : {kClientTransferKey, kClientUserPassword, kPublisherKeyHex})
                EXPECT_FALSE(text.contains(value)) << file.fileName().toStdString() << " holds " << value;
        }
    }
}

// Every bad value of section "middleware" is reported with its key and left out; the good ones around
// it are applied all the same.
TEST(BackgroundConnection, EveryBadValueIsReportedAndTheGoodOnesStillApply) {
    QTemporaryDir dir;
    QSettings bad(dir.filePath("bad.ini"), QSettings::IniFormat);
    // Good and bad values are mixed on purpose: 70000 is above the highest port, 5 is below the 15
    // seconds allowed, and the good port 5990 stands between two bad ones. Reading must go on
    // after each refusal.
    bad.setValue("middleware/addressing_port", "70000");
    bad.setValue("middleware/standby_addressing_port", "5990");
    bad.setValue("middleware/msg_port", "x5882");
    bad.setValue("middleware/task_port", "6881");
    bad.setValue("middleware/heartbeat_interval", "5");
    bad.setValue("middleware/user_node_address", "mw.example");
    bad.setValue("middleware/transfer_key", " ");
    bad.setValue("middleware/user_node_id", "china two");
    bad.sync();
    int boxes = 0;
    // Counts the message boxes that would be shown. It is set before the constructor runs, as the
    // settings are applied there, and removed afterwards because it refers to a local variable.
    SetInvalidValueHandler([&boxes](const QString&) { ++boxes; });
    TBackgroundConnection refused(nullptr, {&bad});
    SetInvalidValueHandler(nullptr);
    refused.Timer2.stop();
    const QStringList problems = refused.SettingsProblems();
    // Stops here on another count, since the loop below indexes exactly five entries.
    ASSERT_EQ(problems.size(), 5) << problems.join('\n').toStdString();
    // Follows the order in which the settings are applied, so transfer_key comes first although
    // the ini had it near the end.
    const struct {
        const char* key;
        const char* why;
    } expected[] = {
        {"transfer_key", "Invalid transfer key!"},
        {"user_node_id", "Invalid node id"},
        {"addressing_port", "Invalid server port! (1-65535 allowed)"},
        {"msg_port", "\"x5882\" is no whole number"},
        {"heartbeat_interval", "Invalid value! (Must be 15-300 seconds)"},
    };
    for (int i = 0; i < 5; ++i) {
        // Each report begins with the key and the file's name, so with several ini files the user
        // can tell which one to correct.
        EXPECT_TRUE(problems[i].startsWith(QString(expected[i].key) + " in " + bad.fileName() + ": "))
            << problems[i].toStdString();
        EXPECT_TRUE(problems[i].contains(expected[i].why)) << problems[i].toStdString();
    }
    EXPECT_EQ(boxes, 0) << "a bad file is logged, not boxed";
    // From here refused and accepted keys alternate: 70000 left the built-in 5880 in place, while
    // 5990 was taken from the file.
    EXPECT_EQ(refused.userconn.RootNodeAddressingPort(), 5880);
    EXPECT_EQ(refused.userconn.StandbyRootNodeAddressingPort(), 5990);
    EXPECT_EQ(refused.userconn.UserNodeMsgPort(), 5882);
    EXPECT_EQ(refused.userconn.UserNodeTaskPort(), 6881);
    // The refused 5 is not raised to the lower limit of 15; the built-in 150 stays.
    EXPECT_EQ(refused.userconn.UserHeartbeatInterval(), 150);
    EXPECT_EQ(refused.userconn.UserNodeAddress(), "mw.example");
    EXPECT_EQ(refused.userconn.TransferKey(), kClientTransferKey);
    EXPECT_EQ(refused.userconn.UserNodeId(), "china");
}

} // namespace
