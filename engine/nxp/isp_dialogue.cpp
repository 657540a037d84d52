// The NXP LPC serial ISP dialogue: synchronisation, crystal, unlock,
// identification, checksum patch, erase and programming, completion and the
// start of the new code.
#include "engine/nxp/isp_dialogue.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "engine/hooks.h"
#include "engine/isp_context.h"
#include "engine/nxp/flash_programming.h"
#include "engine/nxp/flash_reading.h"
#include "engine/nxp/isp_command.h"
#include "engine/nxp/isp_status.h"
#include "engine/nxp/lpc_families.h"
#include "engine/nxp/lpc_parts.h"
#include "engine/nxp/sync_hints.h"
#include "engine/nxp/unknown_part.h"
#include "engine/nxp/vector_checksum.h"
#include "engine/serial/serial.h"
#include "engine/terminal.h"

namespace {

int64_t WallClockSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// 0 once "Synchronized" came back, else the failure code.
int Synchronize(IspContext* ctx, char* answer, int64_t* downloadStartTime)
{
    ReportStage(StageSynchronising);
    DiagPrintf(2, "Synchronizing (ESC to abort)");
    bool synchronized = false;
    SyncHearing hearing;
    if (ctx->NoSync) {
        synchronized = true;
        *downloadStartTime = WallClockSeconds();
    } else {
        for (int attempt = 0; !synchronized; ++attempt) {
            if (attempt >= ctx->RetryCount)
                break;
            bool userAbort = AbortPending.load();
            if (ContinueSync(attempt) == 0) {
                // Stopped by the attempt limit rather than by the user: say
                // what was heard, on a line of its own after the dots.
                if (!userAbort && attempt > 0) {
                    if (SerialRestartOutput(ctx))
                        hearing.OutputHeld = true;
                    DiagPrintf(1, "\n");
                    PrintSyncHint(hearing);
                }
                return SyncAbortedCode;
            }
            // An XOFF from the device must not hold the "?" back.
            if (SerialRestartOutput(ctx))
                hearing.OutputHeld = true;
            DiagPrintf(2, ".");
            SerialSendString(ctx, "?");

            std::memset(answer, 0, IspAnswerSize);
            std::size_t length = 0;
            ReceiveAnswer(ctx, answer, IspAnswerSize - 1, &length, 1, 100);
            if (SerialPortLost(ctx))
                break;  // no further attempt can reach the device
            NoteSyncAnswer(&hearing, answer, length);
            std::size_t skip = 0;
            while (skip < length && (answer[skip] == '?' || answer[skip] == '\0'))
                ++skip;
            char* rest = answer + skip;
            char label[48];
            std::snprintf(label, sizeof label, "StrippedAnswer(Length=%d): ", static_cast<int>(length - skip));
            DumpBytes(3, rest, length - skip, label);
            *downloadStartTime = WallClockSeconds();

            StripAnswer(rest, rest);
            if (std::strcmp(rest, "Synchronized\n") == 0)
                synchronized = true;
            else
                DriveTarget(ctx, BootLoaderMode);
        }
    }
    if (!synchronized) {
        DiagPrintf(1, " no answer on '?'\n");
        // What was heard says nothing about a port that went away.
        if (hearing.Attempts > 0 && !SerialPortLost(ctx)) {
            if (SerialRestartOutput(ctx))
                hearing.OutputHeld = true;
            PrintSyncHint(hearing);
        }
        return 0x1001;
    }
    ContinueSync(-1);  // drops an abort request that came too late
    ReportStage(StageIdentifying);
    DiagPrintf(2, " OK\n");
    return 0;
}

int ConfirmAndUnlock(IspContext* ctx, char* answer)
{
    Exchange(ctx, "Synchronized\r\n", answer, 2, 1000);
    if (std::strcmp(answer, "Synchronized\nOK\n") != 0) {
        DiagPrintf(1, "No answer on 'Synchronized'\n");
        if (!SerialPortLost(ctx))
            PrintConfirmationHint(answer);
        return 0x1002;
    }
    DiagPrintf(3, "Synchronized 1\n");

    DiagPrintf(3, "Setting oscillator\n");
    char command[32];
    char expected[32];
    std::snprintf(command, sizeof command, "%s\r\n", ctx->Oscillator);
    std::snprintf(expected, sizeof expected, "%s\nOK\n", ctx->Oscillator);
    Exchange(ctx, command, answer, 2, 1000);
    if (std::strcmp(answer, expected) != 0) {
        DiagPrintf(1, "No answer on Oscillator-Command\n");
        if (!SerialPortLost(ctx))
            PrintOscillatorHint(ctx->Oscillator);
        return 0x1003;
    }

    DiagPrintf(3, "Unlock\n");
    return SendCommandOrFail(ctx, answer, "U 07673\r\n", "Unlock-Command:\n", 0x1100);
}

int ReadBootCodeVersion(IspContext* ctx, char* answer)
{
    DiagPrintf(2, "Read bootcode version: ");
    Exchange(ctx, "K\r\n", answer, 4, 5000);
    if (std::strncmp(answer, "K\n", 2) != 0) {
        DiagPrintf(1, "no answer on Read Boot Code Version\n");
        return 0x1004;
    }
    if (std::strncmp(answer + 2, "0\n", 2) == 0)
        DiagPrintf(2, "%s", answer + 4);
    else
        DiagPrintf(2, "unknown\n");
    return 0;
}

// The configuration words as the part-ID command answered them (the second
// word 0 when none was read), for the words on a part the table lacks.
struct PartIdentity {
    uint32_t PartId = 0;
    uint32_t SecondWord = 0;
};

int ReadPartId(IspContext* ctx, char* answer, PartIdentity* identity)
{
    DiagPrintf(2, "Read part ID: ");
    Exchange(ctx, "J\r\n", answer, 3, 5000);
    // A port that went away cut the answer short: whatever came of it is
    // no part ID (it would read as an unknown part).
    if (std::strncmp(answer, "J\n", 2) != 0 || SerialPortLost(ctx)) {
        DiagPrintf(1, "no answer on Read Part Id\n");
        return 0x1005;
    }
    const char* idText = std::strncmp(answer, "J\n0\n", 4) == 0 ? answer + 4 : answer;
    const char* idEnd = nullptr;
    uint32_t partId = ReadUnsigned(idText, &idEnd);
    ctx->DetectedDevice = FindPart(partId);

    uint32_t secondWord = 0;
    if (LpcParts[ctx->DetectedDevice].UsesSecondWord) {
        static const char missing[] =
            "incomplete answer on Read Part Id (second configuration word missing)\n";
        std::size_t endAt = static_cast<std::size_t>(idEnd - answer);
        char* wordText = nullptr;
        if (answer[endAt] != '\0') {
            // The ID's line ends with the character that ended the number.
            char* after = answer + endAt + 1;
            std::size_t afterLength = std::strlen(after);
            if (afterLength > 0 && after[afterLength - 1] == '\n')
                wordText = after;
        }
        if (wordText == nullptr) {
            // Receive the second word directly after the ID's line, never
            // past the buffer's last byte.
            std::size_t at = endAt + 1;
            if (at >= IspAnswerSize - 1) {
                DiagPrintf(1, "%s", missing);
                return 0x1005;
            }
            answer[endAt] = '\n';  // also gives an ID that ended the text its LF
            std::size_t length = 0;
            ReceiveAnswer(ctx, answer + at, IspAnswerSize - 1 - at, &length, 1, 100);
            wordText = answer + at;
        }
        StripAnswer(wordText, wordText);
        if (wordText[0] == '\0' || wordText[0] == '\n') {
            DiagPrintf(1, "%s", missing);
            return 0x1005;
        }
        const char* wordEnd = nullptr;
        secondWord = ReadUnsigned(wordText, &wordEnd);
        ctx->DetectedDevice = FindPartWithSecondWord(partId, secondWord);
    }

    const LpcPart& part = LpcParts[ctx->DetectedDevice];
    if (ctx->DetectedDevice != 0)
        DiagPrintf(2, "LPC%s, %d kiB FLASH / %d kiB SRAM", part.PartName, static_cast<int>(part.FlashKiB),
                   static_cast<int>(part.RamKiB));
    else
        DiagPrintf(2, "unknown");
    if (part.UsesSecondWord)
        DiagPrintf(2, " (0x%08lX / 0x%08lX -> %08lX)\n", static_cast<unsigned long>(partId),
                   static_cast<unsigned long>(secondWord), static_cast<unsigned long>(secondWord & 0xFF));
    else
        DiagPrintf(2, " (0x%08lX)\n", static_cast<unsigned long>(partId));
    identity->PartId = partId;
    identity->SecondWord = secondWord;
    return 0;
}

// The part's unique ID (serial number), where its boot loader has the
// command: four 32-bit words as decimal lines, printed as they come. A
// family without it (the ARM7 boot loaders) is not asked; an unknown part
// is (the command only reads, and a boot loader without it refuses it), as
// the ID is much of what the log can tell about such a part. Anything but a
// clean answer leaves the line out: the ID is for the log, never a reason
// to stop.
void ReadUniqueId(IspContext* ctx, char* answer)
{
    if (ctx->DetectedDevice != 0 && !DetectedFamily(ctx).UniqueIdCommand)
        return;
    // Echo and status first; the four words only follow a status of 0, and
    // one receive may bring them all at once.
    Exchange(ctx, "N\r\n", answer, 2, 5000);
    if (std::strncmp(answer, "N\n0\n", 4) != 0) {
        DiagPrintf(3, "No unique ID (N not answered)\n");
        return;
    }
    for (int pass = 0; pass < 4; ++pass) {
        std::size_t length = std::strlen(answer);
        int lines = 0;
        for (const char* p = answer + 4; *p; ++p)
            lines += *p == '\n';
        if (lines >= 4 || length + 2 >= IspAnswerSize)
            break;
        std::size_t more = 0;
        ReceiveAnswer(ctx, answer + length, IspAnswerSize - 1 - length, &more, 4 - lines, 1000);
        if (more == 0)
            break;
        StripAnswer(answer, answer);
    }
    uint32_t words[4];
    const char* at = answer + 4;
    for (uint32_t& word : words) {
        const char* end = nullptr;
        word = ReadUnsigned(at, &end);
        if (end == at || *end != '\n') {
            DiagPrintf(3, "No unique ID (incomplete answer to N)\n");
            return;
        }
        at = end + 1;
    }
    DiagPrintf(2, "Read unique ID: 0x%08X 0x%08X 0x%08X 0x%08X\n", static_cast<unsigned>(words[0]),
               static_cast<unsigned>(words[1]), static_cast<unsigned>(words[2]), static_cast<unsigned>(words[3]));
}

// Reports the time taken, selects the boot bank on dual-bank parts and
// starts the new code unless told not to.
int CompleteAndStart(IspContext* ctx, char* answer, const ProgrammingPlan* plan, int64_t downloadStartTime)
{
    ReportStage(StageStarting);
    int elapsed = static_cast<int>(WallClockSeconds() - downloadStartTime);
    if (ctx->Verify)
        DiagPrintf(2, "Download Finished and Verified correct... taking %d seconds\n", elapsed);
    else
        DiagPrintf(2, "Download Finished... taking %d seconds\n", elapsed);

    LpcFamily family = DetectedFamily(ctx);
    if (family.BankArgument) {
        // The part boots from the bank the image was written into.
        char bootBank[16];
        std::snprintf(bootBank, sizeof bootBank, "S %lu\r\n", static_cast<unsigned long>(plan->FlashBank));
        if (int code = SendCommandOrFail(ctx, answer, bootBank, "Wrong answer on SetActiveBootFlashBank-Command\n",
                                         0x1800))
            return code;
    }
    if (ctx->DoNotStart)
        return 0;

    DiagPrintf(2, "Now launching the brand new code\n");
    char command[40];
    char expected[40];
    unsigned long address = 0;
    const char* state = family.GoMode;
    if (family.Go == GoAtStartAddress)
        address = ctx->StartAddress;
    else if (family.Go == GoAtThumbStartAddress)
        address = ctx->StartAddress & ~1ul;
    if (plan->RamDownload)
        address = plan->RamEntry;  // the downloaded code, checked before anything was erased
    std::snprintf(command, sizeof command, "G %lu %s\r\n", address, state);
    std::snprintf(expected, sizeof expected, "G %lu %s\n0", address, state);
    SerialSendString(ctx, command);
    // The boot loader answers before it jumps, also into RAM: a refused go
    // command is a failure, never a success.

    std::size_t length = 0;
    ReceiveAnswer(ctx, answer, IspAnswerSize - 1, &length, 2, 5000);
    KeepNewCodeOutput(ctx, answer, length, 2);  // for -term: the new code's first bytes
    while (length > 0 && (static_cast<unsigned char>(answer[length - 1]) & 0x80))
        answer[--length] = '\0';
    StripAnswer(answer, answer);
    if (std::strncmp(answer, expected, std::strlen(expected)) == 0)
        return 0;
    DiagPrintf(2, "Failed to run the new downloaded code: ");
    return 0x1700 + ParseIspStatus(answer);
}

}  // namespace

