// What every service component checks the same way.
#pragma once

// Takes a TaskTimeout of 1..300 seconds into target; any other value shows
// "Invalid value! (Must be 1-300 seconds)" and leaves target as it was.
void SetTaskTimeout(int& target, int value);
