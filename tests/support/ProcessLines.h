// The lines a tool prints while it runs, for tests: the next one that holds
// a text, and how many of those read so far hold one.
#pragma once

#include "WaitFor.h"

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <algorithm>

class ProcessLines {
public:
    explicit ProcessLines(QProcess& process) : m_process(process) {}

    // The next line holding what, skipping others; empty when none came within the time.
    QByteArray Next(const QByteArray& what, int timeoutMs = 15000) {
        QByteArray found;
        WaitFor(
            [&] {
                if (!m_process.canReadLine())
                    m_process.waitForReadyRead(100);
                while (found.isEmpty() && m_process.canReadLine())
                    if (const QByteArray& line = m_read.emplace_back(m_process.readLine()); line.contains(what))
                        found = line;
                return !found.isEmpty();
            },
            timeoutMs);
        return found;
    }

    qsizetype Count(const QByteArray& what) const {
        return std::count_if(m_read.begin(), m_read.end(), [&](const QByteArray& line) { return line.contains(what); });
    }

private:
    QProcess& m_process;
    QList<QByteArray> m_read;
};
