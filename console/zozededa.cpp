// zozededa: the flash engine as a console program. The argument vector goes
// to the engine unchanged; the log goes to standard output as it comes.
// Arguments and log are UTF-8 text; the program's entry and the writing to
// standard output are platform code (console_posix.cpp, console_win32.cpp:
// on Windows the arguments arrive as UTF-16 and are converted, so that a
// file name outside the legacy code page opens).
//
// A closed standard output never stops a run: SIGPIPE is ignored and the
// log is dropped from then on.
//
// Ctrl-C works like Escape in the window: the first one asks the run to stop
// at its next synchronisation attempt (code 4106); a second one ends the
// program at once, with exit status 130. SIGTERM, SIGHUP and SIGQUIT end it
// at once as well, with 128 + the signal's number. Every way out at once
// goes through LeaveNow, which puts the keyboard back as it was (-term) and
// closes the serial port.
//
// With -term the program becomes a terminal once the new code runs:
// Ctrl-], Ctrl-C or a lone ESC typed ends it with status 0 (standard input
// is in raw mode, so Ctrl-C is a key there; as a signal it ends the terminal
// the same way). Escape sequences (arrow keys) go to the device.
//
// Standard input, output and error that the program was started without
// are opened on the null device first, so that no port or file ever
// becomes one of them.
//
// With -readflash=- the flash goes to standard output, so the log goes to
// standard error instead.
//
// Run by roz4400-gang (environment ROZ_GANG set), it also reports the run's
// stages on standard error, one line each: "@stage N STEP STEPS" (N as the
// engine's RunStage: 1 synchronising, 2 identifying, 3 erasing,
// 4 programming sector STEP of STEPS, 5 starting). With ROZ_GANG=hold it
// then waits before erasing: "@hold" on standard error, and a line on
// standard input: "go" lets it erase; "go serial=0xADDRESS:HEXBYTES" lets
// it erase with the device's serial number written into the image at
// ADDRESS (engine/nxp/serial_number_image.cpp); anything else (or the end
// of the input) stops the run there with code 4106, nothing erased, and a
// go line of any other form says so.
// A first Ctrl-C then stops only a run that is still synchronising.
//
// ESC typed on the console or terminal while synchronising works like the
// first Ctrl-C (sync_keys_*.cpp); a standard input that is a pipe is left
// alone.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console/console_output.h"
#include "console/console_platform.h"
#include "engine/engine_main.h"
#include "engine/failure_words.h"
#include "engine/hooks.h"
#include "engine/nxp/serial_number_image.h"
#include "engine/serial/serial.h"
#include "engine/terminal.h"

// The terminal after the update (-term): the keyboard is platform code
// (terminal_keys_*.cpp), the device's bytes go to standard output unchanged
// (TerminalShow, console_*.cpp).
static const TerminalIo ConsoleTerminal = {TerminalKeysBegin, TerminalKeysRead, TerminalShow, TerminalKeysEnd};

static std::atomic<int> InterruptCount{0};
// Run by roz4400-gang: the last stage reported. A run past synchronisation
// finishes when the gang's Ctrl-C comes; only a second one ends it.
static std::atomic<bool> GangMode{false};
static std::atomic<int> StageReached{0};

// Ends the program from a signal handler: the keyboard restored, the port
// closed. Async-signal-safe.
[[noreturn]] static void LeaveNow(int status)
{
    TerminalKeysEnd();
    SerialCloseFromSignal();
    SyncKeysEndFromSignal();
    ConsoleQuickEditRestore();
    std::_Exit(status);
}

static void GangStage(RunStage stage, int step, int steps);

static void OnInterrupt(int)
{
    if (InterruptCount.fetch_add(1) == 0) {
        if (!GangMode.load() || StageReached.load() <= StageSynchronising)
            AbortPending = true;
        std::signal(SIGINT, OnInterrupt);  // stay installed where signal() resets it
        return;
    }
    LeaveNow(130);
}

