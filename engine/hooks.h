// The engine's only ways back into its front end: the leveled log, the
// failure signal, the synchronisation poll, the progress hook and the hold
// before erasing, plus the process-wide flags they share with the front end.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Diagnostic threshold: a message is shown when its level <= Verbosity.
// 0 front-end messages, 1 errors, 2 progress, 3 detail, 4+ traces.
extern std::atomic<int> Verbosity;

// Raised by the update worker for the length of a run.
extern std::atomic<bool> UpdateRunning;

// Raised by the front end (Escape, Ctrl-C) while a run is in progress;
// consumed by the next ContinueSync call.
extern std::atomic<bool> AbortPending;

// Highest number of synchronisation attempts ContinueSync allows in one run.
// The window keeps the default of 16; 0 means no cap of its own, so the
// run's RetryCount alone decides (the console program's choice).
extern std::atomic<int> SyncAttemptLimit;

// Raised by the window, which updates a device's firmware and nothing else:
// an image that would go into the part's RAM (the console program's RAM
// download) ends the run after identification, before anything is erased,
// with RamImageRefusedCode.
extern std::atomic<bool> FlashImagesOnly;

// How far a run has changed the device's flash, for what a failure means to
// the device: sector 0 is erased first and written last, so from the first
// erase until programming is complete the device stays in its boot loader.
// Flash programming keeps it in the run record; a failure carries it out of
// the engine (IspFailure::Flash), and a lost port's words come from it too.
enum FlashProgress {
    FlashUntouched = 0,  // no erase command sent: the device is unchanged
    FlashErasing,        // an erase was sent; nothing copied into flash yet
    FlashProgramming,    // part of the image copied into flash; sector 0 not complete
    FlashWritten,        // every sector written into flash, sector 0 last
};

// Whether the serial port went away during a failed run (adapter unplugged,
// device without power), and if so how far the run had changed the device.
enum PortLoss {
    PortKept = 0,              // the port stayed: an ordinary failure
    PortLostBeforeErasing,     // nothing was erased: the device is unchanged
    PortLostWhileProgramming,  // erasing had begun; sector 0 is not written yet
    PortLostAfterProgramming,  // every sector was written, sector 0 last
};

// A second reason line for a failure whose likely cause its code alone does
// not tell (engine/failure_words.cpp has the words).
enum FailureHint {
    NoHint = 0,
    HintNotIntelHex,  // the firmware failed as Intel HEX and does not start with ':'
};

// What the device sent during a synchronisation that failed, for a front
// end that names it in a few words (the sync hint lines say it in full).
enum SyncHeard {
    HeardUnknown = 0,       // no synchronisation failed in this run
    HeardSilence,           // nothing at all
    HeardEcho,              // only our own "?" coming back
    HeardBinary,            // bytes that are not text: baud rate or crystal
    HeardNoisySync,         // the boot loader's answer, with other bytes around it
    HeardApplicationText,   // readable text that is not the boot loader
    HeardFlowControl,       // an XOFF from a running application
};

// The one exception type that carries a failure code out of the engine.
// Loss, Flash and Heard are filled in by the run sequence as the failure
// leaves the engine; Hint by the step that failed, when it has one.
struct IspFailure {
    int Code;
    int Loss = PortKept;
    int Hint = NoHint;
    int Flash = FlashUntouched;  // how far the device was changed (FlashProgress)
    int Heard = HeardUnknown;    // a failed synchronisation: what was heard (SyncHeard)
};

// Ends the run: throws IspFailure{code}. Does no cleanup itself.
[[noreturn]] void FailRun(int code);

// Leveled printf into the log. Filtering happens before formatting; the text
// is formatted into a 2000-byte buffer and cut safely when longer.
void DiagPrintf(int level, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Where the log text goes. Each front end installs its own sink: the window
// inserts into its text display under the toolkit lock, the console program
// writes to standard output, tests collect the text. Without a sink the text
// goes to standard output. The sink receives exactly the formatted text.
typedef void (*DiagSink)(const char* text, std::size_t length);
void SetDiagSink(DiagSink sink);

// Polled before every synchronisation attempt (0, 1, 2, ...) and once with -1
// after success. Non-zero: go on; zero: stop.
int ContinueSync(int attempt);

// Called before every data line sent to the boot loader. Does nothing.
void WriteProgress(int byteCount);

// Where a run stands, for a front end that shows it at a glance (the window's
// title). The engine reports each stage as it enters it; Programming comes
// once per sector, with the sector's place in the writing order (1 first) and
// the number of sectors the run writes. Without a sink nothing happens.
enum RunStage {
    StageSynchronising = 1,
    StageIdentifying,
    StageErasing,
    StageProgramming,
    StageStarting,
};
typedef void (*ProgressSink)(RunStage stage, int step, int steps);
void SetProgressSink(ProgressSink sink);
void ReportStage(RunStage stage, int step = 0, int steps = 0);

// A device's own bytes that a front end hands to a run while it holds before
// erasing (the console program's line mode: the device's serial number):
// Count bytes, in the order they lie in flash, from flash address Address.
// Count 0: none.
const uint32_t SerialNumberMaxBytes = 32;
struct SerialNumberBytes {
    uint32_t Address = 0;
    uint32_t Count = 0;
    uint8_t Bytes[SerialNumberMaxBytes] = {};
};

// Called once per run that erases, right after the erasing stage is
// reported and before the sectors are planned or anything is erased. The
// front end may wait there, end the run (FailRun), or fill *serial, which the
// run then writes into its image (engine/nxp/serial_number_image.cpp).
// Without a sink nothing happens.
typedef void (*HoldSink)(SerialNumberBytes* serial);
void SetHoldSink(HoldSink sink);
void HoldBeforeErasing(SerialNumberBytes* serial);
