/*
 * Runs jobs on a fixed set of threads that share one first-in, first-out queue under one mutex.
 * Queue adds a job and wakes one worker; Work takes the oldest and runs it with the mutex
 * released, so that jobs run side by side. Closing only refuses new jobs, while the destructor
 * also lets each worker leave once the queue is empty.
 */
#include "TaskPool.h"

#include <QByteArray>
#include <pthread.h>

TTaskPool::TTaskPool(int workers, int queueLimit) : m_queueLimit(queueLimit) {
    for (int i = 0; i < std::max(1, workers); ++i)
        m_threads.emplace_back([this, i] {
            // Linux takes at most 15 characters and the terminator, and refuses a longer name.
            pthread_setname_np(pthread_self(), ("task worker " + QByteArray::number(i)).left(15).constData());
            Work(i);
        });
}

TTaskPool::~TTaskPool() {
    {
        TLock lock(m_mutex);
        m_closed = true;
        m_stopping = true;
    }
    m_jobQueued.NotifyAll();
    for (std::thread& thread : m_threads)
        thread.join();
}

bool TTaskPool::Queue(TJob job, bool bounded) {
    {
        // With 4 workers and a limit of 16, a bounded job is refused once 20 are running or
        // queued.
        TLock lock(m_mutex);
        // The limit counts the jobs that wait for a worker, not those a free worker takes at once.
        if (m_closed || (bounded && int(m_queue.size()) + m_running >= Workers() + m_queueLimit))
            return false;
        m_queue.push_back(std::move(job));
    }
    m_jobQueued.NotifyOne();
    return true;
}

bool TTaskPool::TrySubmit(TJob job) {
    return Queue(std::move(job), true);
}

bool TTaskPool::Submit(TJob job) {
    return Queue(std::move(job), false);
}

void TTaskPool::Close() {
    TLock lock(m_mutex);
    m_closed = true;
}

bool TTaskPool::WaitIdle(std::chrono::steady_clock::time_point due) {
    TLock lock(m_mutex);
    while (m_running > 0 || !m_queue.empty())
        if (!m_jobEnded.WaitUntil(lock, due))
            return m_running == 0 && m_queue.empty();
    return true;
}

TTaskPool::TLoad TTaskPool::Load() const {
    TLock lock(m_mutex);
    return {Workers(), m_running, int(m_queue.size()), m_queueLimit};
}

void TTaskPool::Work(int worker) {
    TLock lock(m_mutex);
    for (;;) {
        while (m_queue.empty() && !m_stopping)
            m_jobQueued.Wait(lock);
        if (m_queue.empty())
            return; // stopping, and nothing left to run
        TJob job = std::move(m_queue.front());
        m_queue.pop_front();
        // Counted under the lock that emptied its place, so WaitIdle never sees a taken job as
        // gone.
        ++m_running;
        lock.Unlock();
        job(worker);
        job = nullptr; // what the job holds goes before the pool counts it ended
        lock.Relock();
        --m_running;
        m_jobEnded.NotifyAll();
    }
}
