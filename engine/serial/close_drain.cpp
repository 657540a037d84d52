// The wait before a local port closes: output already written may go out
// while it still moves. Platform-neutral; serial_posix.cpp and
// serial_win32.cpp each tell how much output their port still holds.
#include "engine/serial/serial_platform.h"

void WaitWhileOutputMoves(uint32_t (*pending)(const void* port), const void* port, const bool* lost)
{
    uint32_t start = PortMilliseconds();
    uint32_t moved = start;
    uint32_t last = 0;
    while (!*lost) {
        uint32_t left = pending(port);
        uint32_t now = PortMilliseconds();
        if (left == 0 || now - start >= CloseDrainMilliseconds)
            break;
        if (left != last) {
            last = left;
            moved = now;
        } else if (now - moved >= CloseStallMilliseconds) {
            break;
        }
        PortSleep(1);
    }
}
