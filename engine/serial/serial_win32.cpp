// The platform half of the serial link on Windows: the port through the
// Win32 communications calls, the clock and pauses through the multimedia
// timer. The shared half (serial_link.cpp) reaches the port only through
// the Port* calls below and the four port operations of serial.h.
//
// A port that goes away (USB adapter unplugged, or a device that powers its
// own adapter losing power) makes ReadFile, WriteFile and ClearCommError
// fail with the errors of a removed device. The port is then marked lost and
// no call waits on it any more. Closing lets pending output go out while it
// moves and drops the rest, so CloseHandle has nothing to wait for.
#include <windows.h>
#include <mmsystem.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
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
    bool Lost;  // the port went away: no call waits on it any more
    COMMTIMEOUTS Timeouts;  // as last set; a read's wait changes only the read's constant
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

// The errors that the port calls give once the device behind the handle is
// gone: the USB serial drivers answer with one of the first five after a
// surprise removal; Wine, whose ports are terminals, answers a hung-up one
// with "not ready" or a general failure.
bool LossError(DWORD error)
{
    switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_BAD_COMMAND:
    case ERROR_DEVICE_REMOVED:
    case ERROR_OPERATION_ABORTED:
    case ERROR_INVALID_HANDLE:
    case ERROR_GEN_FAILURE:
    case ERROR_NOT_READY:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEV_NOT_EXIST:
        return true;
    default:
        return false;
    }
}

// Marks the port lost when `error` says its device is gone; true then.
bool NoteFailure(IspContext* ctx, DWORD error)
{
    SerialPort* port = ctx->SerialHandle;
    if (!port || !LossError(error))
        return false;
    if (!port->Lost) {
        port->Lost = true;
        char detail[32];
        std::snprintf(detail, sizeof detail, "error %lu", (unsigned long)error);
        ReportPortLost(ctx, detail);
    }
    return true;
}

// Output handed to the driver but not yet sent; 0 when it cannot tell.
DWORD PendingOutput(HANDLE handle)
{
    DWORD errors = 0;
    COMSTAT status;
    ZeroMemory(&status, sizeof status);
    return ClearCommError(handle, &errors, &status) ? status.cbOutQue : 0;
}

// Lets output already written go out before the port closes (the last
// command of a run must reach the device), for as long as it moves; what a
// port held by XOFF, or gone, still holds is then dropped.
uint32_t PendingOutputOf(const void* port)
{
    return static_cast<uint32_t>(PendingOutput(static_cast<const SerialPort*>(port)->Handle));
}

void DrainBeforeClose(SerialPort* port)
{
    WaitWhileOutputMoves(PendingOutputOf, port, &port->Lost);
    if (port->Lost || PendingOutput(port->Handle) > 0)
        PurgeComm(port->Handle, PURGE_TXABORT | PURGE_TXCLEAR);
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

static bool LocalLost(IspContext* ctx) { return ctx->SerialHandle && ctx->SerialHandle->Lost; }

static void LocalOpen(IspContext* ctx)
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
    ctx->SerialHandle = new SerialPort{handle, false, {}};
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
    // Set, never taken from the driver: one that reports XON and XOFF alike
    // (or nothing, when GetCommState failed) makes SetCommState refuse.
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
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

    // A read returns at once with what has arrived, or waits in the driver
    // for the first byte as long as the read's caller allows (the constant,
    // set by LocalRead for each wait; 1 ms until then). A write may take
    // twice the line time of its bytes plus WriteStallMilliseconds: output
    // held by an XOFF from the device must not block it for ever.
    DWORD byteMilliseconds = dcb.BaudRate > 0 ? (DWORD)(20000 / dcb.BaudRate) : 0;
    COMMTIMEOUTS& timeouts = ctx->SerialHandle->Timeouts;
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = 1;
    timeouts.WriteTotalTimeoutMultiplier = byteMilliseconds > 0 ? byteMilliseconds : 1;
    timeouts.WriteTotalTimeoutConstant = WriteStallMilliseconds;
    SetCommTimeouts(handle, &timeouts);
    UsbLatencyOpened(ctx->SerialPortName, reinterpret_cast<std::intptr_t>(handle));
}

static void LocalClose(IspContext* ctx)
{
    SerialPort* port = ctx->SerialHandle;
    if (!port)
        return;
    ctx->SerialHandle = nullptr;
    UsbLatencyClosing(reinterpret_cast<std::intptr_t>(port->Handle));
    std::uintptr_t expected = reinterpret_cast<std::uintptr_t>(port->Handle);
    // Closed already when SerialCloseFromSignal got there first. Output not
    // yet sent goes out while it moves, the rest is dropped: a port held by
    // XOFF would hold the close.
    if (OpenPortHandle.compare_exchange_strong(expected, 0)) {
        DrainBeforeClose(port);
        CloseHandle(port->Handle);
    }
    delete port;
    timeEndPeriod(1);
}

