// Collects what components report as "Invalid" while a test runs.
#pragma once

#include "InvalidValueBox.h"

#include <QStringList>

class InvalidBoxes {
public:
    InvalidBoxes() {
        SetInvalidValueHandler([this](const QString& text) { m_shown.append(text); });
    }
    ~InvalidBoxes() { SetInvalidValueHandler(nullptr); }
    QStringList Take() { return std::exchange(m_shown, {}); }

private:
    QStringList m_shown;
};
