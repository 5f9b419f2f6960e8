// A real freightdesk-server process on loopback ports chosen at run time.
#pragma once

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

class ServerProcess {
public:
    // Starts the server with extra arguments (ports default to 0, data in a fresh folder); with a
    // descriptor limit, the process may open no more files than that.
    explicit ServerProcess(const QStringList& extraArgs = {}, const QString& listen = "127.0.0.1",
                           int descriptorLimit = 0);
    ~ServerProcess();

    int AddressingPort() const { return m_addrPort; }
    int MessagePort() const { return m_msgPort; }
    int TaskPort() const { return m_taskPort; }
    QString DataDir() const { return m_dataDir; } // a "--data" of the extra arguments, else a fresh folder
    bool Running() const { return m_process.state() == QProcess::Running; }
    qint64 Pid() const { return m_process.processId(); }
    void Kill();                    // SIGKILL: the peer vanishes
    int Terminate();                // SIGTERM; returns the exit code
    void SendTerminate();           // SIGTERM, without waiting
    int WaitForExit(int timeoutMs); // the exit code; -1 when it crashed or is still running
    // Port options for a server that is killed and started again on the same ports: ports below the
    // range the system hands out for outgoing connections, so no other connection takes one meanwhile.
    static QStringList PortsForRestarts();
    // What points freightdesk-cli at this node: host, node id and the three ports.
    QStringList CliSettings() const;
    // Runs `freightdesk-server ARGS --data DIR` (push-news, push) and returns its standard output.
    QByteArray Control(const QStringList& args) const;

private:
    QTemporaryDir m_data;
    QString m_dataDir;
    QProcess m_process;
    int m_addrPort = 0, m_msgPort = 0, m_taskPort = 0;
};
