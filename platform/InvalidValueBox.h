// Where a rejected property value is shown: a modal box captioned "Invalid"
// in the desktop client, a line on stderr in headless programs. Components
// report through this; the program installs what fits it.
#pragma once

#include <QString>
#include <functional>

using InvalidValueHandler = std::function<void(const QString& text)>;

// Shows text as the "Invalid" message; thread-safe.
void ShowInvalidValue(const QString& text);
// Replaces how it is shown; an empty handler restores the stderr line.
void SetInvalidValueHandler(InvalidValueHandler handler);
