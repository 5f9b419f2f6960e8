/*
 * Builds, uses and destroys the node on one dedicated thread, which is reached through that
 * thread's mailbox. The constructor completes the config, starts the thread, takes its mailbox and
 * only then builds the node; the destructor dismantles the node before it ends the thread. Run,
 * Push, Start and Stop wait for their work there, while Post returns at once. The config outlives
 * a node, so Stop followed by Start gives a new node on the same ports and data folder.
 */
#include "InProcessServer.h"

#include <future>

InProcessServer::InProcessServer(TServerConfig config) : m_config(std::move(config)) {
    if (m_config.DataDir.isEmpty())
        m_config.DataDir = m_data.path();
    if (m_config.Databases.empty())
        m_config.Databases["hlx"] = "sqlite:" + m_config.DataDir + "/hlx.db";
    // The mailbox is obtained from inside its own thread. A connection without a context object
    // runs the lambda in the thread that emits started, here the new one, and the promise carries
    // the result back.
    std::promise<std::shared_ptr<TThreadMailbox>> mailbox;
    const auto started = QObject::connect(&m_thread, &QThread::started,
                                          [&mailbox] { mailbox.set_value(TThreadMailbox::OfCurrentThread()); });
    m_thread.start();
    m_mailbox = mailbox.get_future().get();
    // The lambda refers to the local promise, so the connection must not outlive this constructor.
    QObject::disconnect(started);
    try {
        Start();
    } catch (...) {
        m_thread.quit(); // no destructor runs for an object not made
        m_thread.wait();
        throw;
    }
}

InProcessServer::~InProcessServer() {
    Stop();
    m_thread.quit();
    m_thread.wait();
}

// Runs work on the node's thread and waits for it; what it throws is thrown here.
void InProcessServer::OnNodeThread(const std::function<void()>& work) {
    // Waiting here for a mailbox that this same thread serves would never end, so a nested call
    // runs directly.
    if (m_mailbox->OnCurrentThread()) {
        work();
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    // The reference to work holds because the caller stays blocked until the promise is set; the
    // closure's own share keeps the promise alive while set_value finishes.
    m_mailbox->Post([&work, done] {
        try {
            work();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    finished.get(); // work dropped unrun (the thread has ended) breaks the promise
}

void InProcessServer::Run(const std::function<void(TMiddlewareServer& node)>& work) {
    OnNodeThread([&] { work(*m_node); });
}

void InProcessServer::Post(std::function<void(TMiddlewareServer& node)> work) {
    m_mailbox->Post([this, work = std::move(work)] {
        // Tested when the work runs, not when it is posted: a Stop in between leaves no node, and
        // the work is then skipped.
        if (m_node)
            work(*m_node);
    });
}

int InProcessServer::Push(int responseId, const TMwParcel& fields, qint64 connectionId) {
    TMemoryStream image;
    fields.SaveToStream(&image);
    int delivered = 0;
    Run([&](TMiddlewareServer& node) {
        TMwParcel copy;
        copy.SetCipherKey(m_config.TransferKey);
        copy.LoadFromBytes(image.Bytes());
        delivered = node.Push(responseId, copy, connectionId);
    });
    return delivered;
}

void InProcessServer::Start() {
    OnNodeThread([this] {
        try {
            m_host = std::make_unique<TTaskHost>(m_config.TaskWorkers, m_config.TaskQueueLimit);
            m_node = std::make_unique<TMiddlewareServer>(m_config, *m_host);
            m_tasks = std::make_unique<TServerTasks>(*m_node, *m_host, m_node->Config());
            m_node->Start();
        } catch (...) {
            // A failure halfway, such as in the node's Start, is undone on this thread before the
            // exception travels to the caller through OnNodeThread.
            Dismantle();
            throw;
        }
        // Ports picked by the system are kept for a restart.
        m_config.AddressingPort = m_node->AddressingPort();
        m_config.MessagePort = m_node->MessagePort();
        m_config.TaskPort = m_node->TaskPort();
    });
}

void InProcessServer::Stop() {
    OnNodeThread([this] { Dismantle(); });
}

void InProcessServer::Dismantle() {
    // The null test and the resets make a second call harmless, as when the destructor follows an
    // explicit Stop.
    if (m_host)
        m_host->Stop(); // before what the workers' jobs use
    m_tasks.reset();
    m_node.reset(); // its listeners and session channels go with it
    m_host.reset();
}

TServerConfig InProcessServer::QuietConfig(const QByteArray& user, const QByteArray& password) {
    TServerConfig config;
    config.AddressingPort = config.MessagePort = config.TaskPort = 0;
    config.Users[user] = {password, false};
    config.Quiet = true;
    return config;
}
