// The terminal after the update (-term). After a confirmed go command (or,
// with -detectonly -control, the reset into run mode) the port stays open at
// the same baud rate with XON/XOFF off, so that the new code's bytes 0x11 and
// 0x13 pass both ways. What the device sent right after the go command's
// answer, which the answer's reception may already hold (in the answer's own
// buffer or in the link's carry-over), is shown first; the half-duplex echo
// store holds only our own sent bytes and is dropped.
//
// The loop: one port read (it sleeps until the device sends, for at most
// KeysLookMilliseconds while keys are read, else NoKeysLookMilliseconds),
// then the keys typed. Ctrl-] or Ctrl-C typed ends it, and so does a lone
// ESC: one that no other byte follows within LoneEscapeMilliseconds. An ESC
// with bytes behind it (an arrow key, Home, an F-key, Alt with a key, the
// terminal's answer to a device asking for the cursor position) is an
// escape sequence and goes to the device unchanged. A port that goes away
// ends it with TerminalPortLostCode; the end of standard input only stops
// the reading of keys.
#include "engine/terminal.h"

#include <cstdio>
#include <cstdint>
#include <cstring>

#include "engine/hooks.h"
#include "engine/isp_context.h"
#include "engine/serial/serial.h"
#include "engine/serial/serial_platform.h"

namespace {

const TerminalIo* Io = nullptr;

const unsigned char EscapeKey = 0x1B;
const unsigned char CtrlCKey = 0x03;
const unsigned char CtrlBracketKey = 0x1D;  // Ctrl-], the usual exit key of serial terminals

// A terminal sends an escape sequence in one piece, so its bytes arrive
// together; a person cannot type a second key this fast after ESC.
const uint32_t LoneEscapeMilliseconds = 200;

// The longest a port read waits before the keys are looked at again: a
// typed key goes out within this time. Without keys to read (standard
// input ended) only a Ctrl-C signal is looked for, and that ends the read's
// wait itself.
const uint32_t KeysLookMilliseconds = 10;
const uint32_t NoKeysLookMilliseconds = 100;

// The new code's bytes that arrived together with the go command's answer.
char LeadIn[128];
std::size_t LeadInLength = 0;

void Show(const char* bytes, std::size_t length)
{
    if (length > 0 && Io && Io->Show)
        Io->Show(bytes, length);
}

// Restores the keyboard on every way out of the loop, a lost port included.
struct KeyboardGuard {
    ~KeyboardGuard()
    {
        if (Io && Io->End)
            Io->End();
    }
};

// Sends typed bytes to the device. A port that does not take them (gone, or
// a write that stalls) loses them; the loop notices a lost port itself.
void SendKeys(IspContext* ctx, const unsigned char* keys, std::size_t count)
{
    if (count > 0)
        PortWrite(ctx, keys, count);
}

}  // namespace

void SetTerminalIo(const TerminalIo* io) { Io = io; }

const char* TerminalRefusal(const IspContext* ctx)
{
    if (ctx->DoNotStart)
        return "-term cannot be used with -donotstart: the new code is not started, so there is no "
               "terminal after it.\n";
    if (ctx->ReadFlashFile || ctx->VerifyOnly)
        return "-term cannot be used with -readflash or -verifyonly: they leave the device in its boot "
               "loader.\n";
    if (ctx->DetectOnly && !ctx->ControlLines)
        return "-term with -detectonly needs -control, which resets the device into its own code "
               "afterwards.\n";
    return nullptr;
}

void KeepNewCodeOutput(const IspContext* ctx, const char* answer, std::size_t length, int lines)
{
    LeadInLength = 0;
    if (!ctx->Terminal)
        return;
    // The same line count as the answer's reception: a line ends at the
    // first byte below 128, other than a carriage return, after a carriage
    // return.
    int counted = 0;
    bool carriageReturn = false;
    std::size_t at = 0;
    for (; at < length && counted < lines; ++at) {
        unsigned char byte = static_cast<unsigned char>(answer[at]);
        if (byte == 13) {
            carriageReturn = true;
        } else if (byte >= 128) {
            carriageReturn = false;
        } else if (carriageReturn) {
            carriageReturn = false;
            ++counted;
        }
    }
    std::size_t rest = length - at;
    if (rest > sizeof LeadIn)
        rest = sizeof LeadIn;
    std::memcpy(LeadIn, answer + at, rest);
    LeadInLength = rest;
}

void RunTerminal(IspContext* ctx)
{
    // The new code's bytes, not the boot loader's flow control (switched off
    // already before the go command; this covers a terminal run otherwise).
    SerialSetXonXoff(ctx, 0);

    char carried[256];
    std::size_t carriedLength = TakeAnswerCarryOver(carried, sizeof carried);
    DropLinkStores();

    // In pieces: a port name has no length limit.
    static const char before[] = "Terminal on ";
    static const char keysLine[] = " baud: type Ctrl-] or ESC (alone) or Ctrl-C to end it.\n";
    const char* name = ctx->SerialPortName ? ctx->SerialPortName : "";
    const char* baud = ctx->BaudRate ? ctx->BaudRate : "";
    Show(before, sizeof before - 1);
    Show(name, std::strlen(name));
    Show(" at ", 4);
    Show(baud, std::strlen(baud));
    Show(keysLine, sizeof keysLine - 1);

    KeyboardGuard guard;
    if (Io && Io->Begin)
        Io->Begin();

    // -detectonly sends no go command: a lead-in would be an earlier run's.
    if (!ctx->DetectOnly)
        Show(LeadIn, LeadInLength);
    LeadInLength = 0;
    Show(carried, carriedLength);

    bool keysEnded = !Io || !Io->ReadKeys;
    bool escapePending = false;  // an ESC ended the last keys read
    uint32_t escapeSince = 0;
    char received[512];
    unsigned char keys[256];
    for (;;) {
        std::size_t count = PortRead(ctx, received, sizeof received,
                                     keysEnded ? NoKeysLookMilliseconds : KeysLookMilliseconds);
        Show(received, count);
        if (PortLost(ctx))
            FailRun(TerminalPortLostCode);  // the port's notice says what showed the loss
        if (AbortPending.exchange(false))
            return;  // Ctrl-C as a signal (standard input not a terminal)
        int typed = keysEnded ? -1 : Io->ReadKeys(keys, static_cast<int>(sizeof keys));
        if (typed < 0)
            keysEnded = true;  // the device's output keeps coming
        if (typed <= 0) {
            if (escapePending && LinkMilliseconds(ctx) - escapeSince >= LoneEscapeMilliseconds)
                return;  // a lone ESC
            continue;
        }
        if (escapePending) {
            SendKeys(ctx, &EscapeKey, 1);  // the start of a sequence
            escapePending = false;
        }
        std::size_t length = static_cast<std::size_t>(typed);
        for (std::size_t i = 0; i < length; ++i) {
            if (keys[i] == CtrlBracketKey || keys[i] == CtrlCKey) {
                SendKeys(ctx, keys, i);
                return;
            }
        }
        if (keys[length - 1] == EscapeKey) {
            --length;  // sent with what follows it, or ends the terminal alone
            escapePending = true;
            escapeSince = LinkMilliseconds(ctx);
        }
        SendKeys(ctx, keys, length);
    }
}
