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
// program at once, with the serial port closed, and exit status 130.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "console/console_platform.h"
#include "engine/engine_main.h"
#include "engine/failure_words.h"
#include "engine/hooks.h"
#include "engine/serial/serial.h"

static std::atomic<int> InterruptCount{0};

static void OnInterrupt(int)
{
    if (InterruptCount.fetch_add(1) == 0) {
        AbortPending = true;
        std::signal(SIGINT, OnInterrupt);  // stay installed where signal() resets it
        return;
    }
    SerialCloseFromSignal();
    std::_Exit(130);
}

int ConsoleMain(int argc, char* argv[])
{
    SetDiagSink(ConsoleWrite);
    // The console lets the -try count alone govern synchronisation.
    SyncAttemptLimit = 0;
    std::signal(SIGINT, OnInterrupt);
#ifdef SIGPIPE
    // A closed standard output (zozededa ... | head) must not end an update.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    try {
        EngineMain(argc, argv);
    } catch (const IspFailure& failure) {
        DiagPrintf(0, "\nError number %d occured!\n", failure.Code);
        ReportFailureInWords(failure);
        // Exit status: the code itself for the engine's own codes 1 to 3,
        // 100 for a boot-loader dialogue failure (its number is in the log).
        return failure.Code >= 1 && failure.Code <= 255 ? failure.Code : 100;
    }
    return 0;
}
