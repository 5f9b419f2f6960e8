/*
 * Passes a rejected value's text to the installed handler, or to stderr without one.
 */
#include "InvalidValueBox.h"

#include <cstdio>
#include <mutex>

namespace {

std::mutex g_boxesMutex;
InvalidValueHandler g_handler;

} // namespace

void ShowInvalidValue(const QString& text) {
    InvalidValueHandler handler;
    {
        std::lock_guard lock(g_boxesMutex);
        // Copied so that it runs outside the lock; a handler may then replace itself without
        // deadlock.
        handler = g_handler;
    }
    if (handler)
        handler(text);
    else
        std::fprintf(stderr, "Invalid: %s\n", text.toLocal8Bit().constData());
}

void SetInvalidValueHandler(InvalidValueHandler handler) {
    std::lock_guard lock(g_boxesMutex);
    g_handler = std::move(handler);
}
