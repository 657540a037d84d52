// The half-duplex send (single-wire lines such as a K-Line): every byte goes
// out alone and the host waits for its echo before the next one; what came
// back is kept in the echo store, which SerialRead (serial_link.cpp) delivers
// before it reads the port again.
#include <cstdint>
#include <cstring>

#include "engine/isp_context.h"
#include "engine/serial/serial_link_parts.h"
#include "engine/serial/serial_platform.h"

static constexpr std::size_t EchoStoreSize = 256;

// Bytes read back during the last half-duplex send, an end mark, their
// count, and the position up to which SerialRead has delivered them. The
// count, not the end mark, says where they end: the echo of a raw data
// block holds zero bytes like any other. Process-wide; every purge empties
// it through DropLinkStores.
static unsigned char EchoStore[EchoStoreSize + 1];
static std::size_t EchoStoreLength;
static std::size_t EchoReadPosition;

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

void DropEchoStore()
{
    EchoStore[0] = 0;
    EchoStoreLength = 0;
    EchoReadPosition = 0;
}

bool TakeEcho(void* destination, std::size_t maximum, std::size_t* taken)
{
    std::size_t pending = EchoStoreLength - EchoReadPosition;
    if (pending == 0)
        return false;
    const unsigned char* echo = EchoStore + EchoReadPosition;
    if (maximum >= pending) {
        std::memcpy(destination, echo, pending);
        *taken = pending;
        DropEchoStore();
    } else {
        std::memcpy(destination, echo, maximum);
        *taken = maximum;
        EchoReadPosition += maximum;
    }
    return true;
}

// Reads one echo byte within `wait` milliseconds, sleeping in PortRead for
// the rest of that time; on a lost port it gives up at once.
static bool ReadEchoByte(IspContext* ctx, unsigned char* byte, uint32_t wait)
{
    uint32_t start = LinkMilliseconds(ctx);
    for (;;) {
        uint32_t spent = LinkMilliseconds(ctx) - start;
        if (PortRead(ctx, byte, 1, spent < wait ? wait - spent : 0) == 1)
            return true;
        if (LinkMilliseconds(ctx) - start >= wait || PortLost(ctx))
            return false;
    }
}

void HalfDuplexSend(IspContext* ctx, const unsigned char* bytes, std::size_t length)
{
    DropEchoStore();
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
