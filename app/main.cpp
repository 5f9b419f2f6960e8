// freightdesk: the desktop client of the freight-rate portal.
#include "ClientStart.h"

int main(int argc, char** argv) {
    return RunClient(argc, argv);
}
