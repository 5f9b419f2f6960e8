#include "HeapTuning.h"

#include <malloc.h>

void KeepBlockBuffersForReuse() {
    // Blocks are at most half a frame (16 MiB), so none is mapped on its own; up to 64 MiB freed at
    // the top of the heap stay for the next blocks.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
}
