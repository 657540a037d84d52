// What the device sent while the engine tried to reach its boot loader, and
// the one or two lines that tell the user what was heard and what to check
// when that failed. Printed at level 1, after the failure's own message.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/hooks.h"  // SyncHeard

// Everything received during the synchronisation attempts, in counts.
struct SyncHearing {
    uint32_t Attempts = 0;       // "?" sent
    uint32_t Bytes = 0;          // bytes received
    uint32_t QuestionMarks = 0;  // of those, "?"
    uint32_t TextBytes = 0;      // printable (other than "?"), blank, tab, CR, LF
    uint32_t OtherBytes = 0;     // any other control byte, and bytes of 128 and above
    bool SynchronizedSeen = false;  // "Synchronized" came, with other bytes around it
    bool OutputHeld = false;     // an XOFF from the device held the port's output
    char Text[40] = {};          // the first readable text received (one line)
    unsigned char Other[4] = {};  // the first bytes that are not text
    uint32_t OtherKept = 0;
};

enum SyncSymptom {
    HeardNothing,          // port, cable, power, boot pin
    HeardOwnEcho,          // TX and RX bridged, or a half-duplex adapter
    HeardNoText,           // baud rate, crystal value
    HeardGarbledSync,      // the boot loader, with noise around its answer
    HeardOtherText,        // the application runs: not in the boot loader
    HeardXoff,             // a stuck XOFF
};

// Adds one attempt's answer (all bytes received, before any stripping).
void NoteSyncAnswer(SyncHearing* hearing, const char* bytes, std::size_t length);

SyncSymptom ClassifySyncHearing(const SyncHearing& hearing);

// The two lines for a synchronisation that failed: what was heard, what to
// check. What they said is kept for LastSyncHeard.
void PrintSyncHint(const SyncHearing& hearing);

// What the last PrintSyncHint of this run said was heard (HeardUnknown when
// none was printed since ForgetSyncHeard, which the run sequence calls as a
// run starts): the window names it in its outcome. One run at a time uses
// it, as with the serial link's stores.
SyncHeard LastSyncHeard();
void ForgetSyncHeard();

// After "No answer on 'Synchronized'": the stripped answer decides.
void PrintConfirmationHint(const char* answer);

// After "No answer on Oscillator-Command".
void PrintOscillatorHint(const char* oscillator);
