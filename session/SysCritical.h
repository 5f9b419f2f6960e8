// Keeps the system awake while the session is open (the platform's power request).
#pragma once

#include "PowerRequest.h"

class TSystemCritical {
public:
    bool Active() const { return m_request.SystemRequired(); }
    void SetActive(bool active) { m_request.SetSystemRequired(active); }

private:
    PowerRequest m_request;
};
