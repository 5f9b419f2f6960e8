/*
 * Pairs an atomic flag with an eventfd: raising sets the flag, then writes the descriptor, so
 * polls already waiting and those started later both return at once.
 */
#include "AbortSignal.h"

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

TAbortSignal::TAbortSignal() : m_descriptor(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (m_descriptor < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
}

std::shared_ptr<TAbortSignal> TAbortSignal::TryMake() {
    try {
        return std::make_shared<TAbortSignal>();
    } catch (const std::system_error&) {
        return nullptr;
    }
}

TAbortSignal::~TAbortSignal() {
    ::close(m_descriptor);
}

void TAbortSignal::Raise() {
    // The exchange lets only the first caller reach the write, however many threads raise
    // together.
    if (m_raised.exchange(true))
        return;
    const uint64_t one = 1; // never read back: the descriptor stays readable
    [[maybe_unused]] const ssize_t written = ::write(m_descriptor, &one, sizeof one);
}

void TAbortSignal::Wait() const {
    pollfd fd{m_descriptor, POLLIN, 0};
    while (!m_raised && (::poll(&fd, 1, -1) < 0 && errno == EINTR)) {
    }
}
