// zozededa: the flash engine as a console program. The argument vector goes
// to the engine unchanged; the log goes to standard output as it comes.
#include <cstdio>

#include "engine/engine_main.h"
#include "engine/hooks.h"

static void ConsoleSink(const char* text, std::size_t length)
{
    std::fwrite(text, 1, length, stdout);
    std::fflush(stdout);
}

int main(int argc, char* argv[])
{
    SetDiagSink(ConsoleSink);
    // The console lets the -try count alone govern synchronisation.
    SyncAttemptLimit = 0;
    try {
        EngineMain(argc, argv);
    } catch (const IspFailure& failure) {
        DiagPrintf(0, "\nError number %d occured!\n", failure.Code);
        // Exit status: the code itself for the engine's own codes 1 to 3,
        // 100 for a boot-loader dialogue failure (its number is in the log).
        return failure.Code >= 1 && failure.Code <= 255 ? failure.Code : 100;
    }
    return 0;
}
