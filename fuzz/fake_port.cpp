// A serial port for fuzzing the dialogue: the platform half of the serial
// link (serial_platform.h, and the port calls of serial.h) served from a byte
// stream in memory instead of a terminal. Linked in place of
// serial_posix.cpp.
//
// - Reads deliver the stream; writes are discarded (the last one is kept
//   so that a marker in the stream can echo it, see FakePortSetStream).
// - The clock is virtual: it moves 1 ms on every empty read and by the
//   asked time on every sleep, so every deadline passes at once in real
//   time and no run waits.
// - XON/XOFF as a terminal does it while flow control is on: an XOFF byte
//   (0x13) in the stream is not delivered and holds the output, an XON
//   (0x11) releases it; a write while the output is held waits out the
//   write deadline on the virtual clock and is refused.
#include "fuzz/fake_port.h"

#include <cstring>

#include "engine/isp_context.h"
#include "engine/serial/serial.h"
#include "engine/serial/serial_platform.h"

struct SerialPort {
    int unused;
};

namespace {

const uint8_t* Stream = nullptr;
std::size_t StreamLength = 0;
std::size_t StreamPosition = 0;
FakePortMode Mode = {};
uint32_t VirtualClock = 0;

// The last write, for the echo marker; its expansion in progress.
unsigned char LastWrite[512];
std::size_t LastWriteLength = 0;
std::size_t EchoPosition = 0;
bool Echoing = false;

FakePortStats Stats;
int OpenPorts = 0;

bool FlowControl = false;  // XON/XOFF on (it is from the port's open)
bool OutputHeld = false;   // an XOFF came and no XON since

}  // namespace

void FakePortSetStream(const uint8_t* data, std::size_t length, FakePortMode mode)
{
    Stream = data;
    StreamLength = length;
    StreamPosition = 0;
    Mode = mode;
    LastWriteLength = 0;
    EchoPosition = 0;
    Echoing = false;
    Stats = FakePortStats{};
    OutputHeld = false;
}

FakePortStats FakePortGetStats()
{
    Stats.OpenPorts = OpenPorts;
    return Stats;
}

// ---------------------------------------------------------------------------
// serial.h

static void LocalOpen(IspContext* ctx)
{
    if (!ctx->SerialHandle) {
        ctx->SerialHandle = new SerialPort{0};
        ++OpenPorts;
        FlowControl = true;
        OutputHeld = false;
    }
}

static void LocalClose(IspContext* ctx)
{
    if (!ctx->SerialHandle)
        return;
    delete ctx->SerialHandle;
    ctx->SerialHandle = nullptr;
    --OpenPorts;
}

static void LocalSetXonXoff(IspContext*, int on)
{
    FlowControl = on != 0;
    if (!FlowControl)
        OutputHeld = false;
}

static void LocalPurge(IspContext*) {}

static void LocalCloseFromSignal() {}

// ---------------------------------------------------------------------------
// serial_platform.h

static void LocalSetLines(IspContext*, int, int) {}

static std::size_t LocalWrite(IspContext* ctx, const void* data, std::size_t length)
{
    if (!ctx->SerialHandle)
        ++Stats.WritesWithoutPort;
    ++Stats.Writes;
    if (OutputHeld) {
        VirtualClock += WriteStallMilliseconds;
        return PortWriteStalled;
    }
    // A single byte continues the kept text until its line ends (half-duplex
    // sends go byte by byte); any longer write replaces it.
    if (length != 1 || (LastWriteLength > 0 && LastWrite[LastWriteLength - 1] == '\n'))
        LastWriteLength = 0;
    std::size_t room = sizeof LastWrite - LastWriteLength;
    std::size_t keep = length < room ? length : room;
    std::memcpy(LastWrite + LastWriteLength, data, keep);
    LastWriteLength += keep;
    Echoing = false;
    return length;
}

static std::size_t LocalRead(IspContext* ctx, void* destination, std::size_t maximum)
{
    if (!ctx->SerialHandle)
        ++Stats.ReadsWithoutPort;
    unsigned char* out = static_cast<unsigned char*>(destination);
    std::size_t count = 0;

    if (Echoing) {
        while (count < maximum && EchoPosition < LastWriteLength)
            out[count++] = LastWrite[EchoPosition++];
        if (EchoPosition >= LastWriteLength)
            Echoing = false;
        return count;
    }
    if (maximum == 0)
        return 0;

    while (count < maximum && StreamPosition < StreamLength) {
        unsigned char byte = Stream[StreamPosition];
        if (Mode.Markers && byte == FakePortEchoMarker) {
            if (count > 0)
                break;  // the echo starts its own read
            ++StreamPosition;
            Echoing = true;
            EchoPosition = 0;
            return PortRead(ctx, destination, maximum);
        }
        if (Mode.Markers && byte == FakePortSilenceMarker) {
            if (count > 0)
                break;
            ++StreamPosition;
            VirtualClock += FakePortSilenceMilliseconds;
            return 0;
        }
        ++StreamPosition;
        if (FlowControl && (byte == 0x13 || byte == 0x11)) {
            OutputHeld = byte == 0x13;  // taken by the terminal, not delivered
            continue;
        }
        out[count++] = byte;
        if (Mode.LineReads && byte == '\n')
            break;
    }
    if (count == 0) {
        ++Stats.EmptyReads;
        VirtualClock += 1;
    }
    return count;
}

static bool LocalOutputHeld(IspContext*) { return OutputHeld; }

static bool LocalLost(IspContext*) { return false; }

static void LocalRestartOutput(IspContext*) { OutputHeld = false; }

uint32_t PortMilliseconds() { return VirtualClock; }

void PortSleep(uint32_t milliseconds) { VirtualClock += milliseconds; }

// Stands in for the local port's backend; the link's dispatch
// (port_backend.cpp) reaches it as it reaches the terminal code.
const PortBackend LocalPortBackend = {
    LocalOpen,     LocalClose, LocalCloseFromSignal, LocalSetXonXoff,    LocalPurge,
    LocalSetLines, LocalWrite, LocalOutputHeld,      LocalRestartOutput, LocalRead,
    LocalLost,
};
