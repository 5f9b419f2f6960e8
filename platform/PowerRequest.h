// Asks the system not to sleep while the program holds a session open.
// On Linux the request is a systemd-logind sleep inhibitor held by a
// systemd-inhibit child process; where there is none, nothing can be asked.
#pragma once

#include <memory>

class QProcess;

class PowerRequest {
public:
    PowerRequest();
    ~PowerRequest();
    PowerRequest(const PowerRequest&) = delete;
    PowerRequest& operator=(const PowerRequest&) = delete;

    // True asks that the system stay awake; False withdraws the request.
    void SetSystemRequired(bool required);
    bool SystemRequired() const { return m_required; }

private:
    bool m_required = false;
    std::unique_ptr<QProcess> m_inhibitor;
};
