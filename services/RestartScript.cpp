/*
 * Produces the scripts that swap a program file for a new build, and holds the new program's half
 * of the start confirmation. The shell script passes the path of a named pipe in an environment
 * variable; ConfirmRestart, running in the new process, reads that variable and writes the answer
 * the script waits for. The batch text does the swap without a confirmation, so there only a
 * failed copy leads back to the old file.
 */
#include "RestartScript.h"

#include "OwnFiles.h"

#include <QFile>
#include <QFileInfo>

namespace {

// Single quotes keep every byte as it is; a quote inside is closed, escaped and reopened.
QByteArray ShellQuoted(const QString& text) {
    QByteArray quoted = QFile::encodeName(text);
    // A file named it's comes out as 'it'\''s', which the shell joins into one word again.
    quoted.replace('\'', "'\\''");
    return '\'' + quoted + '\'';
}

// A name beside the program, in the same folder so that a rename moves it in place at once.
QString Beside(const QString& program, const char* suffix) {
    const QFileInfo file(program);
    // For /opt/app/desk and ".old" this gives /opt/app/.desk.old. The suffix keeps the kept copy
    // and the incoming copy apart from each other and from the program.
    return file.absolutePath() + "/." + file.fileName() + suffix;
}

} // namespace

// The script must be started with its standard input on a pipe whose writing end the old program
// holds until it exits. Its cat reads until that end closes, and that is how it notices the exit
// without knowing a process id.
QByteArray RestartShellText(const TRestartPlan& plan) {
    // Limits the wait for the old program. When it runs out, the script exits without calling
    // restore, because the old program is still running and no program file has been touched yet.
    const QByteArray end = QByteArray::number(plan.EndSeconds);
    // Limits the wait for the answer, which must be exactly "started". The script opens the pipe
    // for reading and writing on descriptor 3, so the opening does not block for want of a writer.
    // Without the right answer the new program is asked to end, killed after 5 more seconds if
    // need be, and waited for, so that the two programs do not run side by side.
    const QByteArray confirm = QByteArray::number(plan.ConfirmSeconds);
    // The order of the steps keeps a runnable file under the program's name: the old file is
    // linked or copied to kept, the new one is completed under next, and only then does a rename
    // replace the program. The replaced flag tells restore which side of that rename it is on:
    // with "no" the old file is still in place and is just started, with "yes" kept is first moved
    // back. kept is deleted only after the confirmation.
    return "#!/bin/sh\n"
           "# Puts a new build of a program in place of the old one once that has ended, and starts it.\n"
           "program=" +
           ShellQuoted(plan.Program) + "\nnew=" + ShellQuoted(plan.NewFile) +
           "\nkept=" + ShellQuoted(Beside(plan.Program, ".old")) +
           "\nnext=" + ShellQuoted(Beside(plan.Program, ".new")) + "\nconfirm=" + ShellQuoted(plan.Confirm) +
           // "command" keeps a failed redirection from ending the script.
           "\ncommand exec >>" + ShellQuoted(plan.Log) +
           " 2>&1 || :\n"
           "replaced=no\n"
           "\n"
           "# Every failure ends here: the old program goes back in place and is started.\n"
           "restore() {\n"
           "    echo \"$1; the old program is started again\"\n"
           "    rm -f -- \"$next\" \"$confirm\"\n"
           "    run=$program\n"
           "    if [ $replaced = yes ] && ! mv -f -T -- \"$kept\" \"$program\"; then\n"
           "        echo \"the old program could not be put back; it is started from $kept\"\n"
           "        run=$kept\n"
           "    fi\n"
           "    \"$run\" </dev/null >/dev/null 2>&1 &\n"
           "    exit 1\n"
           "}\n"
           "\n"
           "echo \"$(date '+%F %T') replacing $program\"\n"
           "# Standard input reaches its end when the old program has ended.\n"
           "if ! timeout " +
           end +
           " cat >/dev/null; then\n"
           "    echo 'the old program did not end; nothing was replaced'\n"
           "    exit 1\n"
           "fi\n"
           "exec </dev/null\n"
           "rm -f -- \"$kept\" || restore 'an old copy is in the way'\n"
           "ln -- \"$program\" \"$kept\" 2>/dev/null || cp -p -- \"$program\" \"$kept\" ||\n"
           "    restore 'the old program could not be kept'\n"
           "rm -f -- \"$next\" || restore 'the new program could not be copied'\n"
           "cp -- \"$new\" \"$next\" && chmod --reference=\"$kept\" -- \"$next\" && sync -- \"$next\" ||\n"
           "    restore 'the new program could not be copied'\n"
           "mv -f -T -- \"$next\" \"$program\" || restore 'the new program could not be put in place'\n"
           "replaced=yes\n"
           "rm -f -- \"$new\"\n"
           "rm -f -- \"$confirm\" && mkfifo -m 600 -- \"$confirm\" && command exec 3<>\"$confirm\" ||\n"
           "    restore 'no pipe for the confirmation'\n"
           "export " +
           QByteArray(kRestartConfirmVariable) + "=\"$confirm\"\n" +
           "\"$program\" </dev/null >/dev/null 2>&1 3<&- &\n" +
           "started=$!\n"
           "unset " +
           QByteArray(kRestartConfirmVariable) + "\nanswer=$(timeout " + confirm +
           " head -n 1 <&3)\n"
           "exec 3<&-\n"
           "if [ \"$answer\" != started ]; then\n"
           "    # It has ended before the old one starts: asked first, then made to.\n"
           "    kill \"$started\" 2>/dev/null\n"
           "    (sleep 5; kill -9 \"$started\" 2>/dev/null) &\n"
           "    killer=$!\n"
           "    wait \"$started\"\n"
           "    kill \"$killer\" 2>/dev/null\n"
           "    restore 'the new program did not confirm its start within " +
           confirm +
           " s'\n"
           "fi\n"
           "rm -f -- \"$kept\" \"$confirm\"\n"
           "echo 'the new program has started'\n";
}

