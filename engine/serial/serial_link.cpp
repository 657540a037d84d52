// The platform-neutral half of the serial link: deadlines on the millisecond
// clock, the DTR/RTS target control sequences, sending (with the half-duplex
// echo collection), raw reads, line-counted answer reception and the byte
// dumps. Everything that touches the port goes through serial_platform.h.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "engine/hooks.h"
#include "engine/isp_context.h"
#include "engine/serial/serial.h"
#include "engine/serial/serial_platform.h"

// ---------------------------------------------------------------------------
// The link's two process-wide stores.

static constexpr std::size_t EchoStoreSize = 256;
static constexpr std::size_t CarryOverSize = 127;

// Bytes read back during the last half-duplex send, an end mark, their
// count, and the position up to which SerialRead has delivered them. The
// count, not the end mark, says where they end: the echo of a raw data
// block holds zero bytes like any other.
static unsigned char EchoStore[EchoStoreSize + 1];
static std::size_t EchoStoreLength;
static std::size_t EchoReadPosition;

// Text that ReceiveAnswer received after the last line it counted.
static char AnswerCarryOver[CarryOverSize + 1];

void DropLinkStores()
{
    EchoStore[0] = 0;
    EchoStoreLength = 0;
    EchoReadPosition = 0;
    AnswerCarryOver[0] = 0;
}

// Longest wait for the echo of one byte in a half-duplex send. A line that
// echoes does so within a few character times even at 1200 baud (8 ms per
// byte); 100 ms leaves room for a loaded USB adapter. When an echo does not
// come, the line is taken as not echoing for the rest of that send: the
// remaining bytes are sent without waiting, so a dead line costs one wait per
// send, not one per byte. What was echoed until then stays in EchoStore.
static const uint32_t EchoWaitMilliseconds = 100;

// On a single-wire line (K-Line) every byte the host sends comes back to it
// as it goes out, and the boot loader's own echo of that byte follows one
// character time later. The host waits for both before it sends the next
// byte: sending earlier would put two senders on the wire at once. This is
// how long the first byte of a send waits for a second echo; when none
// comes, the line carries one echo per byte for the rest of that send.
static const uint32_t SecondEchoProbeMilliseconds = 50;

static std::atomic<uint32_t> ClockOffset{0};

uint32_t LinkMilliseconds() { return PortMilliseconds() + ClockOffset.load(std::memory_order_relaxed); }

void SetLinkClockOffsetForTest(uint32_t offset) { ClockOffset.store(offset); }

// ---------------------------------------------------------------------------
// Deadlines. All arithmetic is unsigned 32-bit, modulo 2^32.

void SetDeadline(IspContext* ctx, uint32_t milliseconds)
{
    ctx->SerialTimeout = LinkMilliseconds() + milliseconds;
}

bool DeadlinePassed(IspContext* ctx)
{
    uint32_t left = ctx->SerialTimeout - LinkMilliseconds();
    return static_cast<int32_t>(left) < 0;
}

void DeadlineTick(IspContext* ctx)
{
    if (ctx->SerialTimeout <= 1)
        ctx->SerialTimeout = 0;
    else
        ctx->SerialTimeout -= 1;
}

// ---------------------------------------------------------------------------
// Target control.

void SetControlLines(IspContext* ctx, int dtr, int rts)
{
    int invert = ctx->ControlInvert ? 1 : 0;
    dtr ^= invert;
    rts ^= invert;
    if (ctx->ControlSwap) {
        int swap = dtr;
        dtr = rts;
        rts = swap;
    }
    PortSetLines(ctx, dtr, rts);
    DiagPrintf(3, "DTR (%d), RTS (%d)\n", dtr, rts);
}

void DriveTarget(IspContext* ctx, int mode)
{
    if (!ctx->ControlLines)
        return;
    if (mode == BootLoaderMode) {
        SetControlLines(ctx, 1, 1);  // reset and boot-loader enable asserted
        PortSleep(100);
        PurgeSerial(ctx);
        PortSleep(100);
        SetControlLines(ctx, 0, 1);  // reset released, boot-loader enable held
        PortSleep(500);
        if (!ctx->BootHold)
            SetControlLines(ctx, 0, 0);
    } else if (mode == RunMode) {
        SetControlLines(ctx, 1, 0);  // reset asserted, boot-loader enable released
        PortSleep(100);
        PurgeSerial(ctx);
        PortSleep(100);
        SetControlLines(ctx, 0, 0);
        PortSleep(100);
    }
}

// ---------------------------------------------------------------------------
// Dumps.

