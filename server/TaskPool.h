// The worker threads that run task handlers, so that the network loop only
// moves bytes: a slow statement or a slow disk holds one worker, not every
// session of the node. The queue in front of them is bounded; a request that
// finds it full is refused at once rather than kept waiting without end.
#pragma once

#include "Mutex.h"

#include <chrono>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

class TTaskPool {
public:
    // A job gets the index of the worker that runs it (0 .. Workers() - 1), for what each worker
    // keeps for itself, such as its database connections.
    using TJob = std::function<void(int worker)>;

    // queueLimit: how many jobs may wait for a busy worker.
    TTaskPool(int workers, int queueLimit);
    ~TTaskPool(); // waits for the running and queued jobs
    TTaskPool(const TTaskPool&) = delete;
    TTaskPool& operator=(const TTaskPool&) = delete;

    int Workers() const { return int(m_threads.size()); }
    // Queues a job; false, with nothing queued, when the queue is full or the pool is closed.
    bool TrySubmit(TJob job) EXCLUDES(m_mutex);
    // Queues a job of the node itself, which no peer can multiply; false only when closed.
    bool Submit(TJob job) EXCLUDES(m_mutex);
    // Takes no more jobs; those queued or running still run.
    void Close() EXCLUDES(m_mutex);
    // Waits until every job taken has ended, at most until due; false when some still run then.
    bool WaitIdle(std::chrono::steady_clock::time_point due) EXCLUDES(m_mutex);

    struct TLoad {
        int Workers = 0;
        int Running = 0;
        int Queued = 0;
        int QueueLimit = 0;
    };
    TLoad Load() const EXCLUDES(m_mutex);

private:
    bool Queue(TJob job, bool bounded) EXCLUDES(m_mutex);
    void Work(int worker) EXCLUDES(m_mutex);

    const int m_queueLimit;
    mutable TMutex m_mutex;
    TCondition m_jobQueued; // a job or the end of the pool
    TCondition m_jobEnded;  // for WaitIdle
    std::deque<TJob> m_queue GUARDED_BY(m_mutex);
    int m_running GUARDED_BY(m_mutex) = 0;
    bool m_closed GUARDED_BY(m_mutex) = false;
    bool m_stopping GUARDED_BY(m_mutex) = false;
    std::vector<std::thread> m_threads; // set in the constructor, joined in the destructor
};
