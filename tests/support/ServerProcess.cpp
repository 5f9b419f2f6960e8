/*
 * Launches the server as a child process and learns its ports from one JSON line on its standard
 * output. The constructor blocks until that line arrives, so the port getters and CliSettings()
 * have real values afterwards; after a failed start they stay 0. Stopping goes through a signal
 * followed by a bounded wait, and Control() runs the same binary a second time against the same
 * data folder.
 */
#include "ServerProcess.h"

#include <QCoreApplication>
#include <QTcpServer>

#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

ServerProcess::ServerProcess(const QStringList& extraArgs, const QString& listen, int descriptorLimit)
    : m_dataDir(m_data.path()) {
    if (descriptorLimit > 0)
        m_process.setChildProcessModifier([descriptorLimit] {
            // Runs in the child before the server program is loaded, so the test process keeps its
            // own limit.
            const rlimit limit{rlim_t(descriptorLimit), rlim_t(descriptorLimit)};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
                ::_exit(126);
        });
    // The last one given counts, as the server reads its flags.
    const qsizetype given = extraArgs.lastIndexOf("--data");
    if (given >= 0 && given + 1 < extraArgs.size())
        m_dataDir = extraArgs[given + 1];
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.setStandardErrorFile(m_data.filePath("server.log"));
    m_process.start(FD_SERVER_PATH, QStringList{"--listen", listen, "--addr-port", "0", "--msg-port", "0",
                                                "--task-port", "0", "--data", m_data.path(), "--quiet"} +
                                        extraArgs);
    if (!m_process.waitForStarted(10000) || !m_process.waitForReadyRead(10000)) {
        ADD_FAILURE() << "server did not start";
        return;
    }
    // Output can arrive in pieces, so reading waits for a full line, giving up after 5 seconds of
    // silence or when the process ends.
    while (!m_process.canReadLine() && m_process.waitForReadyRead(5000)) {
    }
    const QJsonObject ports = QJsonDocument::fromJson(m_process.readLine()).object();
    m_addrPort = ports["addrPort"].toInt();
    m_msgPort = ports["msgPort"].toInt();
    m_taskPort = ports["taskPort"].toInt();
}

ServerProcess::~ServerProcess() {
    // m_process is declared after m_data, so it is destroyed before the temporary folder is
    // removed.
    if (Running())
        Terminate();
}

void ServerProcess::Kill() {
    m_process.kill();
    m_process.waitForFinished(5000);
}

int ServerProcess::Terminate() {
    SendTerminate();
    return WaitForExit(15000);
}

void ServerProcess::SendTerminate() {
    m_process.terminate();
}

int ServerProcess::WaitForExit(int timeoutMs) {
    // waitForFinished() also returns false for a process that had already ended, hence the second
    // check.
    if (!m_process.waitForFinished(timeoutMs) && Running())
        return -1;
    return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
}

QStringList ServerProcess::CliSettings() const {
    return {"--host",      "127.0.0.1",
            "--node",      "china",
            "--msg-port",  QString::number(m_msgPort),
            "--task-port", QString::number(m_taskPort),
            "--addr-port", QString::number(m_addrPort)};
}

QByteArray ServerProcess::Control(const QStringList& args) const {
    QProcess control;
    control.start(FD_SERVER_PATH, args + QStringList{"--data", m_dataDir});
    control.waitForFinished(10000);
    return control.readAllStandardOutput();
}

QStringList ServerProcess::PortsForRestarts() {
    QStringList ports;
    // Process id 41234 starts probing at 20000 + 234 * 10 = 22340, which keeps parallel test
    // processes mostly apart.
    for (int port = 20000 + int(QCoreApplication::applicationPid() % 1000) * 10; ports.size() < 3 && port < 32000;
         ++port) {
        QTcpServer probe;
        if (probe.listen(QHostAddress::LocalHost, quint16(port)))
            ports << QString::number(port);
    }
    return {"--addr-port", ports.value(0), "--msg-port", ports.value(1), "--task-port", ports.value(2)};
}
