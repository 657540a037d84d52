#include "engine/engine_main.h"

#include "engine/command_line.h"
#include "engine/hooks.h"
#include "engine/image/image_loader.h"
#include "engine/isp_context.h"
#include "engine/nxp/boot_loader_search.h"
#include "engine/nxp/flash_reading.h"
#include "engine/nxp/isp_dialogue.h"
#include "engine/nxp/sync_hints.h"
#include "engine/serial/serial.h"
#include "engine/terminal.h"

namespace {

// Closes the port on every way out of the run, a failure code raised deep
// inside the dialogue included. SerialClose does nothing when no port is open.
struct PortGuard {
    IspContext* ctx;
    ~PortGuard() { SerialClose(ctx); }
};

// What a lost port means for the device, from how far the run had got.
int PortLossOf(IspContext* ctx)
{
    if (!SerialPortLost(ctx))
        return PortKept;
    switch (ctx->Flash) {
    case FlashUntouched: return PortLostBeforeErasing;
    case FlashErasing:
    case FlashProgramming: return PortLostWhileProgramming;
    case FlashWritten: return PortLostAfterProgramming;
    }
    return PortLostWhileProgramming;
}

}  // namespace

int EngineMain(int argc, char* argv[])
{
    Verbosity = 2;
    IspContext ctx;  // every field zero, false or none
    ctx.FileFormat = 1;
    ctx.ProgramChip = true;
    ctx.RetryCount = 100;
    ParseEngineArguments(&ctx, argc, argv);
    return RunEngine(&ctx);
}

int RunEngine(IspContext* ctx)
{
    DiagPrintf(2, "zozededa version 1.97\n");

    // -verifyonly needs the image also beside -readflash (which clears
    // ProgramChip); -detectonly needs none.
    if (ctx->ProgramChip || (ctx->VerifyOnly && ctx->ReadFlashFile && !ctx->DetectOnly))
        LoadImage(ctx);

    // A read-back file that cannot be written fails now, not after the read.
    CheckReadFlashOutput(ctx);

    ForgetSyncHeard();
    PortGuard guard{ctx};
    try {
        if (IsPortSearchName(ctx->SerialPortName)) {
            SearchBootLoader(ctx);  // leaves the port found open, its boot loader answered "?"
        } else {
            SerialOpen(ctx);
            DriveTarget(ctx, BootLoaderMode);
            PurgeSerial(ctx);
        }

        int result = RunNxpDialogue(ctx);
        if (result != 0)
            FailRun(result);
    } catch (IspFailure& failure) {
        // Whether the port went away, told before the port is closed, and
        // how far the device was changed: both from the run's one record of
        // it (ctx->Flash), so no front end can say otherwise.
        failure.Loss = PortLossOf(ctx);
        failure.Flash = ctx->Flash;
        failure.Heard = LastSyncHeard();
        SerialClose(ctx);
        throw;
    }

    // A read or a comparison leaves the device in its boot loader: its code
    // is not started.
    bool changesNothing = ctx->ReadFlashFile != nullptr || ctx->VerifyOnly;
    if (ctx->StartAddress == 0 && !changesNothing) {
        if (ctx->Terminal)
            SerialSetXonXoff(ctx, 0);  // the device's own code may start with 0x11 or 0x13
        DriveTarget(ctx, RunMode);
    }
    // -term: the new code runs; a lost port raises, the guard closes it.
    if (ctx->Terminal)
        RunTerminal(ctx);

    Verbosity = 1;
    SerialClose(ctx);
    return 0;
}
