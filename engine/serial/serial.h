// The serial link as the engine sees it: port access, deadlines, the DTR/RTS
// target control lines, sending, and line-counted answer reception.
// The XOFF release and send stall are in xoff_flow_control.cpp, the
// half-duplex send and echo in half_duplex_echo.cpp, the rest in
// serial_link.cpp. Platform code (opening, line settings, raw reads and
// writes, the clock)
// lives in serial_posix.cpp or serial_win32.cpp behind serial_platform.h.
#pragma once

#include <cstddef>
#include <cstdint>

struct IspContext;

enum { BootLoaderMode = 0, RunMode = 1 };

// True for a network port's name, "rfc2217://HOST:PORT" or
// "socket://HOST:PORT" in any letter case (served over TCP,
// engine/serial/port_network.cpp); every other name is a local serial port.
bool IsNetworkPortName(const char* name);
// True for "rfc2217://..." in any letter case (Telnet with the COM-PORT-OPTION).
bool IsTelnetPortName(const char* name);
// True when a network port's name is also well formed, as the network
// backend reads it: a HOST (an IPv6 address in brackets) and a PORT from 1
// to 65535. A name that fails this fails the open with code 2.
bool NetworkPortNameWellFormed(const char* name);

// Port access and target control.
void SerialOpen(IspContext* ctx);       // FailRun 2 (open) or 3 (settings)
void SerialClose(IspContext* ctx);      // no-op when no port is open
void SerialSetXonXoff(IspContext* ctx, int on);  // FailRun 3 when refused
// The deadline of a receive: `milliseconds` (the command's own wait), and
// at least the run's allowance for the port's round trip (WaitAllowanceMs)
// on the clock.
void SetDeadline(IspContext* ctx, uint32_t milliseconds);
// The longest round trip the port may have: 2000 ms for a network port,
// 300 ms for a local one (a USB adapter on a busy hub).
uint32_t PortRoundTripLimitMs(const IspContext* ctx);
// Takes a measured round trip: every later wait lasts at least twice it,
// plus 50 ms.
void SetRoundTrip(IspContext* ctx, uint32_t milliseconds);
uint32_t LinkMilliseconds(const IspContext* ctx);
bool DeadlinePassed(IspContext* ctx);
// Moves the command's own deadline `milliseconds` earlier (not below 0):
// what empty reads waited, one millisecond per millisecond.
void DeadlineTick(IspContext* ctx, uint32_t milliseconds = 1);
void SetControlLines(IspContext* ctx, int dtr, int rts);
void PurgeSerial(IspContext* ctx);
void DriveTarget(IspContext* ctx, int mode);
// Async-signal-safe: closes the descriptor of the port currently open (if
// any) and nothing else, for a console's second Ctrl-C. The run's later
// SerialClose then only releases its record.
void SerialCloseFromSignal();

// True once the port went away during this run (adapter unplugged, device
// without power). Every receive then returns at once with what it has and
// every send writes nothing, so the dialogue fails at its current step at
// once, with that step's own failure code.
bool SerialPortLost(IspContext* ctx);

// Before a synchronisation attempt: restarts output that a received XOFF
// holds back. True when it was held. (xoff_flow_control.cpp)
bool SerialRestartOutput(IspContext* ctx);

// Failure codes of the link itself: a send that the port would not take
// (its output held by XOFF), and a wait for it stopped by the user (the
// code of a stopped synchronisation).
enum { SyncAbortedCode = 0x100A, SendStalledCode = 0x100C };

// Sending and reception. A send whose bytes the port does not take within
// WriteStallMilliseconds ends the run with SendStalledCode.
void SerialSend(IspContext* ctx, const void* data, std::size_t length);
void SerialSendString(IspContext* ctx, const char* text);
// As SerialSendString on each of `count` strings, the same bytes in the
// same order and each logged as sent on its own, but in as few writes as
// a fixed buffer allows: one system call for a block of data lines
// instead of one per line. With half duplex or a pause after every send
// (-writedelay) each string goes on its own, as ever.
void SerialSendStrings(IspContext* ctx, const char* const* texts, int count);
void SerialRead(IspContext* ctx, void* destination, std::size_t maximum, std::size_t* received);
// Writes at most maximum + 1 bytes into buffer (the answer and its end mark).
void ReceiveAnswer(IspContext* ctx, char* buffer, std::size_t maximum, std::size_t* length,
                   int lines, uint32_t timeout);
// The echo of `count` bytes the link sent as `lines` lines, after the
// caller paused for their line time (SleepWhileOnLine): as ReceiveAnswer
// with at most `count` bytes, each read taking what has come, and a wait of
// `timeout` plus the line time of the bytes. Writes at most count + 1
// bytes into buffer.
void ReceiveEchoLines(IspContext* ctx, char* buffer, std::size_t count, int lines, std::size_t* length,
                      uint32_t timeout);
// Sleeps for the line time of `count` bytes (at the port's rate, to the
// microsecond where the platform's timer allows, at most 250 ms; nothing on
// a raw socket:// port, whose rate is set at its server, nor after a
// half-duplex or delayed send, which waited already): the bytes just sent
// and the shortest answer to them cannot all be back sooner, so the first
// read finds them there instead of waking for each piece.
void SleepWhileOnLine(IspContext* ctx, std::size_t count);
// 0 when exactly count bytes arrived within timeout, else 1.
int ReceiveExact(IspContext* ctx, void* buffer, std::size_t count, uint32_t timeout);
void DumpBytes(int level, const void* data, std::size_t length, const char* prefix);
// Moves up to `maximum` bytes of the answer carry-over (what arrived after
// the last answer's counted lines) into buffer and returns their count; for
// the terminal after the go command (engine/terminal.cpp).
std::size_t TakeAnswerCarryOver(char* buffer, std::size_t maximum);
