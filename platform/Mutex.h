// A mutex, its scoped lock and a condition that clang's thread-safety analysis
// understands (-Wthread-safety), with the annotations that say which lock
// guards which member and which functions need it held. Other compilers see
// plain std::mutex and std::condition_variable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define FD_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define FD_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) FD_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY FD_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) FD_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) FD_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) FD_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) FD_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) FD_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) FD_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) FD_THREAD_ANNOTATION(lock_returned(x))

class CAPABILITY("mutex") TMutex {
public:
    void Lock() ACQUIRE() { m_mutex.lock(); }
    void Unlock() RELEASE() { m_mutex.unlock(); }

private:
    friend class TLock;
    std::mutex m_mutex;
};

class SCOPED_CAPABILITY TLock {
public:
    explicit TLock(TMutex& mutex) ACQUIRE(mutex) : m_lock(mutex.m_mutex) {}
    ~TLock() RELEASE() {}
    TLock(const TLock&) = delete;
    TLock& operator=(const TLock&) = delete;

    // Lets go for a while (around a callback), then holds the lock again.
    void Unlock() RELEASE() { m_lock.unlock(); }
    void Relock() ACQUIRE() { m_lock.lock(); }

private:
    friend class TCondition;
    std::unique_lock<std::mutex> m_lock;
};

// Waits release the lock while they block and hold it again when they return.
class TCondition {
public:
    void Wait(TLock& lock) { m_condition.wait(lock.m_lock); }
    // False when the due time came first.
    template <typename Clock, typename Duration>
    bool WaitUntil(TLock& lock, std::chrono::time_point<Clock, Duration> due) {
        return m_condition.wait_until(lock.m_lock, due) == std::cv_status::no_timeout;
    }
    void NotifyOne() { m_condition.notify_one(); }
    void NotifyAll() { m_condition.notify_all(); }

private:
    std::condition_variable m_condition;
};
