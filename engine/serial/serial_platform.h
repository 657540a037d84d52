// The platform half of the serial link: the port calls below and those of
// serial.h (SerialOpen, SerialClose, SerialSetXonXoff, PurgeSerial,
// SerialCloseFromSignal). Everything else of the link (deadlines, target
// control sequences, half-duplex echo, answer reception, dumps) is shared
// code in serial_link.cpp and works only through these calls.
//
// A port is served by a backend, chosen by SerialOpen (port_backend.cpp)
// and kept in IspContext.PortOps until SerialClose: the one the caller put
// into IspContext.PortChoice, else by the port's name:
// - a local serial port: serial_posix.cpp (termios) or serial_win32.cpp
//   (Win32 communications);
// - a network port, "rfc2217://HOST:PORT" (Telnet with the COM-PORT-OPTION)
//   or "socket://HOST:PORT" (raw TCP): port_network.cpp, over the sockets of
//   net_socket_posix.cpp or net_socket_win32.cpp.
// The fuzz targets choose a third, fuzz/fake_port.cpp, a port in memory.
// The clock and pauses (PortMilliseconds, PortSleep) belong to the platform
// file of the local port; a backend may bring its own clock instead.
#pragma once

#include <cstddef>
#include <cstdint>

struct IspContext;

// The operations of one kind of port. Each does what its counterpart below
// or in serial.h promises; SerialOpen has set ctx->PortOps to the table
// before Open runs, so an Open that fails may call SerialClose.
struct PortBackend {
    void (*Open)(IspContext* ctx);
    void (*Close)(IspContext* ctx);
    void (*CloseFromSignal)();
    void (*SetXonXoff)(IspContext* ctx, int on);
    void (*Purge)(IspContext* ctx);
    void (*SetLines)(IspContext* ctx, int dtr, int rts);
    std::size_t (*Write)(IspContext* ctx, const void* data, std::size_t length);
    bool (*OutputHeld)(IspContext* ctx);
    void (*RestartOutput)(IspContext* ctx);
    std::size_t (*Read)(IspContext* ctx, void* destination, std::size_t maximum, uint32_t wait);
    bool (*Lost)(IspContext* ctx);
    // The backend's own clock and pause, or both nullptr: the platform's
    // PortMilliseconds and PortSleep. The link's deadlines and pauses
    // (LinkMilliseconds, LinkSleep) follow the open port's clock.
    uint32_t (*Milliseconds)();
    void (*Sleep)(uint32_t milliseconds);
};

extern const PortBackend LocalPortBackend;    // serial_posix.cpp / serial_win32.cpp
extern const PortBackend NetworkPortBackend;  // port_network.cpp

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
// That wait, shared by the platform files (close_drain.cpp): returns when
// pending(port) reports nothing left, when it stops moving, when the drain
// time is over, or as soon as *lost is set.
void WaitWhileOutputMoves(uint32_t (*pending)(const void* port), const void* port, const bool* lost);

// True when the port holds its output back: an XOFF byte (0x13) was
// received and no XON followed, or bytes written earlier are still waiting.
bool PortOutputHeld(IspContext* ctx);

// Restarts output held back by a received XOFF, as if XON had come.
void PortRestartOutput(IspContext* ctx);

// One read of at most `maximum` bytes: returns at once with what has arrived;
// when nothing has, sleeps in the system (poll, a read with a time-out)
// until the first byte comes, then returns with it, or returns with nothing
// once `wait` milliseconds have passed (0: does not wait). Nothing else
// wakes it on a timer; a signal may end the wait early with nothing.
// Returns nothing at once on a lost port (PortLost).
std::size_t PortRead(IspContext* ctx, void* destination, std::size_t maximum, uint32_t wait);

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
// Pause the calling thread as exactly as the platform's timer allows, and
// never longer than asked: where it sleeps only in whole milliseconds, the
// part of a millisecond is left out.
void PortSleepMicroseconds(uint32_t microseconds);

// The link's own clock for deadlines: the clock of ctx's port (without a
// port or ctx, PortMilliseconds()) plus a process-wide offset that is 0
// except in tests; and its pause. Shared code in serial_link.cpp, nothing
// for a platform file to provide.
// Empties the link's own stores of received text (the half-duplex echo and
// the answer carry-over). Called by every purge: text that arrived before a
// purge, for example from the device of an earlier run in the same process,
// never reaches the next answer. Shared code in serial_link.cpp.
void DropLinkStores();

uint32_t LinkMilliseconds(const IspContext* ctx = nullptr);
void LinkSleep(const IspContext* ctx, uint32_t milliseconds);
// Test only: shifts LinkMilliseconds, so that a deadline can be armed just
// before the clock wraps at 2^32.
void SetLinkClockOffsetForTest(uint32_t offset);
