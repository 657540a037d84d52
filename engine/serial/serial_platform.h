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
// (AbortPending) came while it waited. A write never waits longer.
std::size_t PortWrite(IspContext* ctx, const void* data, std::size_t length);
const std::size_t PortWriteStalled = static_cast<std::size_t>(-1);
const uint32_t WriteStallMilliseconds = 2000;

// True when the port holds its output back: an XOFF byte (0x13) was
// received and no XON followed, or bytes written earlier are still waiting.
bool PortOutputHeld(IspContext* ctx);

// Restarts output held back by a received XOFF, as if XON had come.
void PortRestartOutput(IspContext* ctx);

// One read of at most `maximum` bytes: returns at once with what has arrived,
// or after about 1 ms with nothing. Wakes as soon as a byte arrives.
std::size_t PortRead(IspContext* ctx, void* destination, std::size_t maximum);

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
