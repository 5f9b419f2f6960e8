// Block downloads churn buffers of a block's size, often above the size from
// which the C library maps each one fresh from the system and gives it back
// on release; every block then pays for page faults on new memory. Programs
// that move blocks keep such memory in their heap for the next one instead.
// What stays is bounded by the blocks in flight at the busiest moment.
#pragma once

// Raises the sizes from which buffers are mapped on their own and freed memory is given back.
void KeepBlockBuffersForReuse();
