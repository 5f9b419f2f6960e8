// Starting a process that outlives this one and learns when this one has
// ended: its standard input is a pipe whose other end only this process
// holds, so a read there blocks until this process is gone and then sees the
// end of the file. A waiting script needs no process id and no polling.
#pragma once

#include <QString>
#include <QStringList>

// Starts program with arguments in a session of its own, standard output and error to /dev/null;
// false with the reason in error.
bool StartWithLifeline(const QString& program, const QStringList& arguments, QString* error);
