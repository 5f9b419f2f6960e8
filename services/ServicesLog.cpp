/*
 * Defines the one logging category the services share; by default it passes warnings and worse.
 */
#include "ServicesLog.h"

Q_LOGGING_CATEGORY(lcServices, "freightdesk.services", QtWarningMsg)
