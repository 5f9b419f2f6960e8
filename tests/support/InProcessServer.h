// A middleware node inside the calling process, on a thread of its own with its
// own event loop, so that the calling thread can wait in its loop while the node
// serves. For where a forked server process will not do: under ThreadSanitizer
// (which cannot follow a fork of a threaded process), in benchmarks, and where
// the bytes of a session must be reproducible (a fixed id seed).
#pragma once

#include "MiddlewareServer.h"
#include "ServerTasks.h"
#include "ThreadMailbox.h"

#include <QTemporaryDir>
#include <QThread>
#include <functional>
#include <memory>

class InProcessServer {
public:
    // Ports 0 pick free ones; an empty data folder becomes a fresh temporary one.
    explicit InProcessServer(TServerConfig config);
    // A node on free ports with one account, saying nothing on its own.
    static TServerConfig QuietConfig(const QByteArray& user, const QByteArray& password);
    ~InProcessServer();
    InProcessServer(const InProcessServer&) = delete;
    InProcessServer& operator=(const InProcessServer&) = delete;

    int AddressingPort() const { return m_config.AddressingPort; }
    int MessagePort() const { return m_config.MessagePort; }
    int TaskPort() const { return m_config.TaskPort; }
    const TServerConfig& Config() const { return m_config; }

    // Runs work on the node's thread and waits for it to end.
    void Run(const std::function<void(TMiddlewareServer& node)>& work);
    // Runs work on the node's thread without waiting.
    void Post(std::function<void(TMiddlewareServer& node)> work);
    // Pushes fields with this ResponseId to one session (connectionId) or all (0); returns how many got it.
    int Push(int responseId, const TMwParcel& fields, qint64 connectionId = 0);

    // Stop closes the ports and every session at once, as a node that goes down; Start listens again
    // on the same ports with fresh state.
    void Stop();
    void Start();
    bool Running() const { return m_node != nullptr; }

private:
    void OnNodeThread(const std::function<void()>& work);
    // On the node's thread: the workers end, then the tasks and the node go.
    void Dismantle();

    QTemporaryDir m_data;
    TServerConfig m_config;
    QThread m_thread;
    std::shared_ptr<TThreadMailbox> m_mailbox; // m_thread's
    std::unique_ptr<TMiddlewareServer> m_node;
    std::unique_ptr<TServerTasks> m_tasks;
    std::unique_ptr<TTaskHost> m_host; // last: should Dismantle not run, the workers end first
};
