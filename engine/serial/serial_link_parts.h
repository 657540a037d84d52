// What the files of the serial link's platform-neutral half share among
// themselves (serial_link.cpp, xoff_flow_control.cpp, half_duplex_echo.cpp);
// nothing outside engine/serial/ uses these.
#pragma once

#include <cstddef>

struct IspContext;

// xoff_flow_control.cpp: writes through the platform; a write that the port
// would not take (its output held by an XOFF) ends the run with
// SendStalledCode, or with SyncAbortedCode when the user asked to stop while
// it waited.
void WriteOrFail(IspContext* ctx, const unsigned char* bytes, std::size_t length);

// half_duplex_echo.cpp: sends byte by byte on a half-duplex line and keeps
// what comes back in the echo store, for SerialRead to deliver.
void HalfDuplexSend(IspContext* ctx, const unsigned char* bytes, std::size_t length);
// When the echo store holds bytes not yet delivered: copies up to maximum of
// them to destination, sets *taken and returns true. False when it is empty.
bool TakeEcho(void* destination, std::size_t maximum, std::size_t* taken);
// Empties the echo store (part of DropLinkStores).
void DropEchoStore();
