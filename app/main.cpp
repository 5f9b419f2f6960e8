// freightdesk: the desktop client of the freight-rate portal.
#include "ClientStart.h"
#include "HeapTuning.h"

int main(int argc, char** argv) {
    KeepBlockBuffersForReuse();
    return RunClient(argc, argv);
}