// The line end in the answer matters: the script holds a writing end of the pipe itself, so its
// head would see no end of input and would wait for the rest of the line until the timeout.
bool ConfirmRestart() {
    // This is a copy, so the path outlives the removal of the variable. A second call finds
    // nothing and returns false.
    const QByteArray path = qgetenv(kRestartConfirmVariable);
    // Programs this one starts were not started by the script.
    qunsetenv(kRestartConfirmVariable);
    if (path.isEmpty())
        return false;
    // The script holds the pipe open for reading.
    return WriteToPipe(path, "started\n");
}

QByteArray QuotedPath(const QByteArray& path) {
    return path.startsWith('"') ? path : '"' + path + '"';
}

// The loop repeats the move until no file is left under the program's name. If the copy then
// fails, restore deletes whatever it left there before moving the old file back, and starts that.
QByteArray RestartBatchText(const QByteArray& exePath, const QByteArray& newPath) {
    const QByteArray exe = QuotedPath(exePath);
    // The suffix is added before quoting: C:\My Apps\desk.exe gives "C:\My Apps\desk.exe.old", one
    // argument in spite of the space.
    const QByteArray kept = QuotedPath(exePath + ".old");
    const QByteArray next = QuotedPath(newPath);
    // Moving the program aside fails while it runs: that is the wait for its end.
    return "@echo off\r\n"
           ":moveold\r\n"
           "move /y " +
           exe + " " + kept +
           "\r\n"
           "if exist " +
           exe +
           " goto moveold\r\n"
           "copy " +
           next + " " + exe +
           " /y\r\n"
           "if errorlevel 1 goto restore\r\n"
           "del " +
           next +
           "\r\n"
           "del " +
           kept + "\r\n" + exe +
           "\r\n"
           "goto end\r\n"
           ":restore\r\n"
           "del " +
           exe +
           "\r\n"
           "move /y " +
           kept + " " + exe + "\r\n" + exe +
           "\r\n"
           ":end\r\n";
}
