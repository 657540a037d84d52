// COM port names as people type them on Windows. Windows opens only COM1 to
// COM9 by their plain names; COM10 and above (where USB adapters usually
// land) open only in the device form \\.\COM12. serial_win32.cpp opens the
// name this gives; the log keeps showing the name as typed.
#pragma once

#include <cstddef>

// The device form for COM12, com12 and COM12: (any case, leading zeros of
// the number dropped): \\.\COM12, written into `buffer`. Any other name,
// \\.\COM12 and \\.\CNCA0 included, is returned unchanged (`typed` itself).
const char* ComPortDeviceName(const char* typed, char* buffer, std::size_t size);
