// The NXP LPC serial ISP dialogue: synchronisation, crystal, unlock,
// identification, checksum patch, erase and programming, completion and the
// start of the new code.
#include "engine/nxp/isp_dialogue.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "engine/hooks.h"
#include "engine/isp_context.h"
#include "engine/nxp/code_read_protection.h"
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

// The wait for each answer of the probe below, besides the port's round
// trip.
constexpr uint32_t ProbeWaitMs = 300;

// The wait for the answer to the n-th "?" (from 0). On the desk a boot
// loader answers within a few milliseconds: the first wait is short on a
// local port (100 ms). A network port starts longer (500 ms). Each
// unanswered "?" makes the next wait half as long again, until one wait
// was longer than the longest round trip the port may have
// (PortRoundTripLimitMs); then the round begins again with the first wait.
// So a slow answer is never missed for want of waiting, a device powered on
// late is still met soon, and the attempt count stays the limit.
uint32_t SyncWaitMs(const IspContext* ctx, int attempt)
{
    uint32_t limit = PortRoundTripLimitMs(ctx);
    uint32_t first = limit > 300 ? 500 : 100;
    uint32_t longest = limit + (limit > 300 ? 500 : 50);
    uint32_t wait = first;
    for (int i = 0; i < attempt; ++i) {
        if (wait > limit)
            wait = first;
        else
            wait = wait + wait / 2 < longest ? wait + wait / 2 : longest;
    }
    return wait;
}

// An XOFF from the device must not hold our bytes back: the output is
// restarted, and the hearing notes it. True when it was held.
bool NoteOutputHeld(IspContext* ctx, SyncHearing* hearing)
{
    if (SerialRestartOutput(ctx))
        hearing->OutputHeld = true;
    return hearing->OutputHeld;
}

// How the dialogue reached the boot loader.
enum SyncWay {
    SyncedByQuestionMark,      // "?" answered "Synchronized": crystal, unlock
    SyncedBefore,              // an earlier run left it synchronised, its echo on
    SyncedBeforeWithoutEcho,   // the same, with its echo turned off ("A 0")
    SyncedByUser,              // -nosync: the user says it is synchronised
};

// Whether a boot loader left synchronised by an earlier run is listening.
// Such a boot loader is in its command mode: it takes the "?" into its
// command line and answers it with the echo of "?" (or, with its echo
// turned off, with nothing). A line end finishes that line (INVALID_COMMAND
// comes back), then the part ID command, which every family answers, must
// bring a status of 0 and a number. A loopback or a half-duplex line only
// returns our own bytes, a device that is not synchronised (still measuring
// the baud rate) does not answer text: neither gives a status and a number.
// What the probe hears is not part of the synchronisation's hearing. Its
// waits allow for the longest round trip of the port; the part ID's turn
// gives the round trip when the echo is on.
bool ProbeSynchronisedBootLoader(IspContext* ctx, char* answer, bool* echoOn)
{
    std::size_t length = 0;
    ctx->WaitAllowanceMs = PortRoundTripLimitMs(ctx);
    SerialSendString(ctx, "\r\n");
    ReceiveAnswer(ctx, answer, IspAnswerSize - 1, &length, 2, ProbeWaitMs);
    uint32_t sent = LinkMilliseconds(ctx);
    SerialSendString(ctx, "J\r\n");
    ReceiveAnswer(ctx, answer, IspAnswerSize - 1, &length, 3, ProbeWaitMs);
    uint32_t turn = LinkMilliseconds(ctx) - sent;
    StripAnswer(answer, answer);
    const char* at = answer;
    *echoOn = std::strncmp(at, "J\n", 2) == 0;
    if (*echoOn)
        at += 2;
    bool listening = std::strncmp(at, "0\n", 2) == 0 && at[2] >= '0' && at[2] <= '9';
    PurgeSerial(ctx);  // the rest of the answer, or our own bytes coming back
    if (listening && *echoOn)
        SetRoundTrip(ctx, turn);
    else if (!listening)
        ctx->WaitAllowanceMs = 0;
    return listening;
}

// Takes in whatever still comes within `wait` milliseconds and drops it.
void DrainFor(IspContext* ctx, char* answer, uint32_t wait)
{
    uint32_t allowance = ctx->WaitAllowanceMs;
    ctx->WaitAllowanceMs = wait;
    std::size_t length = 0;
    ReceiveAnswer(ctx, answer, IspAnswerSize - 1, &length, IspAnswerSize, 0);
    ctx->WaitAllowanceMs = allowance;
    PurgeSerial(ctx);
}

