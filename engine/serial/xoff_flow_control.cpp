// Software flow control on the serial link: the release of output that a
// received XOFF (0x13) holds back, done before each synchronisation attempt,
// and the failure of a send that the port would not take because its output
// stays held. The platform halves (PortOutputHeld, PortRestartOutput,
// PortWrite's stall) are in serial_posix.cpp / serial_win32.cpp.
#include <atomic>

#include "engine/hooks.h"
#include "engine/isp_context.h"
#include "engine/serial/serial.h"
#include "engine/serial/serial_link_parts.h"
#include "engine/serial/serial_platform.h"

bool SerialRestartOutput(IspContext* ctx)
{
    bool held = PortOutputHeld(ctx);
    PortRestartOutput(ctx);
    return held;
}

void WriteOrFail(IspContext* ctx, const unsigned char* bytes, std::size_t length)
{
    if (PortWrite(ctx, bytes, length) != PortWriteStalled)
        return;
    if (AbortPending.exchange(false)) {
        DiagPrintf(1, "Stopped while waiting to send.\n");
        FailRun(SyncAbortedCode);
    }
    DiagPrintf(1, "Can't send: the port took no byte for %u ms, its output is held by an XOFF "
                  "(0x13) from the device.\n",
               static_cast<unsigned>(WriteStallMilliseconds));
    DiagPrintf(1, "The device sends flow-control bytes, as its application may: power it on "
                  "again while holding its knob, so that its boot loader runs.\n");
    FailRun(SendStalledCode);
}
