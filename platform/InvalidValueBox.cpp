#include "InvalidValueBox.h"

#include <cstdio>
#include <mutex>

namespace {

std::mutex g_mutex;
InvalidValueHandler g_handler;

} // namespace

void ShowInvalidValue(const QString& text) {
    InvalidValueHandler handler;
    {
        std::lock_guard lock(g_mutex);
        handler = g_handler;
    }
    if (handler)
        handler(text);
    else
        std::fprintf(stderr, "Invalid: %s\n", text.toLocal8Bit().constData());
}

void SetInvalidValueHandler(InvalidValueHandler handler) {
    std::lock_guard lock(g_mutex);
    g_handler = std::move(handler);
}
