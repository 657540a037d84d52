// The platform half of the serial link on Windows: the port through the
// Win32 communications calls, the clock and pauses through the multimedia
// timer. The shared half (serial_link.cpp) reaches the port only through
// the Port* calls below and the four port operations of serial.h.
#include <windows.h>
#include <mmsystem.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/hooks.h"
#include "engine/isp_context.h"
#include "engine/serial/com_port_name.h"
#include "engine/serial/port_discovery.h"
#include "engine/serial/serial.h"
#include "engine/serial/serial_platform.h"
#include "engine/serial/usb_latency.h"

struct SerialPort {
    HANDLE Handle;
};

namespace {

const DWORD QueueSize = 32000;

// The handle of the open port, for SerialCloseFromSignal (a console control
// handler runs on a thread of its own). Whoever swaps it to 0 first owns the
// close, so the port is closed exactly once.
std::atomic<std::uintptr_t> OpenPortHandle{0};

HANDLE PortHandle(IspContext* ctx)
{
    return ctx->SerialHandle ? ctx->SerialHandle->Handle : INVALID_HANDLE_VALUE;
}

// One line after the open failure that says what the user can do about it.
void PrintOpenHint(const char* name, long error)
{
    // A port held by another program answers "access denied" on Windows.
    if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
        DiagPrintf(1, "%s is in use by another program (a terminal program or another "
                      "update): close it and try again.\n",
                   name);
    } else if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
        std::string present = PresentPortNames();
        if (present.empty())
            DiagPrintf(1, "There is no serial port %s. No serial port is present: a USB adapter "
                          "gets its COM number when it is plugged in (Device Manager shows it).\n",
                       name);
        else
            DiagPrintf(1, "There is no serial port %s. Ports present: %s. A USB adapter gets its "
                          "COM number when it is plugged in (Device Manager shows it).\n",
                       name, present.c_str());
    }
}

}  // namespace

