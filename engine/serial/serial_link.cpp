// The platform-neutral half of the serial link: deadlines on the millisecond
// clock, the DTR/RTS target control sequences, sending, raw reads,
// line-counted answer reception and the byte dumps. The XOFF release and the
// send stall live in xoff_flow_control.cpp, the half-duplex send and its echo
// store in half_duplex_echo.cpp. Everything that touches the port goes
// through serial_platform.h.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/hooks.h"
#include "engine/isp_context.h"
#include "engine/serial/serial.h"
#include "engine/serial/serial_link_parts.h"
#include "engine/serial/serial_platform.h"

// ---------------------------------------------------------------------------
// The link's process-wide stores: the half-duplex echo (half_duplex_echo.cpp)
// and the answer carry-over here.

static constexpr std::size_t CarryOverSize = 127;

// Bytes that ReceiveAnswer received after the last line it counted (any
// byte, a zero included: after the go command they are the new code's).
static char AnswerCarryOver[CarryOverSize];
static std::size_t CarryOverLength = 0;

void DropLinkStores()
{
    DropEchoStore();
    CarryOverLength = 0;
}

static std::atomic<uint32_t> ClockOffset{0};

uint32_t LinkMilliseconds(const IspContext* ctx)
{
    const PortBackend* ops = ctx ? ctx->PortOps : nullptr;
    uint32_t now = ops && ops->Milliseconds ? ops->Milliseconds() : PortMilliseconds();
    return now + ClockOffset.load(std::memory_order_relaxed);
}

void LinkSleep(const IspContext* ctx, uint32_t milliseconds)
{
    const PortBackend* ops = ctx ? ctx->PortOps : nullptr;
    if (ops && ops->Sleep)
        ops->Sleep(milliseconds);
    else
        PortSleep(milliseconds);
}

// A backend with a clock of its own pauses in whole milliseconds.
static void LinkSleepMicroseconds(const IspContext* ctx, uint32_t microseconds)
{
    const PortBackend* ops = ctx ? ctx->PortOps : nullptr;
    if (ops && ops->Sleep) {
        if (microseconds >= 1000)
            ops->Sleep(microseconds / 1000);
    } else {
        PortSleepMicroseconds(microseconds);
    }
}

void SetLinkClockOffsetForTest(uint32_t offset) { ClockOffset.store(offset); }

// ---------------------------------------------------------------------------
// Deadlines. All arithmetic is unsigned 32-bit, modulo 2^32.

// The command's own wait shrinks by the time every read waited in vain
// (DeadlineTick), on top of the time passing; the allowance for the port's
// round trip is time on the clock and does not. The receive ends when both
// have passed.
void SetDeadline(IspContext* ctx, uint32_t milliseconds)
{
    uint32_t now = LinkMilliseconds(ctx);
    ctx->SerialTimeout = now + milliseconds;
    ctx->AllowanceEnd = now + ctx->WaitAllowanceMs;
    ctx->ReceiveLongestMs = milliseconds / 2 + ctx->WaitAllowanceMs + 2;
}

uint32_t PortRoundTripLimitMs(const IspContext* ctx) { return ctx->NetworkHandle ? 2000 : 300; }

void SetRoundTrip(IspContext* ctx, uint32_t milliseconds)
{
    ctx->RoundTripMs = milliseconds;
    // Twice the round trip: a network's round trip varies.
    ctx->WaitAllowanceMs = 2 * milliseconds + 50;
    DiagPrintf(3, "Round trip: %u ms; every wait gets %u ms more\n", static_cast<unsigned>(milliseconds),
               static_cast<unsigned>(ctx->WaitAllowanceMs));
}

bool DeadlinePassed(IspContext* ctx)
{
    uint32_t now = LinkMilliseconds(ctx);
    uint32_t left = ctx->SerialTimeout - now;
    uint32_t allowed = ctx->AllowanceEnd - now;
    return static_cast<int32_t>(left) < 0 && (ctx->WaitAllowanceMs == 0 || static_cast<int32_t>(allowed) < 0);
}

void DeadlineTick(IspContext* ctx, uint32_t milliseconds)
{
    if (ctx->SerialTimeout <= milliseconds)
        ctx->SerialTimeout = 0;
    else
        ctx->SerialTimeout -= milliseconds;
}