void DumpBytes(int level, const void* data, std::size_t length, const char* prefix)
{
    if (level > Verbosity.load(std::memory_order_relaxed))
        return;  // every piece below would be filtered out
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    DiagPrintf(level, "%s", prefix ? prefix : "");
    DiagPrintf(level, "'");
    for (std::size_t i = 0; i < length; ++i) {
        if (bytes[i] >= 32 && bytes[i] <= 126)
            DiagPrintf(level, "%c", bytes[i]);
        else
            DiagPrintf(level, "(%02X)", bytes[i]);
    }
    DiagPrintf(level, "'\n");
}

static void DumpWithLength(int level, const char* format, const void* data, std::size_t length)
{
    if (level > Verbosity.load(std::memory_order_relaxed))
        return;
    char prefix[48];
    std::snprintf(prefix, sizeof prefix, format, static_cast<long>(length));
    DumpBytes(level, data, length, prefix);
}

// ---------------------------------------------------------------------------
// Sending.

// Reads one echo byte within `wait` milliseconds. PortRead waits about 1 ms
// per empty call, so this does not spin; on a lost port it gives up at once.
static bool ReadEchoByte(IspContext* ctx, unsigned char* byte, uint32_t wait)
{
    uint32_t start = LinkMilliseconds();
    for (;;) {
        if (PortRead(ctx, byte, 1) == 1)
            return true;
        if (LinkMilliseconds() - start >= wait || PortLost(ctx))
            return false;
    }
}

// Writes through the platform; a write that the port would not take ends
// the run with the send failure code, or with the abort code when the user
// asked to stop while it waited.
static void WriteOrFail(IspContext* ctx, const unsigned char* bytes, std::size_t length)
{
    if (PortWrite(ctx, bytes, length) != PortWriteStalled)
        return;
    if (AbortPending.exchange(false)) {
        DiagPrintf(1, "Stopped while waiting to send.\n");
        FailRun(SyncAbortedCode);
    }
    DiagPrintf(1, "Can't send: the port took no byte for %u ms, its output is held by an XOFF "
                  "(0x13) from the device.\n",
               static_cast<unsigned>(WriteStallMilliseconds));
    DiagPrintf(1, "The device sends flow-control bytes, as its application may: power it on "
                  "again while holding its knob, so that its boot loader runs.\n");
    FailRun(SendStalledCode);
}

bool SerialPortLost(IspContext* ctx) { return ctx->PortOps != nullptr && PortLost(ctx); }

void ReportPortLost(IspContext* ctx, const char* detail)
{
    DiagPrintf(1, "\nThe serial port %s went away (%s).\n", ctx->SerialPortName ? ctx->SerialPortName : "",
               detail);
}

bool SerialRestartOutput(IspContext* ctx)
{
    bool held = PortOutputHeld(ctx);
    PortRestartOutput(ctx);
    return held;
}

void SerialSend(IspContext* ctx, const void* data, std::size_t length)
{
    DumpBytes(4, data, length, "Sending ");
    const unsigned char* bytes = static_cast<const unsigned char*>(data);

    if (!ctx->HalfDuplex) {
        WriteOrFail(ctx, bytes, length);
    } else {
        EchoStore[0] = 0;
        EchoStoreLength = 0;
        EchoReadPosition = 0;
        std::size_t count = length < EchoStoreSize ? length : EchoStoreSize;
        bool expectEcho = !(count == 1 && bytes[0] == '?');
        // Second echo per byte: unknown until the first byte shows it.
        enum { Unknown, Yes, No } secondEcho = Unknown;
        std::size_t stored = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (!expectEcho) {
                // No echo for a lone "?", or the echo stopped: send the rest.
                WriteOrFail(ctx, bytes + i, count - i);
                break;
            }
            WriteOrFail(ctx, bytes + i, 1);
            unsigned char echo;
            if (!ReadEchoByte(ctx, &echo, EchoWaitMilliseconds)) {
                expectEcho = false;
                continue;
            }
            // The line's echo came first; the boot loader's own echo, when
            // the line carries one, is what it received: keep that one.
            if (secondEcho != No) {
                unsigned char second;
                uint32_t wait = secondEcho == Unknown ? SecondEchoProbeMilliseconds : EchoWaitMilliseconds;
                if (ReadEchoByte(ctx, &second, wait)) {
                    secondEcho = Yes;
                    echo = second;
                } else {
                    secondEcho = No;
                }
            }
            EchoStore[stored++] = echo;
            EchoStoreLength = stored;
        }
        EchoStore[stored] = 0;
    }

    if (ctx->WriteDelay)
        PortSleep(100);
}

