// The node's workers: those that run task handlers and the tasks' own
// database work, so that the network loop only moves bytes, and the one that
// checks password hashes, so that guesses cannot hold up tasks and at most one
// hash's memory is in use. main owns it and hands it to the node, which queues
// peers' requests and logins on it, and to the tasks, which queue their own
// work; both are made after it, and Stop, called before either goes, ends the
// workers, so no job outlives what it uses. It also keeps what each task worker
// keeps for itself (its database connections), so that no unit reaches into
// another's workers. Lives on the thread that makes it.
#pragma once

#include "SqlDatabase.h"
#include "TaskPool.h"
#include "WorkInbox.h"

#include <QByteArray>
#include <functional>
#include <map>
#include <memory>
#include <vector>

// What one task worker keeps for itself. Filled on the host's thread before jobs that use it are
// queued; from then on only its worker touches it.
struct TWorkerResources {
    std::map<QByteArray, std::unique_ptr<TSqlDatabase>> Databases; // the tasks' databases, by lower-case id
    std::unique_ptr<TSqlDatabase> StateDatabase;                   // the node's own state
};

class TTaskHost {
public:
    using TJob = TTaskPool::TJob;
    enum class TLane {
        Tasks,         // a job gets the index of its worker, for what each worker keeps for itself
        PasswordChecks // one worker and a short queue
    };

    TTaskHost(int taskWorkers, int taskQueueLimit);
    ~TTaskHost(); // stops
    TTaskHost(const TTaskHost&) = delete;
    TTaskHost& operator=(const TTaskHost&) = delete;

    int TaskWorkers() const { return m_taskWorkers; }
    // What task worker `worker` keeps, for jobs of the Tasks lane only; filled once, by the units that
    // use it, before they queue jobs; it goes when the host stops, after the last job. Afterwards the
    // call raises std::out_of_range.
    TWorkerResources& Resources(int worker) { return m_resources.at(size_t(worker)); }
    // A peer's request: false, with nothing queued, when the lane's queue is full or the host is closed.
    bool TryRun(TLane lane, TJob job) { return Queue(lane, std::move(job), true); }
    // Work of the node's own, which no peer can multiply: false only once closed.
    bool Run(TJob job) { return Queue(TLane::Tasks, std::move(job), false); }
    // Takes no more jobs; whenIdle runs on the host's thread once every job taken has ended, at once
    // when none runs.
    void Close(std::function<void()> whenIdle);
    // Whether no job runs or waits.
    bool Idle() const;
    // Jobs taken whose end has not been seen here yet.
    int UnderWay() const { return m_inFlight; }
    // Waits for the jobs taken and ends the workers; later jobs are refused, and a close's whenIdle,
    // which may belong to what goes next, is not called any more.
    void Stop();
    TTaskPool::TLoad Load(TLane lane) const;

private:
    bool Queue(TLane lane, TJob job, bool bounded);
    TTaskPool* Pool(TLane lane) const { return lane == TLane::Tasks ? m_tasks.get() : m_passwordChecks.get(); }
    void JobEnded();

    // The host's thread's, but for the pools, which are thread-safe and reset only on it.
    const int m_taskWorkers;
    TWorkInbox m_inbox; // outlives the workers, which post to it
    std::unique_ptr<TTaskPool> m_tasks;
    std::unique_ptr<TTaskPool> m_passwordChecks;
    std::vector<TWorkerResources> m_resources; // by task worker
    int m_inFlight = 0;                        // taken, and their end not yet seen here
    std::function<void()> m_whenIdle;
};