int RunNxpDialogue(IspContext* ctx)
{
    char answer[IspAnswerSize] = {};
    int64_t DownloadStartTime = 0;

    if (int code = Synchronize(ctx, answer, &DownloadStartTime))
        return code;
    if (int code = ConfirmAndUnlock(ctx, answer))
        return code;
    if (int code = ReadBootCodeVersion(ctx, answer))
        return code;
    PartIdentity identity;
    if (int code = ReadPartId(ctx, answer, &identity))
        return code;
    ReadUniqueId(ctx, answer);
    if (ctx->DetectedDevice == 0) {
        // A part the table lacks has no family row: no later step may run.
        // Detecting it has done what was asked; anything else cannot be done.
        ReportUnknownPart(identity.PartId, identity.SecondWord, ctx->DetectOnly);
        return ctx->DetectOnly ? 0 : UnknownPartCode;
    }

    ProgrammingPlan plan;
    if (ctx->ReadFlashFile && !ctx->VerifyOnly && !ctx->DetectOnly) {
        PlanProgramming(ctx, &plan);
        return ReadFlashIntoFile(ctx, answer);
    }
    PatchVectorChecksum(ctx);  // does nothing in a detect-only run
    PlanProgramming(ctx, &plan);
    if (ctx->DetectOnly)
        return 0;
    if (ctx->VerifyOnly) {
        // Nothing is erased, written or started; with -readflash as well,
        // the whole flash goes into the file after the comparison.
        if (int code = VerifyFlashOnly(ctx, &plan, answer))
            return code;
        return ctx->ReadFlashFile ? ReadFlashIntoFile(ctx, answer) : 0;
    }
    if (plan.RamDownload && FlashImagesOnly.load()) {
        DiagPrintf(1, "The firmware is linked for the part's RAM, not for its flash: it would not stay in the "
                      "device. Nothing was erased.\n");
        return RamImageRefusedCode;
    }

    if (int code = ProgramImage(ctx, &plan, answer))
        return code;
    return CompleteAndStart(ctx, answer, &plan, DownloadStartTime);
}
