// Low latency for USB serial adapters while the engine holds their port.
//
// A USB serial adapter hands the device's bytes to the host in USB packets:
// an FTDI chip holds a short answer until its latency timer runs out (16 ms
// by default), and every turn of the dialogue can cost that much. The
// platform's SerialOpen calls UsbLatencyOpened once the port is set up, and
// its SerialClose calls UsbLatencyClosing before the port is closed.
//
//   usb_latency_posix.cpp  Linux: asks the driver for low latency
//                          (ASYNC_LOW_LATENCY) and sets the adapter's sysfs
//                          latency_timer to 1 ms where it may; both are put
//                          back on close. Ports that refuse (a pseudo-terminal,
//                          a built-in UART) are used as they are.
//   usb_latency_win32.cpp  Windows: the timer is a driver setting; for an FTDI
//                          port whose timer is above 2 ms one hint line says
//                          where to change it. Nothing is changed.
#pragma once

#include <cstdint>

// portName: as the port was opened; port: the open descriptor (POSIX) or
// HANDLE (Windows), as an integer.
void UsbLatencyOpened(const char* portName, std::intptr_t port);
void UsbLatencyClosing(std::intptr_t port);

// Test only: the folder that stands for /sys (POSIX), or the key under
// HKEY_LOCAL_MACHINE that stands for SYSTEM\CurrentControlSet\Enum\FTDIBUS
// (Windows); nullptr: the real one.
void SetUsbLatencyRootForTest(const char* root);
