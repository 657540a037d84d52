// A serial port for fuzzing the dialogue: a port backend (serial_platform.h)
// served from a byte stream in memory instead of a terminal. A fuzz target
// chooses it for its run (IspContext.PortChoice = &FakePortBackend); it is
// linked beside the engine, whose own backends stay as they are.
//
// - Reads deliver the stream; writes are discarded (the last one is kept
//   so that a marker in the stream can echo it, see FakePortSetStream).
// - The clock is virtual (the backend's own clock, which the link's
//   deadlines and pauses follow): an empty read moves it by the whole wait
//   its caller gave (at least 1 ms), as a real port's read would sleep
//   until its caller's deadline, and a sleep by the asked time; so every
//   deadline passes at once in real time, in one read, and no run waits.
// - XON/XOFF as a terminal does it while flow control is on: an XOFF byte
//   (0x13) in the stream is not delivered and holds the output, an XON
//   (0x11) releases it; a write while the output is held waits out the
//   write deadline on the virtual clock and is refused.
#include "fuzz/fake_port.h"

#include <cstring>

#include "engine/isp_context.h"
#include "engine/serial/serial.h"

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
bool PortOpen = false;  // opened and not closed since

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
// The backend's operations.

static void FakeOpen(IspContext*)
{
    if (!PortOpen) {
        PortOpen = true;
        ++OpenPorts;
        FlowControl = true;
        OutputHeld = false;
    }
}

static void FakeClose(IspContext*)
{
    if (!PortOpen)
        return;
    PortOpen = false;
    --OpenPorts;
}

static void FakeSetXonXoff(IspContext*, int on)
{
    FlowControl = on != 0;
    if (!FlowControl)
        OutputHeld = false;
}

static void FakePurge(IspContext*) {}

static void FakeCloseFromSignal() {}

static void FakeSetLines(IspContext*, int, int) {}

static std::size_t FakeWrite(IspContext*, const void* data, std::size_t length)
{
    if (!PortOpen)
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

static std::size_t FakeRead(IspContext* ctx, void* destination, std::size_t maximum, uint32_t wait)
{
    if (!PortOpen)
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
            return PortRead(ctx, destination, maximum, wait);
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
        VirtualClock += wait > 0 ? wait : 1;
    }
    return count;
}

static bool FakeOutputHeld(IspContext*) { return OutputHeld; }

static bool FakeLost(IspContext*) { return false; }

static void FakeRestartOutput(IspContext*) { OutputHeld = false; }

static uint32_t FakeMilliseconds() { return VirtualClock; }

static void FakeSleep(uint32_t milliseconds) { VirtualClock += milliseconds; }

const PortBackend FakePortBackend = {
    FakeOpen,     FakeClose, FakeCloseFromSignal, FakeSetXonXoff,    FakePurge,
    FakeSetLines, FakeWrite, FakeOutputHeld,      FakeRestartOutput, FakeRead,
    FakeLost,     FakeMilliseconds, FakeSleep,
};
