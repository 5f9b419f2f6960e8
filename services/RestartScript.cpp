#include "RestartScript.h"

QByteArray QuotedPath(const QByteArray& path) {
    return path.startsWith('"') ? path : '"' + path + '"';
}

QByteArray RestartBatchText(const QByteArray& exePath, const QByteArray& newPath) {
    const QByteArray exe = QuotedPath(exePath);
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
