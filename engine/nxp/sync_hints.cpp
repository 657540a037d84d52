// Hints after a failed synchronisation, decided from the bytes received.
#include "engine/nxp/sync_hints.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "engine/hooks.h"

namespace {

// Turns what came back during failed synchronisation attempts into advice for the user.
// NoteSyncAnswer adds each attempt's raw bytes to the counts in a SyncHearing, ClassifySyncHearing
// reduces these to one SyncSymptom, and PrintSyncHint prints the lines for it. PrintSyncHint also
// stores the finding in LastHeard, where LastSyncHeard reads it until ForgetSyncHeard resets it.
// PrintConfirmationHint and PrintOscillatorHint serve the later steps of the dialogue and leave
// LastHeard alone.
const char CheckBaudAndCrystal[] =
    "Check the baud rate (the device may not reach it from its clock: try a lower one) and the "
    "crystal value, given in kHz (14746 for 14.7456 MHz).\n";
const char CheckNoise[] = "Check the line for noise (cable length, ground) and try a lower baud rate.\n";

// Holds a SyncHeard value as an int. Being atomic, it can be read from a thread other than the one
// that prints the hint.
std::atomic<int> LastHeard{HeardUnknown};

// The switch has no default, so a new symptom needs its own case here and in PrintSyncHint.
// Without one it would be stored as HeardUnknown and print nothing.
SyncHeard HeardFor(SyncSymptom symptom)
{
    switch (symptom) {
    case HeardNothing: return HeardSilence;
    case HeardOwnEcho: return HeardEcho;
    case HeardNoText: return HeardBinary;
    case HeardGarbledSync: return HeardNoisySync;
    case HeardOtherText: return HeardApplicationText;
    case HeardXoff: return HeardFlowControl;
    }
    return HeardUnknown;
}

bool IsText(unsigned char byte)
{
    return (byte >= 32 && byte <= 126) || byte == '\r' || byte == '\n' || byte == '\t';
}

}  // namespace

// Call it once per attempt, also with length 0, since each call counts as one "?" sent. Each byte
// goes into exactly one of the three counts, so they add up to Bytes. For "?", CR, LF, "Hi", CR,
// LF the result is 7 bytes, 1 question mark, 6 text bytes and "Hi" as the kept text.
void NoteSyncAnswer(SyncHearing* hearing, const char* bytes, std::size_t length)
{
    ++hearing->Attempts;
    std::size_t textLength = std::strlen(hearing->Text);
    bool textEnded = textLength > 0;  // one line of one answer is kept
    static const char sync[] = "Synchronized";
    for (std::size_t i = 0; i < length; ++i) {
        unsigned char byte = static_cast<unsigned char>(bytes[i]);
        ++hearing->Bytes;
        if (byte == '?') {
            ++hearing->QuestionMarks;
        } else if (IsText(byte)) {
            ++hearing->TextBytes;
        } else {
            ++hearing->OtherBytes;
            if (hearing->OtherKept < sizeof hearing->Other)
                hearing->Other[hearing->OtherKept++] = byte;
        }
        // A "?" before any other text is left out, as it may be the host's own byte coming back;
        // one inside the text is kept. The first byte that is not printable ends the line for
        // good.
        if (!textEnded && byte >= 32 && byte <= 126 && !(byte == '?' && textLength == 0)) {
            if (textLength + 1 < sizeof hearing->Text)
                hearing->Text[textLength++] = static_cast<char>(byte);
        } else if (textLength > 0) {
            textEnded = true;
        }
        // The length test keeps the compare inside the answer. The word must lie whole in one
        // call's bytes; one split over two calls is not found.
        if (length - i >= sizeof sync - 1 && std::memcmp(bytes + i, sync, sizeof sync - 1) == 0)
            hearing->SynchronizedSeen = true;
    }
    hearing->Text[textLength] = '\0';
}

// The order of the tests decides the result. Held output wins over everything received, and the
// boot loader's own word wins over any noise around it.
SyncSymptom ClassifySyncHearing(const SyncHearing& hearing)
{
    if (hearing.OutputHeld)
        return HeardXoff;
    if (hearing.Bytes == 0)
        return HeardNothing;
    if (hearing.SynchronizedSeen)
        return HeardGarbledSync;
    // This would also hold for zero bytes, so the test for silence has to come earlier.
    if (hearing.QuestionMarks == hearing.Bytes)
        return HeardOwnEcho;
    // A tie counts as no text: 5 text and 5 other bytes suggest a wrong baud rate, while 7 text
    // and 3 other bytes count as readable text.
    if (hearing.OtherBytes > 0 && hearing.OtherBytes >= hearing.TextBytes)
        return HeardNoText;
    if (hearing.TextBytes > 0)
        return HeardOtherText;
    return HeardNoText;
}