void SerialOpen(IspContext* ctx)
{
    timeBeginPeriod(1);

    // COM12, com12 and COM12: open as \\.\COM12; the log shows the name as typed.
    char deviceName[32];
    const char* device = ComPortDeviceName(ctx->SerialPortName, deviceName, sizeof deviceName);
    HANDLE handle = CreateFileA(device, GENERIC_READ | GENERIC_WRITE, 0, NULL,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (handle == INVALID_HANDLE_VALUE) {
        long error = (long)GetLastError();
        // No port is held, so SerialClose would not undo the raised resolution.
        timeEndPeriod(1);
        DiagPrintf(1, "Can't open COM-Port %s ! - Error: %ld\n", ctx->SerialPortName, error);
        PrintOpenHint(ctx->SerialPortName, error);
        FailRun(2);
    }
    ctx->SerialHandle = new SerialPort{handle};
    OpenPortHandle.store(reinterpret_cast<std::uintptr_t>(handle));
    DiagPrintf(3, "COM-Port %s opened...\n", ctx->SerialPortName);

    DCB dcb;
    ZeroMemory(&dcb, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    GetCommState(handle, &dcb);
    dcb.BaudRate = (DWORD)atol(ctx->BaudRate ? ctx->BaudRate : "");
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    dcb.fOutX = TRUE;
    dcb.fInX = TRUE;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    if (!SetCommState(handle, &dcb)) {
        long error = (long)GetLastError();
        DiagPrintf(1, "Can't set baudrate %s ! - Error: %ld", ctx->BaudRate ? ctx->BaudRate : "",
                   error);
        // The port is released before the failure leaves the engine.
        SerialClose(ctx);
        FailRun(3);
    }

    SetupComm(handle, QueueSize, QueueSize);
    SetCommMask(handle, EV_RXCHAR | EV_TXEMPTY);

    // A read returns at once with what has arrived, or waits at most 1 ms
    // for the first byte. A write may take twice the line time of its bytes
    // plus WriteStallMilliseconds: output held by an XOFF from the device
    // must not block it for ever.
    DWORD byteMilliseconds = dcb.BaudRate > 0 ? (DWORD)(20000 / dcb.BaudRate) : 0;
    COMMTIMEOUTS timeouts;
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = 1;
    timeouts.WriteTotalTimeoutMultiplier = byteMilliseconds > 0 ? byteMilliseconds : 1;
    timeouts.WriteTotalTimeoutConstant = WriteStallMilliseconds;
    SetCommTimeouts(handle, &timeouts);
    UsbLatencyOpened(ctx->SerialPortName, reinterpret_cast<std::intptr_t>(handle));
}

void SerialClose(IspContext* ctx)
{
    SerialPort* port = ctx->SerialHandle;
    if (!port)
        return;
    ctx->SerialHandle = nullptr;
    UsbLatencyClosing(reinterpret_cast<std::intptr_t>(port->Handle));
    std::uintptr_t expected = reinterpret_cast<std::uintptr_t>(port->Handle);
    // Closed already when SerialCloseFromSignal got there first.
    if (OpenPortHandle.compare_exchange_strong(expected, 0))
        CloseHandle(port->Handle);
    delete port;
    timeEndPeriod(1);
}

void SerialCloseFromSignal()
{
    std::uintptr_t handle = OpenPortHandle.exchange(0);
    if (handle != 0)
        CloseHandle(reinterpret_cast<HANDLE>(handle));
}

void SerialSetXonXoff(IspContext* ctx, int on)
{
    HANDLE handle = PortHandle(ctx);
    DCB dcb;
    ZeroMemory(&dcb, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    GetCommState(handle, &dcb);
    dcb.fOutX = on ? TRUE : FALSE;
    dcb.fInX = on ? TRUE : FALSE;
    if (!SetCommState(handle, &dcb)) {
        long error = (long)GetLastError();
        DiagPrintf(1, "Can't set XonXoff ! - Error: %ld", error);
        FailRun(3);
    }
}

void PurgeSerial(IspContext* ctx)
{
    PurgeComm(PortHandle(ctx), PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
}

void PortSetLines(IspContext* ctx, int dtr, int rts)
{
    HANDLE handle = PortHandle(ctx);
    EscapeCommFunction(handle, dtr ? SETDTR : CLRDTR);
    EscapeCommFunction(handle, rts ? SETRTS : CLRRTS);
}

std::size_t PortWrite(IspContext* ctx, const void* data, std::size_t length)
{
    HANDLE handle = PortHandle(ctx);
    const char* bytes = static_cast<const char*>(data);
    std::size_t total = 0;
    // One call normally hands over everything; it comes back short when
    // the write time-out passed, and with nothing when the port took no
    // byte in that time (output held by XOFF).
    while (total < length) {
        DWORD chunk = (DWORD)(length - total > 0x40000000u ? 0x40000000u : length - total);
        DWORD written = 0;
        if (!WriteFile(handle, bytes + total, chunk, &written, NULL))
            break;  // line gone: the rest is lost, as with any failed write
        if (written == 0)
            return PortWriteStalled;
        total += written;
    }
    return total;
}

bool PortOutputHeld(IspContext* ctx)
{
    DWORD errors = 0;
    COMSTAT status;
    ZeroMemory(&status, sizeof status);
    if (!ClearCommError(PortHandle(ctx), &errors, &status))
        return false;
    return status.fXoffHold || status.cbOutQue > 0;
}

void PortRestartOutput(IspContext* ctx)
{
    HANDLE handle = PortHandle(ctx);
    EscapeCommFunction(handle, SETXON);
    // Some drivers (Wine's among them) ignore SETXON for output held by a
    // received XOFF; switching transmit flow control off and on again
    // releases it there too. The line settings are otherwise unchanged.
    DCB dcb;
    ZeroMemory(&dcb, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(handle, &dcb) || !dcb.fOutX)
        return;
    dcb.fOutX = FALSE;
    SetCommState(handle, &dcb);
    dcb.fOutX = TRUE;
    SetCommState(handle, &dcb);
}

// Bytes already in the receive queue are read without waiting, exactly as
// many as are there (at most `maximum`). Only an empty queue waits, and then
// for one byte, so that the read returns the moment the first byte arrives.
// Asking for more than is queued would let a driver that goes on reading
// until the line falls silent for the read time-out hold every answer back
// by that time-out (Wine's serial driver reads that way with these
// time-outs: about 1.3 ms more on every command's turn).
std::size_t PortRead(IspContext* ctx, void* destination, std::size_t maximum)
{
    HANDLE handle = PortHandle(ctx);
    DWORD limit = (DWORD)(maximum > 0x40000000u ? 0x40000000u : maximum);
    DWORD errors = 0;
    COMSTAT status;
    ZeroMemory(&status, sizeof status);
    DWORD queued = ClearCommError(handle, &errors, &status) ? status.cbInQue : 0;
    DWORD chunk = queued > 0 ? (queued < limit ? queued : limit) : (limit > 0 ? 1 : 0);
    DWORD got = 0;
    if (!ReadFile(handle, destination, chunk, &got, NULL))
        return 0;
    return got;
}

uint32_t PortMilliseconds()
{
    return (uint32_t)timeGetTime();
}

void PortSleep(uint32_t milliseconds)
{
    Sleep(milliseconds);
}
