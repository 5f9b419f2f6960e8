/*
 * Guards the services' shared timeout setting, so that a refused number never reaches the caller's
 * variable.
 */
#include "ServiceProperties.h"

#include "InvalidValueBox.h"

void SetTaskTimeout(int& target, int value) {
    if (value == target)
        return;
    if (value < 1 || value > 300) {
        ShowInvalidValue("Invalid value! (Must be 1-300 seconds)");
        return;
    }
    target = value;
}