static void LocalCloseFromSignal()
{
    std::uintptr_t handle = OpenPortHandle.exchange(0);
    if (handle != 0) {
        if (PendingOutput(reinterpret_cast<HANDLE>(handle)) > 0)
            PurgeComm(reinterpret_cast<HANDLE>(handle), PURGE_TXABORT | PURGE_TXCLEAR);
        CloseHandle(reinterpret_cast<HANDLE>(handle));
    }
}

static void LocalSetXonXoff(IspContext* ctx, int on)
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

static void LocalPurge(IspContext* ctx)
{
    PurgeComm(PortHandle(ctx), PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
}

static void LocalSetLines(IspContext* ctx, int dtr, int rts)
{
    HANDLE handle = PortHandle(ctx);
    EscapeCommFunction(handle, dtr ? SETDTR : CLRDTR);
    EscapeCommFunction(handle, rts ? SETRTS : CLRRTS);
}

static std::size_t LocalWrite(IspContext* ctx, const void* data, std::size_t length)
{
    HANDLE handle = PortHandle(ctx);
    const char* bytes = static_cast<const char*>(data);
    std::size_t total = 0;
    if (PortLost(ctx))
        return 0;
    // One call normally hands over everything; it comes back short when
    // the write time-out passed, and with nothing when the port took no
    // byte in that time (output held by XOFF).
    while (total < length) {
        DWORD chunk = (DWORD)(length - total > 0x40000000u ? 0x40000000u : length - total);
        DWORD written = 0;
        if (!WriteFile(handle, bytes + total, chunk, &written, NULL)) {
            NoteFailure(ctx, GetLastError());
            break;  // the rest is lost, as with any failed write
        }
        if (written == 0)
            return PortWriteStalled;
        total += written;
    }
    return total;
}

static bool LocalOutputHeld(IspContext* ctx)
{
    DWORD errors = 0;
    COMSTAT status;
    ZeroMemory(&status, sizeof status);
    if (!ClearCommError(PortHandle(ctx), &errors, &status))
        return false;
    return status.fXoffHold || status.cbOutQue > 0;
}

static void LocalRestartOutput(IspContext* ctx)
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
// for one byte, so that the read returns the moment the first byte arrives;
// the driver holds the read for at most `wait` (the read time-out's
// constant, set again only when the wait differs from the last one).
// Asking for more than is queued would let a driver that goes on reading
// until the line falls silent for the read time-out hold every answer back
// by that time-out (Wine's serial driver reads that way with these
// time-outs: about 1.3 ms more on every command's turn).
static std::size_t LocalRead(IspContext* ctx, void* destination, std::size_t maximum, uint32_t wait)
{
    HANDLE handle = PortHandle(ctx);
    if (PortLost(ctx))
        return 0;
    SerialPort* port = ctx->SerialHandle;
    DWORD limit = (DWORD)(maximum > 0x40000000u ? 0x40000000u : maximum);
    DWORD errors = 0;
    COMSTAT status;
    ZeroMemory(&status, sizeof status);
    DWORD queued = 0;
    if (ClearCommError(handle, &errors, &status))
        queued = status.cbInQue;
    else if (NoteFailure(ctx, GetLastError()))
        return 0;
    DWORD chunk = queued > 0 ? (queued < limit ? queued : limit) : (limit > 0 ? 1 : 0);
    if (queued == 0 && wait == 0)
        return 0;
    // MAXDWORD itself would mean something else to the driver.
    DWORD constant = wait < MAXDWORD - 1 ? (DWORD)wait : MAXDWORD - 1;
    if (port && queued == 0 && port->Timeouts.ReadTotalTimeoutConstant != constant) {
        port->Timeouts.ReadTotalTimeoutConstant = constant;
        SetCommTimeouts(handle, &port->Timeouts);
    }
    DWORD got = 0;
    if (!ReadFile(handle, destination, chunk, &got, NULL)) {
        // Any other failure pauses as an empty read would: no spinning.
        if (!NoteFailure(ctx, GetLastError()))
            Sleep(1);
        return 0;
    }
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

// Sleep counts whole milliseconds: the part of one is left out, so that a
// pause never outlasts what it waits for.
void PortSleepMicroseconds(uint32_t microseconds)
{
    if (microseconds >= 1000)
        Sleep(microseconds / 1000);
}

const PortBackend LocalPortBackend = {
    LocalOpen,     LocalClose, LocalCloseFromSignal, LocalSetXonXoff,    LocalPurge,
    LocalSetLines, LocalWrite, LocalOutputHeld,      LocalRestartOutput, LocalRead,
    LocalLost,     nullptr,    nullptr,
};
