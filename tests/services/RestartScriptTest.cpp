// The restart scripts the upgrade leaves behind, and the start confirmation
// through the pipe the script holds.
#include "RestartScript.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The Windows build's restart script: the old program is moved aside (which fails while it runs),
// the new one copied over it, and on a failed copy the old one comes back and starts.
TEST(RestartScript, MovesTheOldAsideCopiesTheNewAndRestoresOnAFailedCopy) {
    EXPECT_EQ(
        RestartBatchText("C:\\Program Files\\Kelvora\\client.exe", "C:\\Temp\\client.exe"),
        QByteArray(
            "@echo off\r\n"
            ":moveold\r\n"
            "move /y \"C:\\Program Files\\Kelvora\\client.exe\" \"C:\\Program Files\\Kelvora\\client.exe.old\"\r\n"
            "if exist \"C:\\Program Files\\Kelvora\\client.exe\" goto moveold\r\n"
            "copy \"C:\\Temp\\client.exe\" \"C:\\Program Files\\Kelvora\\client.exe\" /y\r\n"
            "if errorlevel 1 goto restore\r\n"
            "del \"C:\\Temp\\client.exe\"\r\n"
            "del \"C:\\Program Files\\Kelvora\\client.exe.old\"\r\n"
            "\"C:\\Program Files\\Kelvora\\client.exe\"\r\n"
            "goto end\r\n"
            ":restore\r\n"
            "del \"C:\\Program Files\\Kelvora\\client.exe\"\r\n"
            "move /y \"C:\\Program Files\\Kelvora\\client.exe.old\" \"C:\\Program Files\\Kelvora\\client.exe\"\r\n"
            "\"C:\\Program Files\\Kelvora\\client.exe\"\r\n"
            ":end\r\n"));
    // A new file name that comes quoted is not quoted again.
    const QByteArray text = RestartBatchText("C:\\k\\a.exe", "\"C:\\Temp dir\\a.exe\"");
    EXPECT_TRUE(text.contains("copy \"C:\\Temp dir\\a.exe\" \"C:\\k\\a.exe\" /y\r\n")) << text.constData();
    EXPECT_FALSE(text.contains("\"\""));
    EXPECT_EQ(QuotedPath("a b"), "\"a b\"");
    EXPECT_EQ(QuotedPath("\"a b\""), "\"a b\"");
}

// The shell script names its paths in single quotes: whatever a path holds, the shell reads back
// the same path and runs nothing of it.
TEST(RestartScript, TheShellReadsEveryPathBackAsItWas) {
    const QString hostile = "/tmp/it's $(touch pwned) `x` \"q\" \\ a\nb/prog";
    TRestartPlan plan;
    plan.Program = hostile;
    plan.NewFile = hostile + ".new";
    plan.Confirm = "/tmp/c'c";
    plan.Log = "/tmp/l;og";
    const QByteArray text = RestartShellText(plan);
    // The variables come before the script does anything.
    const QByteArray assignments = text.left(text.indexOf("\ncommand exec >>"));
    QProcess shell;
    shell.start("/bin/sh",
                {"-c", QString::fromLocal8Bit(assignments) +
                           "\nprintf '%s|%s|%s|%s|%s' \"$program\" \"$new\" \"$kept\" \"$next\" \"$confirm\""});
    ASSERT_TRUE(shell.waitForFinished(10000));
    EXPECT_EQ(QString::fromLocal8Bit(shell.readAllStandardOutput()),
              hostile + "|" + hostile + ".new|/tmp/it's $(touch pwned) `x` \"q\" \\ a\nb/.prog.old|" +
                  "/tmp/it's $(touch pwned) `x` \"q\" \\ a\nb/.prog.new|/tmp/c'c");
    EXPECT_TRUE(text.contains("exec >>'/tmp/l;og' 2>&1 || :\n")) << text.constData();
    EXPECT_FALSE(QFile::exists("pwned"));
    shell.start("/bin/sh", {"-n", "-c", QString::fromLocal8Bit(text)});
    ASSERT_TRUE(shell.waitForFinished(10000));
    EXPECT_EQ(shell.exitCode(), 0) << shell.readAllStandardError().constData();
}

// A program confirms its start only to a script that waits for it on a pipe, and only once.
TEST(RestartScript, AStartIsConfirmedOnlyThroughThePipeTheScriptHolds) {
    QTemporaryDir dir;
    const QString pipe = dir.filePath("confirm");
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    const int reader = ::open(QFile::encodeName(pipe).constData(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const QString file = dir.filePath("plain");
    QFile(file).open(QIODevice::WriteOnly);
    const struct {
        const char* what;
        QString variable; // empty: unset
        bool confirmed;
    } cases[] = {
        {"no script started this program", {}, false},
        {"the variable names a plain file", file, false},
        {"the variable names nothing", dir.filePath("missing"), false},
        {"a script waits on its pipe", pipe, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.variable.isEmpty())
            qunsetenv(kRestartConfirmVariable);
        else
            qputenv(kRestartConfirmVariable, QFile::encodeName(c.variable));
        EXPECT_EQ(ConfirmRestart(), c.confirmed);
        // Programs this one starts later were not started by the script.
        EXPECT_FALSE(qEnvironmentVariableIsSet(kRestartConfirmVariable));
    }
    char answer[32] = {};
    EXPECT_EQ(::read(reader, answer, sizeof answer), 8);
    EXPECT_STREQ(answer, "started\n");
    EXPECT_EQ(QFile(file).size(), 0);
    ::close(reader);
}

} // namespace
