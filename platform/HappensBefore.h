// Tells ThreadSanitizer that one thread's work happens before another's where
// the hand-off goes through Qt's event queue, whose locks it cannot see (Qt is
// not built with the sanitizer). Elsewhere these cost nothing.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define FD_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FD_TSAN 1
#endif
#endif

#ifdef FD_TSAN
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
// On the thread that hands work over, before it does.
inline void HappensBefore(void* token) {
    __tsan_release(token);
}
// On the thread that takes the work, before it touches anything of it.
inline void HappensAfter(void* token) {
    __tsan_acquire(token);
}
#else
inline void HappensBefore(void*) {}
inline void HappensAfter(void*) {}
#endif