// The confirmation: "Synchronized" back to the boot loader, its echo and
// "OK" expected. Its turn measures the round trip. `upper` is the most the
// round trip can be, from the "?" rounds.
bool ConfirmSynchronized(IspContext* ctx, char* answer, uint32_t upper)
{
    SetRoundTrip(ctx, upper);
    uint32_t sent = LinkMilliseconds(ctx);
    Exchange(ctx, "Synchronized\r\n", answer, 2, 1000);
    if (std::strcmp(answer, "Synchronized\nOK\n") != 0)
        return false;
    uint32_t turn = LinkMilliseconds(ctx) - sent;
    SetRoundTrip(ctx, turn < upper ? turn : upper);
    DiagPrintf(3, "Synchronized 1\n");
    return true;
}

// 0 once "Synchronized" came back and was confirmed (or the boot loader was
// found already synchronised), else the failure code; *way says which.
int Synchronize(IspContext* ctx, char* answer, int64_t* downloadStartTime, SyncWay* way)
{
    ReportStage(StageSynchronising);
    if (ctx->NoSync) {
        // No "?" and no confirmation: the option's own line said so. The
        // round trip is not measured, so every wait allows the longest.
        *way = SyncedByUser;
        *downloadStartTime = WallClockSeconds();
        SetRoundTrip(ctx, PortRoundTripLimitMs(ctx));
        ContinueSync(-1);
        ReportStage(StageIdentifying);
        return 0;
    }
    DiagPrintf(2, "Synchronizing (ESC to abort)");
    if (ctx->SyncAnswered) {
        // The port search's "?" was answered on this port: the answer is
        // confirmed without another "?".
        *way = SyncedByQuestionMark;
        *downloadStartTime = WallClockSeconds();
        ContinueSync(-1);
        ReportStage(StageIdentifying);
        DiagPrintf(2, " OK\n");
        if (ConfirmSynchronized(ctx, answer, PortRoundTripLimitMs(ctx)))
            return 0;
        DiagPrintf(1, "No answer on 'Synchronized'\n");
        if (!SerialPortLost(ctx))
            PrintConfirmationHint(answer);
        return 0x1002;
    }
    bool synchronized = false;
    bool probed = false;
    bool startedOver = false;
    SyncHearing hearing;
    *way = SyncedByQuestionMark;
    ctx->WaitAllowanceMs = 0;  // each "?" has its own wait
    uint32_t firstSent = 0;
    int firstAttempt = 0;  // of the "?" rounds since the last start
    for (int attempt = 0; !synchronized; ++attempt) {
        if (attempt >= ctx->RetryCount)
            break;
        bool userAbort = AbortPending.load();
        if (ContinueSync(attempt) == 0) {
            // Stopped by the attempt limit rather than by the user: say
            // what was heard, on a line of its own after the dots.
            if (!userAbort && attempt > 0) {
                NoteOutputHeld(ctx, &hearing);
                DiagPrintf(1, "\n");
                PrintSyncHint(hearing);
            }
            return SyncAbortedCode;
        }
        NoteOutputHeld(ctx, &hearing);
        DiagPrintf(2, ".");
        uint32_t wait = SyncWaitMs(ctx, attempt);
        uint32_t sent = LinkMilliseconds(ctx);
        if (attempt == firstAttempt)
            firstSent = sent;
        SerialSendString(ctx, "?");

        std::memset(answer, 0, IspAnswerSize);
        std::size_t length = 0;
        ctx->WaitAllowanceMs = wait;  // on the clock, whatever the empty reads
        ReceiveAnswer(ctx, answer, IspAnswerSize - 1, &length, 1, 100);
        ctx->WaitAllowanceMs = 0;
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
        bool onlyOwn = skip == length && (length > 0 || (hearing.Bytes == 0 && wait > PortRoundTripLimitMs(ctx)));
        if (std::strcmp(rest, "Synchronized\n") == 0) {
            uint32_t now = LinkMilliseconds(ctx);
            // The answer may be to any "?" since the first, but no later
            // than the port's longest round trip after it.
            uint32_t upper = now - firstSent;
            uint32_t longest = PortRoundTripLimitMs(ctx) + 50;
            if (upper > longest)
                upper = longest;
            bool late = attempt > firstAttempt;
            if (late) {
                // Answers to the later "?"s may still be on their way, the
                // last one at most `upper` after it went out.
                DiagPrintf(3, "Synchronized after %d more \"?\": waiting for their answers\n",
                           attempt - firstAttempt);
                uint32_t since = now - sent;
                DrainFor(ctx, answer, upper + 50 > since ? upper + 50 - since : 0);
            }
            if (ConfirmSynchronized(ctx, answer, upper)) {
                synchronized = true;
            } else if (late && !startedOver && !SerialPortLost(ctx)) {
                // The boot loader may have taken our extra "?" into its
                // line, before our "Synchronized": end that line and start
                // over, now waiting long enough for each answer.
                startedOver = true;
                SerialSendString(ctx, "\r\n");
                DrainFor(ctx, answer, ctx->WaitAllowanceMs);
                ctx->WaitAllowanceMs = 0;
                firstAttempt = attempt + 1;
            } else {
                DiagPrintf(2, " OK\n");
                DiagPrintf(1, "No answer on 'Synchronized'\n");
                if (!SerialPortLost(ctx))
                    PrintConfirmationHint(answer);
                return 0x1002;
            }
        } else if (!probed && onlyOwn && !NoteOutputHeld(ctx, &hearing)) {
            // Only "?" came back, or nothing for longer than the port's
            // round trip: perhaps a boot loader that an earlier run left
            // synchronised. Asked once per run, never past an XOFF (that is
            // the application, which the hint names).
            probed = true;
            bool echoOn = true;
            if (ProbeSynchronisedBootLoader(ctx, answer, &echoOn)) {
                synchronized = true;
                *way = echoOn ? SyncedBefore : SyncedBeforeWithoutEcho;
            } else {
                DriveTarget(ctx, BootLoaderMode);
            }
        } else {
            DriveTarget(ctx, BootLoaderMode);
        }
    }
    if (!synchronized) {
        DiagPrintf(1, " no answer on '?'\n");
        // What was heard says nothing about a port that went away.
        if (hearing.Attempts > 0 && !SerialPortLost(ctx)) {
            NoteOutputHeld(ctx, &hearing);
            PrintSyncHint(hearing);
        }
        return 0x1001;
    }
    ContinueSync(-1);  // drops an abort request that came too late
    ReportStage(StageIdentifying);
    DiagPrintf(2, " OK\n");
    if (*way != SyncedByQuestionMark)
        DiagPrintf(2, "The boot loader was already synchronised; going on.\n");
    return 0;
}

