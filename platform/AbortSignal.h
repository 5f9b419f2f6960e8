// A signal that goes off once and stays off. Waits on sockets include its
// descriptor, which becomes readable then, so that they end at once: the
// session dropping, a thread told to stop, an operation called off.
#pragma once

#include <atomic>
#include <memory>

class TAbortSignal {
public:
    TAbortSignal(); // raises std::system_error when no descriptor can be had
    // A signal, or none when the process has no descriptor left for one.
    static std::shared_ptr<TAbortSignal> TryMake();
    ~TAbortSignal();
    TAbortSignal(const TAbortSignal&) = delete;
    TAbortSignal& operator=(const TAbortSignal&) = delete;

    void Raise(); // any thread; again changes nothing
    bool Raised() const { return m_raised.load(); }
    int Descriptor() const { return m_descriptor; }
    // Blocks until raised.
    void Wait() const;

private:
    int m_descriptor;
    std::atomic<bool> m_raised{false};
};