SyncHeard LastSyncHeard() { return static_cast<SyncHeard>(LastHeard.load()); }

void ForgetSyncHeard() { LastHeard.store(HeardUnknown); }

void PrintSyncHint(const SyncHearing& hearing)
{
    LastHeard.store(HeardFor(ClassifySyncHearing(hearing)));
    switch (ClassifySyncHearing(hearing)) {
    case HeardNothing:
        DiagPrintf(1, "Heard nothing at all from the device in %u attempts.\n",
                   static_cast<unsigned>(hearing.Attempts));
        DiagPrintf(1, "Check the port name, the cable, the device's power, and that the device was "
                      "powered on while its knob (boot pin) was held.\n");
        break;
    case HeardOwnEcho:
        DiagPrintf(1, "Heard only our own \"?\" coming straight back.\n");
        DiagPrintf(1, "Check the cable: TX and RX are bridged (a loopback or a wrong cable), or the "
                      "adapter is half-duplex (K-Line): then try -halfduplex.\n");
        break;
    case HeardNoText: {
        // Each kept byte takes four characters, so 0x80 and 0xFE give "(80)(FE)". The size of 5
        // leaves room for a terminator, which the next byte's text overwrites.
        char sample[4 * sizeof hearing.Other + 1] = {};
        for (uint32_t i = 0; i < hearing.OtherKept; ++i)
            std::snprintf(sample + 4 * i, 5, "(%02X)", hearing.Other[i]);
        DiagPrintf(1, "Heard %u bytes that are not text, such as %s.\n",
                   static_cast<unsigned>(hearing.OtherBytes), sample);
        DiagPrintf(1, "%s", CheckBaudAndCrystal);
        break;
    }
    case HeardGarbledSync:
        DiagPrintf(1, "Heard the boot loader's \"Synchronized\", but with other bytes around it.\n");
        DiagPrintf(1, "%s", CheckNoise);
        break;
    case HeardOtherText:
        DiagPrintf(1, "Heard readable text that is not the boot loader: \"%s\".\n", hearing.Text);
        DiagPrintf(1, "The device's application is running, so it is not in its boot loader: power "
                      "it on again while holding its knob (boot pin).\n");
        break;
    case HeardXoff:
        DiagPrintf(1, "Heard an XOFF (0x13) that held the port's output.\n");
        DiagPrintf(1, "The device's application is running and sends flow control, so it is not in "
                      "its boot loader: power it on again while holding its knob (boot pin).\n");
        break;
    }
}

void PrintConfirmationHint(const char* answer)
{
    // On a line that returns every byte sent, the host's own text comes
    // back beside the boot loader's echo.
    const char* first = std::strstr(answer, "Synchronized");
    // Searching from one character past the first match finds a second copy of the word.
    bool own = first && std::strstr(first + 1, "Synchronized");
    // When the host's text and the echo arrive interleaved, each letter comes twice and the whole
    // word cannot be found, so the doubled start is tested instead.
    bool doubled = std::strncmp(answer, "SSyy", 4) == 0;
    if (own || doubled) {
        DiagPrintf(1, "Heard our own \"Synchronized\" coming back beside the boot loader's echo.\n");
        DiagPrintf(1, "The adapter returns every byte sent (half-duplex, K-Line): try -halfduplex.\n");
        return;
    }
    // This must follow the echo test: "Synchronized\nSynchronized\nOK\n" also contains this text,
    // but there the adapter is the cause and not noise.
    if (std::strstr(answer, "Synchronized\nOK\n")) {
        DiagPrintf(1, "Heard the boot loader's \"Synchronized\" and \"OK\", but with other bytes around them.\n");
        DiagPrintf(1, "%s", CheckNoise);
        return;
    }
    DiagPrintf(1, "Heard \"Synchronized\" from the boot loader, but no \"OK\" after our confirmation.\n");
    DiagPrintf(1, "%s", CheckBaudAndCrystal);
}

void PrintOscillatorHint(const char* oscillator)
{
    DiagPrintf(1, "The boot loader did not accept the crystal value \"%s\".\n", oscillator);
    DiagPrintf(1, "Give the crystal frequency in kHz, digits only (12000 for a 12 MHz crystal).\n");
}
