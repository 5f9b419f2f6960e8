// The services' logging category, quiet unless switched on
// (QT_LOGGING_RULES="freightdesk.services.info=true"); what they drop is also
// counted with the session's counters.
#pragma once

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcServices)