static void OnTermination(int signal) { LeaveNow(128 + signal); }

static void LogToStandardError(const char* text, std::size_t length) { ConsoleWriteTo(stderr, text, length); }

// The gang's Stop, on Windows through its stop event: as a first Ctrl-C,
// without counting toward the second (the console's own Ctrl-C may come as
// well).
static void OnGangStop()
{
    if (StageReached.load() <= StageSynchronising)
        AbortPending = true;
}

// Every stage: ESC on the console is watched while synchronising; run by
// the gang, the stage also goes to it.
static void StageReport(RunStage stage, int step, int steps)
{
    if (stage == StageSynchronising)
        SyncKeysBegin();
    else
        SyncKeysEnd();
    if (GangMode.load())
        GangStage(stage, step, steps);
}

static void GangStage(RunStage stage, int step, int steps)
{
    StageReached.store(static_cast<int>(stage));
    std::fprintf(stderr, "@stage %d %d %d\n", static_cast<int>(stage), step, steps);
    std::fflush(stderr);
}

// ROZ_GANG=hold: the run waits before erasing for roz4400-gang's word.
static void GangHold(SerialNumberBytes* serial)
{
    std::fprintf(stderr, "@hold\n");
    std::fflush(stderr);
    // The longest go line: "go serial=0x" 8 digits ":" 64 digits, CR LF.
    char answer[128] = {};
    if (!std::fgets(answer, sizeof answer, stdin) || std::strncmp(answer, "go", 2) != 0) {
        DiagPrintf(1, "Stopped before erasing, as roz4400-gang asked.\n");
        FailRun(SyncAbortedCode);
    }
    std::size_t length = std::strlen(answer);
    bool whole = length > 0 && answer[length - 1] == '\n';
    while (length > 0 && (answer[length - 1] == '\n' || answer[length - 1] == '\r' || answer[length - 1] == ' '))
        answer[--length] = '\0';
    if (std::strcmp(answer, "go") == 0)
        return;
    const char prefix[] = "go serial=";
    bool complete = whole || std::feof(stdin);
    if (complete && std::strncmp(answer, prefix, sizeof prefix - 1) == 0 &&
        ParseSerialNumberBytes(answer + sizeof prefix - 1, serial))
        return;
    DiagPrintf(1, "Stopped before erasing: roz4400-gang's answer \"%.100s%s\" is neither \"go\" nor "
                  "\"go serial=0xADDRESS:HEXBYTES\".\n",
               answer, complete ? "" : "...");
    FailRun(SyncAbortedCode);
}

int ConsoleMain(int argc, char* argv[])
{
    SetDiagSink(ConsoleWrite);
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-readflash=-") == 0)
            SetDiagSink(LogToStandardError);  // standard output carries the flash
    SetTerminalIo(&ConsoleTerminal);
    // The console lets the -try count alone govern synchronisation.
    SyncAttemptLimit = 0;
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnTermination);
#ifdef SIGHUP
    std::signal(SIGHUP, OnTermination);  // the terminal or ssh session closed
    std::signal(SIGQUIT, OnTermination);
#endif
    if (const char* gang = std::getenv("ROZ_GANG")) {
        GangMode.store(true);
        WatchGangStop(OnGangStop);
        if (std::strcmp(gang, "hold") == 0)
            SetHoldSink(GangHold);
    }
    SetProgressSink(StageReport);
#ifdef SIGPIPE
    // A closed standard output (zozededa ... | head) must not end an update.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    try {
        EngineMain(argc, argv);
        SyncKeysEnd();
    } catch (const IspFailure& failure) {
        SyncKeysEnd();
        DiagPrintf(0, "\nError number %d occured!\n", failure.Code);
        ReportFailureInWords(failure);
        // Exit status: the code itself for the engine's own codes 1 to 3,
        // 100 for a boot-loader dialogue failure (its number is in the log).
        return failure.Code >= 1 && failure.Code <= 255 ? failure.Code : 100;
    }
    return 0;
}
