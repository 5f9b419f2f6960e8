// The upgrade's module list from a real freightdesk-server: what `publish`
// offers (signed) is reported module by module in order, what is malformed
// fails as a whole, and a signature holds only for the name, version and
// digest it was made over.
#include "ModuleSignature.h"
#include "MwUpgrade.h"
#include "RunTool.h"
#include "ServerProcess.h"
#include "SessionFrames.h"
#include "UserRegistry.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// The name and password are the ones the upgrade-check calls at the end pass on their command
// line.
const QStringList kUsers{"--user", "admin:secret"};

// Creates missing folders and replaces any earlier content. A failed ASSERT returns from this
// helper only: the test is marked as failed but goes on.
void WriteFile(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// Each test gets its own server process, a logged-in connection and an upgrade whose hooks write
// to m_events. Publish changes what the server offers, Walk runs the upgrade once against it, and
// the returned events are what the tests compare.
class UpgradeE2e : public testing::Test {
protected:
    void SetUp() override {
        // The registry lies in this test's temporary folder, so no list accepted in another test,
        // or by the real user, can make a list here count as too old.
        SetRegistryFile(m_modules.filePath("registry.json")); // what lists this user accepted
        m_server = std::make_unique<ServerProcess>(kUsers);
        Configure(m_connection, m_server->MessagePort(), m_server->TaskPort(), m_server->AddressingPort());
        ASSERT_TRUE(m_connection.Connect() && m_connection.Login());
        m_publicKey = m_publisher.PublicKey();
        ASSERT_EQ(m_publicKey.size(), 32);
        // The private key must not be readable by the group or by others.
        EXPECT_EQ(QFile(m_publisher.PrivateKeyFile()).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);

        m_upgrade.SetUserConn(&m_connection);
        m_upgrade.SetConfigFile("upgradefiles\\config.mcf");
        m_upgrade.PublisherKey = m_publicKey;
        m_upgrade.OnCheckModule = [this](TMwUpgrade*, const QString& type, const QString& name,
                                         const QString& version) {
            m_events << "check " + type + " " + name + " " + version;
            EXPECT_TRUE(QFile::exists(TMwUpgrade::LocalConfigPath())) << "the local copy stays during the walk";
        };
        m_upgrade.OnUpgradeProgress = [this](TMwUpgrade*, int all, int current) {
            m_events << QString("progress %1 %2").arg(all).arg(current);
        };
        m_upgrade.OnUpgradeComplete = [this](TMwUpgrade*) { m_events << "complete"; };
        m_upgrade.OnUpgradeFail = [this](TMwUpgrade*, const QString& reason) { m_events << "fail " + reason; };
    }

    // Publishes modules of the given names and version with the key of this test.
    QByteArray Publish(const QStringList& names, const QString& version) {
        QStringList files;
        for (const QString& name : names) {
            // The content includes the name and the version, so publishing "1.4" after "1.3"
            // changes the digest as well as the version.
            WriteFile(m_modules.filePath(name), "module " + name.toUtf8() + " " + version.toUtf8());
            files << m_modules.filePath(name);
        }
        return m_publisher.Publish(files, version, m_server->DataDir());
    }

    // The events are complete when StartUpgrade returns, so no wait is needed. The local copy of
    // the configuration has to be gone afterwards, whether the walk completed or failed.
    QStringList Walk() {
        m_events.clear();
        m_upgrade.StartUpgrade();
        EXPECT_FALSE(QFile::exists(TMwUpgrade::LocalConfigPath()));
        return m_events;
    }

    // The list on the server's side, which tests overwrite to change what is offered.
    // LocalConfigPath is the client's own copy.
    QString ConfigPath() const { return m_server->DataDir() + "/upgradefiles/config.mcf"; }

    // Members are destroyed in reverse order, so the upgrade goes before the connection it points
    // to, and the connection before its server.
    std::unique_ptr<ServerProcess> m_server;
    TUserConnection m_connection;
    TMwUpgrade m_upgrade;
    TestPublisher m_publisher;
    QTemporaryDir m_modules;
    QByteArray m_publicKey;
    QStringList m_events;
};

TEST_F(UpgradeE2e, PublishedModulesAreReportedInOrderAndVerify) {
    const QByteArray published = Publish({"freightdesk", "rates.dat", "readme.txt"}, "1.3");
    EXPECT_TRUE(published.contains(R"("version":"1.3")")) << published.constData();
    EXPECT_EQ(Walk(), (QStringList{"check exe upgradefiles\\freightdesk 1.3", "progress 3 1",
                                   "check exe upgradefiles\\rates.dat 1.3", "progress 3 2",
                                   "check exe upgradefiles\\readme.txt 1.3", "progress 3 3", "complete"}));
    ASSERT_EQ(m_upgrade.Modules().size(), 3u);
    for (const TModuleRecord& module : m_upgrade.Modules()) {
        EXPECT_TRUE(module.Verified) << module.FileName.toStdString();
        // The digest is compared with one computed from the file the server offers. section drops
        // the folder, so "upgradefiles\rates.dat" becomes "rates.dat".
        EXPECT_EQ(module.Digest,
                  ModuleFileDigest(m_server->DataDir() + "/upgradefiles/" + module.FileName.section('\\', 1)));
    }
    // The version the client compares was published with the modules.
    QFile ini(m_server->DataDir() + "/upgradefiles/kvrupgrade.ini");
    ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
    EXPECT_TRUE(ini.readAll().contains("vernumber=1.3"));

    // Under another publisher's key nothing verifies.
    m_upgrade.PublisherKey = NewModuleKeyPair().PublicKey;
    // Verification is part of the walk, so the new key takes effect only with another one.
    Walk();
    for (const TModuleRecord& module : m_upgrade.Modules())
        EXPECT_FALSE(module.Verified);
}

// publish sets the version the clients compare and leaves the rest of an operator's file as it was.
TEST_F(UpgradeE2e, PublishingKeepsTheOperatorsVersionFile) {
    const QString ini = m_server->DataDir() + "/upgradefiles/kvrupgrade.ini";
    // A comment, a second key, another section and CRLF line ends are there to show that
    // publishing does not rewrite them.
    const QByteArray kept =
        "; the spring release\r\n[ver]\r\nvernumber=1.2\r\nnotes=rates\r\n[mirror]\r\nhost=m.example\r\n";
    WriteFile(ini, kept);
    Publish({"freightdesk"}, "1.3");
    QFile file(ini);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The comparison is byte for byte, with the version number as the only difference allowed.
    QByteArray expected = kept;
    expected.replace("vernumber=1.2", "vernumber=1.3");
    EXPECT_EQ(file.readAll(), expected);
}

// An operator may ask for a list's sequence number, past the one before: to publish again after the data
// folder was lost, above what clients accepted. One ahead of the clock is warned of; the next goes past it.
TEST_F(UpgradeE2e, PublishingTakesAnAskedSequencePastTheOneBefore) {
    // Reads the number from the JSON that publish prints. A missing number would come out as 0,
    // which the check that the first one is above 0 rules out.
    const auto sequenceOf = [](const QByteArray& published) {
        return QJsonDocument::fromJson(published)["sequence"].toInteger();
    };
    const qint64 first = sequenceOf(Publish({"freightdesk"}, "1.3"));
    ASSERT_GT(first, 0);
    // Runs the server program directly because the exit code and the error output matter here. The
    // finished process is returned so that the caller can read both.
    const auto publishAsking = [&](qint64 sequence) {
        auto publish = std::make_unique<QProcess>();
        publish->start(FD_SERVER_PATH,
                       {"publish", "--key", m_publisher.PrivateKeyFile(), "--version", "1.4", "--sequence",
                        QString::number(sequence), "--data", m_server->DataDir(), m_modules.filePath("freightdesk")});
        EXPECT_TRUE(publish->waitForFinished(30000));
        return publish;
    };
    // Asking for the very number last used is refused too: the sequence has to grow strictly.
    const auto refused = publishAsking(first);
    EXPECT_EQ(refused->exitCode(), 1);
    EXPECT_TRUE(refused->readAllStandardError().contains("--sequence must be past")) << "not past the one before";
    // Ten years in milliseconds, 315,360,000,000, do not fit in 32 bits; the LL makes the product
    // 64-bit from the start.
    const qint64 ahead = first + 10LL * 365 * 24 * 3600 * 1000;
    const auto taken = publishAsking(ahead);
    EXPECT_EQ(taken->exitCode(), 0);
    EXPECT_EQ(sequenceOf(taken->readAllStandardOutput()), ahead);
    EXPECT_TRUE(taken->readAllStandardError().contains("ahead of this machine's clock"));
    // With no number asked for, publishing continues from the last one, although that lies ahead
    // of the clock.
    EXPECT_EQ(sequenceOf(Publish({"freightdesk"}, "1.5")), ahead + 1);
}

// A signature holds for the name, version and digest it was made over, and for the list it came in with
// its sequence number; nothing else.
TEST_F(UpgradeE2e, AChangedVersionNameOrDigestNoLongerVerifies) {
    Publish({"freightdesk"}, "1.3");
    QFile config(ConfigPath());
    ASSERT_TRUE(config.open(QIODevice::ReadOnly));
    const QByteArray signedConfig = config.readAll();
    config.close();
    // The configuration holds the sequence number as a string, which is why the case below puts
    // quotes around both the old and the new number.
    const QByteArray listed = QJsonDocument::fromJson(signedConfig)["ListSequence"].toString().toUtf8();
    const QByteArray digest = ModuleFileDigest(m_server->DataDir() + "/upgradefiles/freightdesk");
    QByteArray otherDigest = digest;
    // Picks a character sure to differ from the one there and keeps the length, so the digest is
    // wrong but still well formed.
    otherDigest[0] = otherDigest[0] == '0' ? '1' : '0';
    const struct {
        const char* what;
        QByteArray from, to;
    } cases[] = {
        {"an older signed module offered as newer", R"("FileVersion": "1.3")", R"("FileVersion": "9.9")"},
        {"another file under the signed name", R"("FileName": "upgradefiles\\freightdesk")",
         R"("FileName": "upgradefiles\\other")"},
        {"a changed digest", digest, otherDigest},
        {"a changed type", R"("FileType": "exe")", R"("FileType": "dll")"},
        {"a changed sequence number of the list", "\"" + listed + "\"",
         "\"" + QByteArray::number(listed.toLongLong() + 1) + "\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // If the searched text were absent, replace would change nothing and the case would test
        // the untouched list; this stops there and shows the file instead.
        ASSERT_TRUE(signedConfig.contains(c.from)) << signedConfig.constData();
        // Each case starts from the signed original, so only one value is wrong at a time.
        QByteArray changed = signedConfig;
        changed.replace(c.from, c.to);
        WriteFile(ConfigPath(), changed);
        // A signature that does not hold does not stop the walk: the module is still reported, and
        // only Verified tells the difference.
        EXPECT_EQ(Walk().last(), "complete");
        ASSERT_EQ(m_upgrade.Modules().size(), 1u);
        EXPECT_FALSE(m_upgrade.Modules()[0].Verified);
    }
    // The original verifies again, so the failures came from the edits. It also shows that the
    // raised sequence number of the last case was not remembered as accepted; otherwise this list
    // would be refused as older.
    WriteFile(ConfigPath(), signedConfig);
    Walk();
    EXPECT_TRUE(m_upgrade.Modules()[0].Verified);
}

TEST_F(UpgradeE2e, AMalformedListFailsAsAWhole) {
    // In the row without FileVersion the first module is well formed, yet no "check" is expected
    // for it: the list is examined in full before any module is reported. The oversized list has
    // 1048577 bytes, one more than the limit. A numeric FileVersion of 1.4 is reported as "1.4".
    const struct {
        const char* what;
        QByteArray config; // empty: no configuration on the server
        QStringList events;
    } cases[] = {
        {"an empty list", R"({"ModuleList":[]})", {"complete"}},
        {"one unsigned module of an older publisher",
         R"({"ModuleList":[{"FileName":"a","FileType":"exe","FileVersion":1.4}]})",
         {"check exe a 1.4", "progress 1 1", "complete"}},
        {"a module without FileVersion",
         R"({"ModuleList":[{"FileName":"a","FileType":"exe","FileVersion":"2"},{"FileName":"b","FileType":"exe"}]})",
         {"fail Load config file failed!"}},
        {"no ModuleList", R"({"Modules":[]})", {"fail Load config file failed!"}},
        {"ModuleList not an array", R"({"ModuleList":{}})", {"fail Load config file failed!"}},
        {"no JSON object", "not json", {"fail Load config file failed!"}},
        {"no configuration", {}, {"fail Download module config file failed! Get remote file size failed."}},
        {"a list larger than 1 MiB",
         QByteArray((1 << 20) + 1, ' '),
         {"fail Download module config file failed! The remote file is larger than 1048576 bytes."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removed for each row, so that the row without a configuration does not find the file of
        // the row before.
        QFile::remove(ConfigPath());
        if (!c.config.isEmpty())
            WriteFile(ConfigPath(), c.config);
        EXPECT_EQ(Walk(), c.events);
        // The upgrade object is reused, so this also shows that modules of an earlier walk do not
        // outlive a failed load.
        if (c.events.last().startsWith("fail Load")) {
            EXPECT_TRUE(m_upgrade.Modules().empty());
        }
        if (c.events.size() == 3) { // one module without digest and signature: it verifies under no key
            EXPECT_FALSE(m_upgrade.Modules().at(0).Verified);
        }
    }
}

// A list older than one this user accepted is refused as a whole, also when it is signed; the newest
// accepted is remembered.
TEST_F(UpgradeE2e, AnOlderListIsRefusedOnceANewerWasAccepted) {
    Publish({"freightdesk"}, "1.3");
    QFile first(ConfigPath());
    ASSERT_TRUE(first.open(QIODevice::ReadOnly));
    // Kept from before the second publish, which replaces the file. It is correctly signed, so
    // only its sequence number can be the reason for refusing it.
    const QByteArray olderList = first.readAll();
    first.close();
    Publish({"freightdesk"}, "1.4");
    // This walk is what records the newer list as accepted; publishing alone does not touch the
    // client's registry.
    EXPECT_EQ(Walk().last(), "complete");
    EXPECT_TRUE(m_upgrade.ListVerified());
    EXPECT_EQ(TMwUpgrade::AcceptedListSequence(m_upgrade.PublisherKey), m_upgrade.ListSequence());
    const qint64 accepted = m_upgrade.ListSequence();

    WriteFile(ConfigPath(), olderList);
    EXPECT_EQ(Walk(), QStringList{"fail The module list is older than one already accepted!"});
    EXPECT_TRUE(m_upgrade.Modules().empty());
    // A refused list leaves the remembered number as it was.
    EXPECT_EQ(TMwUpgrade::AcceptedListSequence(m_upgrade.PublisherKey), accepted);
    // A tool that only shows what is offered takes it.
    m_upgrade.GuardListSequence = false;
    EXPECT_EQ(Walk().last(), "complete");
    // With the guard off the older list is walked, but the remembered number is not lowered, so a
    // guarded walk would still refuse that list.
    EXPECT_EQ(TMwUpgrade::AcceptedListSequence(m_upgrade.PublisherKey), accepted);
    EXPECT_EQ(TMwUpgrade::AcceptedListSequence(NewModuleKeyPair().PublicKey), 0)
        << "the lists of another publisher key count on their own";
}

TEST_F(UpgradeE2e, WhatIsMissingIsToldBeforeAnythingIsFetched) {
    const struct {
        const char* what;
        std::function<void(TMwUpgrade&)> change;
        const char* reason;
    } cases[] = {
        {"no configuration file", [](TMwUpgrade& u) { u.SetConfigFile("  "); }, "Config filename not assigned!"},
        {"no target node", [](TMwUpgrade& u) { u.SetTargetNodeId(" "); }, "Target node Id not assigned!"},
        {"no connection", [](TMwUpgrade& u) { u.SetUserConn(nullptr); }, "UserConnection not ready!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts from a complete setup and spoils one setting, so the reason can only come from
        // that one. The target node is not set here, nor in the fixture, whose walks succeed with
        // the default.
        TMwUpgrade upgrade;
        upgrade.SetUserConn(&m_connection);
        upgrade.SetConfigFile("upgradefiles\\config.mcf");
        // A name made only of spaces counts as not assigned.
        c.change(upgrade);
        QString failed;
        upgrade.OnUpgradeFail = [&](TMwUpgrade* sender, const QString& reason) {
            EXPECT_EQ(sender, &upgrade);
            failed = reason;
        };
        upgrade.StartUpgrade();
        EXPECT_EQ(failed, c.reason);
    }
}

TEST_F(UpgradeE2e, UpgradeCheckListsTheOfferedModulesWithTheirSignatures) {
    Publish({"freightdesk"}, "1.3");
    const QStringList settings = m_server->CliSettings() + QStringList{"--user", "admin", "--password", "secret"};
    // With the publisher's public key both the module and the list as a whole come out as
    // verified.
    const QByteArray listed = RunTool(
        FD_CLI_PATH,
        QStringList{"upgrade-check", "--target-node", "china", "--public-key", m_publisher.PublicKeyFile()} + settings);
    // The doubled backslash is JSON's escape for the single one in the module's name.
    EXPECT_TRUE(listed.startsWith(R"({"modules":[{"name":"upgradefiles\\freightdesk","type":"exe","version":"1.3",)"))
        << listed.constData();
    EXPECT_TRUE(listed.contains(R"("verified":true}],"listSequence":)")) << listed.constData();
    EXPECT_TRUE(listed.endsWith(R"(,"listVerified":true})")) << listed.constData();
    // Without a key the command still lists what is offered, but nothing counts as verified.
    const QByteArray unverified =
        RunTool(FD_CLI_PATH, QStringList{"upgrade-check", "--target-node", "china"} + settings);
    EXPECT_TRUE(unverified.contains(R"("verified":false}],)")) << unverified.constData();
    EXPECT_TRUE(unverified.endsWith(R"(,"listVerified":false})")) << unverified.constData();
    const QByteArray missing = RunTool(
        FD_CLI_PATH, QStringList{"upgrade-check", "--target-node", "china", "--config-file", "nothing"} + settings, 1);
    // The reason is the text the upgrade gives its fail hook for a missing configuration, wrapped
    // as a JSON error.
    EXPECT_EQ(missing, R"({"error":{"text":"Download module config file failed! Get remote file size failed."}})");
}

} // namespace
