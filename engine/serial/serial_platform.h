// The platform half of the serial link. Implemented once per platform:
// serial_posix.cpp (termios) and serial_win32.cpp (Win32 communications).
// Everything else of the link (deadlines, target control sequences,
// half-duplex echo, answer reception, dumps) is shared code in
// serial_link.cpp and works only through these calls.
#pragma once

#include <cstddef>
#include <cstdint>

struct IspContext;

// Also platform code, declared in serial.h: SerialOpen, SerialClose,
// SerialSetXonXoff, PurgeSerial, SerialCloseFromSignal.

// Applies line levels exactly as given (swap and inversion already done):
// DTR first, then RTS. Results are ignored.
void PortSetLines(IspContext* ctx, int dtr, int rts);

// Writes all bytes, waiting while the port cannot take them. Returns the
// count written (less on a write error, such as a line that went away), or
// PortWriteStalled when the port took no byte for WriteStallMilliseconds
// (its output held by an XOFF from the far side) or when an abort request
// (AbortPending) came while it waited. A write never waits longer. On a lost
// port (PortLost) it writes nothing and returns at once.
std::size_t PortWrite(IspContext* ctx, const void* data, std::size_t length);
const std::size_t PortWriteStalled = static_cast<std::size_t>(-1);
const uint32_t WriteStallMilliseconds = 2000;

// Closing a port lets the output it still holds go out while it moves (at
// most CloseDrainMilliseconds, and no longer than CloseStallMilliseconds
// without progress), then drops the rest: a port held by XOFF or gone must
// not hold the close for the driver's closing time.
const uint32_t CloseDrainMilliseconds = 2000;
const uint32_t CloseStallMilliseconds = 200;

// True when the port holds its output back: an XOFF byte (0x13) was
// received and no XON followed, or bytes written earlier are still waiting.
bool PortOutputHeld(IspContext* ctx);

// Restarts output held back by a received XOFF, as if XON had come.
void PortRestartOutput(IspContext* ctx);

// One read of at most `maximum` bytes: returns at once with what has arrived,
// or after about 1 ms with nothing. Wakes as soon as a byte arrives. Returns
// nothing at once on a lost port (PortLost).
std::size_t PortRead(IspContext* ctx, void* destination, std::size_t maximum);

// True once the port went away (USB adapter unplugged, device without power):
// the line hung up, or a read, write or status call failed with an error that
// a removed device gives. From then on PortRead returns nothing at once and
// PortWrite writes nothing, so no wait of the dialogue outlasts the loss.
bool PortLost(IspContext* ctx);

// Shared code, called by the platform once, when it marks the port lost:
// prints the notice, with `detail` naming what showed it.
void ReportPortLost(IspContext* ctx, const char* detail);

// Monotonic millisecond clock, unsigned 32-bit, wrapping at 2^32.
uint32_t PortMilliseconds();

// Pause the calling thread.
void PortSleep(uint32_t milliseconds);

// The link's own clock for deadlines: PortMilliseconds() plus a process-wide
// offset that is 0 except in tests (shared code in serial_link.cpp, nothing
// for a platform file to provide).
uint32_t LinkMilliseconds();
// Test only: shifts LinkMilliseconds, so that a deadline can be armed just
// before the clock wraps at 2^32.
void SetLinkClockOffsetForTest(uint32_t offset);