// How long one read may sleep for the first byte: until the receive's
// deadline would pass with nothing arriving. Waiting in vain moves the
// command's own deadline earlier as fast as the clock moves on, so that
// part passes after half of what is left of it; the allowance is time on
// the clock. At least 1 ms (a receive loop reads once more after its
// deadline), and never longer than the receive armed last may last, so a
// read with a deadline long gone or never armed waits 1 ms.
static uint32_t ReadWaitMs(IspContext* ctx)
{
    uint32_t now = LinkMilliseconds(ctx);
    uint32_t left = ctx->SerialTimeout - now;
    uint32_t wait = static_cast<int32_t>(left) < 0 ? 0 : left / 2 + 1;
    uint32_t allowed = ctx->AllowanceEnd - now;
    if (ctx->WaitAllowanceMs != 0 && static_cast<int32_t>(allowed) >= 0 && allowed + 1 > wait)
        wait = allowed + 1;
    if (wait > ctx->ReceiveLongestMs)
        wait = ctx->ReceiveLongestMs;
    return wait > 0 ? wait : 1;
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
        LinkSleep(ctx, 100);
        PurgeSerial(ctx);
        LinkSleep(ctx, 100);
        SetControlLines(ctx, 0, 1);  // reset released, boot-loader enable held
        LinkSleep(ctx, 500);
        if (!ctx->BootHold)
            SetControlLines(ctx, 0, 0);
    } else if (mode == RunMode) {
        SetControlLines(ctx, 1, 0);  // reset asserted, boot-loader enable released
        LinkSleep(ctx, 100);
        PurgeSerial(ctx);
        LinkSleep(ctx, 100);
        SetControlLines(ctx, 0, 0);
        LinkSleep(ctx, 100);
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
    // Printed in pieces of a few hundred characters, not one print per byte.
    static const char hex[] = "0123456789ABCDEF";
    char piece[260];
    std::size_t used = 0;
    piece[used++] = '\'';
    for (std::size_t i = 0; i < length; ++i) {
        if (used + 4 + 3 > sizeof piece) {
            piece[used] = 0;
            DiagPrintf(level, "%s", piece);
            used = 0;
        }
        if (bytes[i] >= 32 && bytes[i] <= 126) {
            piece[used++] = static_cast<char>(bytes[i]);
        } else {
            piece[used++] = '(';
            piece[used++] = hex[bytes[i] >> 4];
            piece[used++] = hex[bytes[i] & 15];
            piece[used++] = ')';
        }
    }
    piece[used++] = '\'';
    piece[used++] = '\n';
    piece[used] = 0;
    DiagPrintf(level, "%s", piece);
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

bool SerialPortLost(IspContext* ctx) { return ctx->PortOps != nullptr && PortLost(ctx); }

void ReportPortLost(IspContext* ctx, const char* detail)
{
    DiagPrintf(1, "\nThe serial port %s went away (%s).\n", ctx->SerialPortName ? ctx->SerialPortName : "",
               detail);
}

void SerialSend(IspContext* ctx, const void* data, std::size_t length)
{
    DumpBytes(4, data, length, "Sending ");
    const unsigned char* bytes = static_cast<const unsigned char*>(data);

    if (!ctx->HalfDuplex) {
        WriteOrFail(ctx, bytes, length);
    } else {
        HalfDuplexSend(ctx, bytes, length);
    }

    if (ctx->WriteDelay)
        LinkSleep(ctx, 100);
}

void SerialSendString(IspContext* ctx, const char* text)
{
    SerialSend(ctx, text, std::strlen(text));
}

void SerialSendStrings(IspContext* ctx, const char* const* texts, int count)
{
    if (ctx->HalfDuplex || ctx->WriteDelay) {
        for (int i = 0; i < count; ++i)
            SerialSendString(ctx, texts[i]);
        return;
    }
    unsigned char joined[4096];
    std::size_t used = 0;
    for (int i = 0; i < count; ++i) {
        std::size_t length = std::strlen(texts[i]);
        DumpBytes(4, texts[i], length, "Sending ");
        if (used > 0 && used + length > sizeof joined) {
            WriteOrFail(ctx, joined, used);
            used = 0;
        }
        if (length > sizeof joined) {
            WriteOrFail(ctx, reinterpret_cast<const unsigned char*>(texts[i]), length);
            continue;
        }
        std::memcpy(joined + used, texts[i], length);
        used += length;
    }
    if (used > 0)
        WriteOrFail(ctx, joined, used);
}

// ---------------------------------------------------------------------------
// Reception.

// One read that sleeps in the system until the first byte comes or the
// receive's deadline would pass (ReadWaitMs). The time it slept moves the
// command's deadline as the empty polls of a millisecond each that it
// stands for would: an empty read by the time it waited (at least 1 ms;
// a signal may have ended it early), a read that got bytes after a wait by
// that wait but its last millisecond.
void SerialRead(IspContext* ctx, void* destination, std::size_t maximum, std::size_t* received)
{
    std::size_t count;
    if (!ctx->HalfDuplex || !TakeEcho(destination, maximum, &count)) {
        uint32_t wait = ReadWaitMs(ctx);
        uint32_t before = LinkMilliseconds(ctx);
        count = PortRead(ctx, destination, maximum, wait);
        uint32_t waited = LinkMilliseconds(ctx) - before;
        if (count == 0)
            DeadlineTick(ctx, waited < 1 ? 1 : waited < wait ? waited : wait);
        else if (waited > 1)
            DeadlineTick(ctx, (waited < wait ? waited : wait) - 1);
    }
    *received = count;
    DumpWithLength(5, "Read(Length=%ld): ", destination, count);
}

// Moves up to `maximum` bytes of AnswerCarryOver to the start of buffer;
// what does not fit stays carried over for the next answer.
std::size_t TakeAnswerCarryOver(char* buffer, std::size_t maximum)
{
    std::size_t taken = CarryOverLength < maximum ? CarryOverLength : maximum;
    std::memcpy(buffer, AnswerCarryOver, taken);
    CarryOverLength -= taken;
    std::memmove(AnswerCarryOver, AnswerCarryOver + taken, CarryOverLength);
    return taken;
}

// Puts the `length` bytes after the cut in front of whatever is still
// carried over, keeping at most CarryOverSize bytes.
static void StoreCarryOver(const char* bytes, std::size_t length)
{
    char combined[2 * CarryOverSize];
    if (length > CarryOverSize)
        length = CarryOverSize;
    std::memcpy(combined, bytes, length);
    std::memcpy(combined + length, AnswerCarryOver, CarryOverLength);
    length += CarryOverLength;
    if (length > CarryOverSize)
        length = CarryOverSize;
    std::memcpy(AnswerCarryOver, combined, length);
    CarryOverLength = length;
}

// The rate on the line, or 0 where the port's rate is not the one on the
// line: a raw TCP port's line is set at its server.
static uint64_t LineRate(const IspContext* ctx)
{
    long rate = ctx->BaudRate ? std::atol(ctx->BaudRate) : 0;
    const char* name = ctx->SerialPortName;
    if (rate <= 0 || (IsNetworkPortName(name) && !IsTelnetPortName(name)))
        return 0;
    return static_cast<uint64_t>(rate);
}

// The longest pause while sent bytes are on the line (SleepWhileOnLine): at
// 115200 baud a block of data lines is on the line for about 110 ms; at low
// rates the reads after the pause wait in the system for the rest.
static const uint32_t BlockPaceLimitMs = 250;

void SleepWhileOnLine(IspContext* ctx, std::size_t count)
{
    // A half-duplex send waits for each byte's echo, and a delayed one
    // pauses after every send: the bytes are on the line by then.
    uint64_t rate = LineRate(ctx);
    if (rate == 0 || ctx->HalfDuplex || ctx->WriteDelay)
        return;
    uint64_t us = static_cast<uint64_t>(count) * 10 * 1000000 / rate;
    LinkSleepMicroseconds(ctx, static_cast<uint32_t>(us < BlockPaceLimitMs * 1000ull ? us : BlockPaceLimitMs * 1000ull));
}

void ReceiveEchoLines(IspContext* ctx, char* buffer, std::size_t count, int lines, std::size_t* length,
                      uint32_t timeout)
{
    uint64_t rate = LineRate(ctx);
    uint64_t lineMs = rate ? static_cast<uint64_t>(count) * 10 * 1000 / rate : 0;
    uint64_t wait = static_cast<uint64_t>(timeout) + lineMs;
    // Not paced again: the caller paused for the bytes' line time already,
    // and what is still missing then is late, not still on the line (a
    // network port's bytes come in bursts, and catch up faster than the
    // line).
    ReceiveAnswer(ctx, buffer, count, length, lines, wait < 0x7FFFFFFFu ? static_cast<uint32_t>(wait) : 0x7FFFFFFFu);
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
        if (firstPass && CarryOverLength > 0)
            fresh = TakeAnswerCarryOver(buffer, maximum);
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
        StoreCarryOver(buffer + cut, have - cut);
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