void SerialSendString(IspContext* ctx, const char* text)
{
    SerialSend(ctx, text, std::strlen(text));
}

// ---------------------------------------------------------------------------
// Reception.

void SerialRead(IspContext* ctx, void* destination, std::size_t maximum, std::size_t* received)
{
    const unsigned char* echo = EchoStore + EchoReadPosition;
    std::size_t pending = ctx->HalfDuplex ? EchoStoreLength - EchoReadPosition : 0;
    std::size_t count;
    if (pending > 0) {
        if (maximum >= pending) {
            std::memcpy(destination, echo, pending);
            count = pending;
            EchoStore[0] = 0;
            EchoStoreLength = 0;
            EchoReadPosition = 0;
        } else {
            std::memcpy(destination, echo, maximum);
            count = maximum;
            EchoReadPosition += maximum;
        }
    } else {
        count = PortRead(ctx, destination, maximum);
    }
    *received = count;
    DumpWithLength(5, "Read(Length=%ld): ", destination, count);
    if (count == 0)
        DeadlineTick(ctx);
}

// Moves up to `maximum` bytes of AnswerCarryOver to the start of buffer,
// terminated; what does not fit stays carried over for the next answer.
static std::size_t TakeCarryOver(char* buffer, std::size_t maximum)
{
    std::size_t carried = std::strlen(AnswerCarryOver);
    std::size_t taken = carried < maximum ? carried : maximum;
    std::memcpy(buffer, AnswerCarryOver, taken);
    buffer[taken] = 0;
    std::memmove(AnswerCarryOver, AnswerCarryOver + taken, carried - taken + 1);
    return taken;
}

// Puts the text after the cut in front of whatever is still carried over,
// keeping at most CarryOverSize characters.
static void StoreCarryOver(const char* text)
{
    char combined[2 * CarryOverSize + 1];
    std::size_t length = std::strlen(text);
    if (length > CarryOverSize)
        length = CarryOverSize;
    std::memcpy(combined, text, length);
    std::size_t rest = std::strlen(AnswerCarryOver);
    std::memcpy(combined + length, AnswerCarryOver, rest);
    length += rest;
    if (length > CarryOverSize)
        length = CarryOverSize;
    std::memcpy(AnswerCarryOver, combined, length);
    AnswerCarryOver[length] = 0;
}

void ReceiveAnswer(IspContext* ctx, char* buffer, std::size_t maximum, std::size_t* length,
                   int lines, uint32_t timeout)
{
    SetDeadline(ctx, timeout);
    std::size_t have = 0;
    int lineCount = 0;
    bool carriageReturn = false;
    bool stop = false;
    bool cutSet = false;
    std::size_t cut = 0;
    bool firstPass = true;

    do {
        std::size_t fresh;
        if (firstPass && AnswerCarryOver[0] != 0)
            fresh = TakeCarryOver(buffer, maximum);
        else
            SerialRead(ctx, buffer + have, maximum - have, &fresh);

        for (std::size_t i = have; i < have + fresh; ++i) {
            unsigned char byte = static_cast<unsigned char>(buffer[i]);
            if (byte == 13) {
                carriageReturn = true;
            } else if (byte >= 128) {
                carriageReturn = false;
                stop = true;
            } else if (carriageReturn) {
                carriageReturn = false;
                ++lineCount;
                if (lineCount >= lines) {
                    cutSet = true;
                    cut = i + 1;
                }
            }
        }
        have += fresh;
        firstPass = false;
    } while (have < maximum && !DeadlinePassed(ctx) && lineCount < lines && !stop && !PortLost(ctx));

    buffer[have] = 0;
    if (cutSet) {
        StoreCarryOver(buffer + cut);
        buffer[cut] = 0;
        have = cut;
    }
    *length = have;
    DumpWithLength(3, "Answer(Length=%ld): ", buffer, have);
}

int ReceiveExact(IspContext* ctx, void* buffer, std::size_t count, uint32_t timeout)
{
    SetDeadline(ctx, timeout);
    unsigned char* bytes = static_cast<unsigned char*>(buffer);
    std::size_t total = 0;
    do {
        std::size_t fresh;
        SerialRead(ctx, bytes + total, count - total, &fresh);
        total += fresh;
    } while (total < count && !DeadlinePassed(ctx) && !PortLost(ctx));
    DumpWithLength(3, "Answer(Length=%ld): ", bytes, total);
    return total == count ? 0 : 1;
}