int ConfirmAndUnlock(IspContext* ctx, char* answer, SyncWay way)
{
    if (way != SyncedByQuestionMark) {
        // The boot loader is in its command mode: it takes the crystal value
        // only right after "Synchronized", so the value of the run that
        // synchronised it stays. Its echo, which every exchange compares,
        // is turned on again where an earlier run turned it off.
        if (way == SyncedBeforeWithoutEcho) {
            uint32_t sent = LinkMilliseconds(ctx);
            Exchange(ctx, "A 1\r\n", answer, 1, 1000);
            if (std::strcmp(answer, "0\n") != 0) {
                DiagPrintf(1, "Wrong answer on Echo-Command\n");
                return 0x1002;
            }
            SetRoundTrip(ctx, LinkMilliseconds(ctx) - sent);
        }
        DiagPrintf(3, "Unlock\n");
        return SendCommandOrFail(ctx, answer, "U 07673\r\n", "Unlock-Command:\n", 0x1100);
    }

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
    // With -term the new code's first bytes may be 0x11 or 0x13: flow
    // control goes off before it starts, or the port's driver takes them.
    if (ctx->Terminal)
        SerialSetXonXoff(ctx, 0);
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
    SyncWay way = SyncedByQuestionMark;

    if (int code = Synchronize(ctx, answer, &DownloadStartTime, &way))
        return code;
    if (int code = ConfirmAndUnlock(ctx, answer, way))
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

    // Judged on the image as it will be programmed (checksum patched),
    // before anything on the device changes.
    if (int code = CheckCodeReadProtection(ctx, &plan))
        return code;
    if (int code = ProgramImage(ctx, &plan, answer))
        return code;
    return CompleteAndStart(ctx, answer, &plan, DownloadStartTime);
}
