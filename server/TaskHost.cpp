#include "TaskHost.h"

#include <algorithm>
#include <utility>

// How many hash checks may wait for the checking worker; more are answered busy.
constexpr int kQueuedPasswordChecks = 16;

TTaskHost::TTaskHost(int taskWorkers, int taskQueueLimit)
    : m_taskWorkers(std::max(1, taskWorkers)), m_tasks(std::make_unique<TTaskPool>(taskWorkers, taskQueueLimit)),
      m_passwordChecks(std::make_unique<TTaskPool>(1, kQueuedPasswordChecks)), m_resources(size_t(m_taskWorkers)) {}

TTaskHost::~TTaskHost() {
    Stop();
}

bool TTaskHost::Queue(TLane lane, TJob job, bool bounded) {
    TTaskPool* pool = Pool(lane);
    // Counted on the host's thread, so that a close learns when the last one ended.
    auto counted = [this, job = std::move(job)](int worker) {
        job(worker);
        m_inbox.Post([this] { JobEnded(); });
    };
    const bool queued = pool && (bounded ? pool->TrySubmit(std::move(counted)) : pool->Submit(std::move(counted)));
    if (queued)
        ++m_inFlight;
    return queued;
}

void TTaskHost::JobEnded() {
    if (--m_inFlight == 0 && m_whenIdle)
        std::exchange(m_whenIdle, nullptr)();
}

void TTaskHost::Close(std::function<void()> whenIdle) {
    for (TLane lane : {TLane::Tasks, TLane::PasswordChecks})
        if (TTaskPool* pool = Pool(lane))
            pool->Close();
    if (m_inFlight == 0)
        return whenIdle();
    m_whenIdle = std::move(whenIdle);
}

bool TTaskHost::Idle() const {
    for (TLane lane : {TLane::Tasks, TLane::PasswordChecks}) {
        const TTaskPool::TLoad load = Load(lane);
        if (load.Running != 0 || load.Queued != 0)
            return false;
    }
    return true;
}

void TTaskHost::Stop() {
    m_whenIdle = nullptr;
    m_passwordChecks.reset();
    m_tasks.reset();
    m_resources.clear(); // no worker is left to use them
}

TTaskPool::TLoad TTaskHost::Load(TLane lane) const {
    const TTaskPool* pool = Pool(lane);
    return pool ? pool->Load() : TTaskPool::TLoad{};
}
