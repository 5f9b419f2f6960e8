// Work handed to a thread's event loop by other threads. A thread's mailbox
// outlives the thread: work posted after the thread has ended is dropped, so
// that something which reports to the thread that opened it (a socket) never
// needs that thread to be alive, and nothing of the thread's is freed elsewhere.
#pragma once

#include <functional>
#include <memory>

class TThreadMailbox {
public:
    // The calling thread's mailbox, made on first use (the thread must be able to run Qt events).
    static std::shared_ptr<TThreadMailbox> OfCurrentThread();

    // Runs work on the mailbox's thread when it next processes events; false (work dropped) once the
    // thread has ended.
    bool Post(std::function<void()> work);
    bool OnCurrentThread() const;

    struct TState;
    explicit TThreadMailbox(std::unique_ptr<TState> state);
    ~TThreadMailbox();

private:
    std::unique_ptr<TState> m_state;
};
