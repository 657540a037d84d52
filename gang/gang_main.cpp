// roz4400-gang: one firmware, many ports at once. Each port gets its own
// engine process (the console program zozededa with its own argument
// vector); a port that crashes, hangs or fails never stops the others, and
// no process outlives its deadline. Live status lines, a record of every
// device run, and a line mode (--continuous) that waits for the next device
// on each port until Ctrl-C. With --window the same runs (RunStep, one pass
// over the ports) are made under the production-line window instead of the
// status lines (gang_window.cpp).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/file_access.h"
#include "engine/hooks.h"
#include "engine/isp_context.h"
#include "engine/command_line.h"
#include "engine/image/image_loader.h"
#include "engine/nxp/lpc_families.h"
#include "engine/nxp/lpc_parts.h"
#include "engine/nxp/vector_checksum.h"
#include "gang/gang_options.h"
#include "gang/gang_platform.h"
#include "gang/gang_run.h"
#include "gang/run_output.h"
#include "gang/run_record.h"
#include "gang/sha256.h"

namespace {

// Where the vector-table checksum goes: ARM7 parts and Cortex-M parts.
const uint32_t ArmSevenChecksumSlot = 0x14;
const uint32_t CortexMChecksumSlot = 0x1C;

const uint32_t LoopMilliseconds = 50;
// Line mode: pause before listening again after a run, and after a run
// that found no device.
const uint32_t NextDeviceMilliseconds = 1000;
const uint32_t ListenAgainMilliseconds = 200;

std::atomic<int> Interrupts{0};
// The window's Stop, raised once a round; its Close's "end the runs".
std::atomic<bool> StopRaised{false};
std::atomic<bool> EndEverything{false};

void OnInterrupt() { Interrupts.fetch_add(1); }

std::string CapturedDiag;
void CaptureDiag(const char* text, std::size_t length) { CapturedDiag.append(text, length); }

// Loads the firmware as the engine does (same options, same loader) and
// patches it both ways. False with the engine's words in *error.
bool LoadProgrammedImage(const GangOptions& options, ProgrammedImage* image, std::string* error)
{
    std::vector<std::string> args = EngineArguments(options, "zozededa", options.Ports[0]);
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    SetDiagSink(CaptureDiag);
    IspContext ctx;
    ctx.FileFormat = 1;
    ctx.ProgramChip = true;
    bool ok = true;
    try {
        ParseEngineArguments(&ctx, static_cast<int>(args.size()), argv.data());
        LoadImage(&ctx);
        std::vector<uint8_t> original(ctx.BinaryContent, ctx.BinaryContent + ctx.BinaryLength);
        // The image as the engine programs it for each checksum slot the
        // family table knows (0x14 on ARM7 parts, 0x1C on Cortex-M parts).
        for (uint32_t slot : {ArmSevenChecksumSlot, CortexMChecksumSlot}) {
            uint32_t row = 1;
            while (row < LpcPartRows && LpcFamilyOf(row).ChecksumSlot != slot)
                ++row;
            std::free(ctx.BinaryContent);
            ctx.BinaryContent = static_cast<uint8_t*>(std::malloc(original.size() + 32));
            std::memcpy(ctx.BinaryContent, original.data(), original.size());
            ctx.BinaryLength = static_cast<uint32_t>(original.size());
            ctx.DetectedDevice = row;
            ctx.DetectOnly = false;
            PatchVectorChecksum(&ctx);
            std::string digest = Sha256Hex(ctx.BinaryContent, ctx.BinaryLength);
            (slot == ArmSevenChecksumSlot ? image->Sha256Arm7 : image->Sha256CortexM) = digest;
            image->Bytes = static_cast<long>(ctx.BinaryLength);
        }
    } catch (const IspFailure&) {
        ok = false;
    }
    SetDiagSink(nullptr);
    if (!ok)
        *error = CapturedDiag;
    return ok;
}

std::string DigestForPart(const ProgrammedImage& image, const std::string& part)
{
    for (uint32_t row = 1; row < LpcPartRows; ++row) {
        if (LpcParts[row].PartName && part == std::string("LPC") + LpcParts[row].PartName)
            return LpcFamilyOf(row).ChecksumSlot == ArmSevenChecksumSlot ? image.Sha256Arm7 : image.Sha256CortexM;
    }
    return "";
}

std::string FileNamePart(const std::string& port)
{
    std::string name;
    for (char c : port)
        name += (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ? c : '_';
    while (!name.empty() && name[0] == '_')
        name.erase(0, 1);
    return name;
}

std::string StatusLine(const Gang& gang, const Station& s)
{
    char line[512];
    bool listening = s.Child && gang.Options.Continuous && s.Out.Stage <= 1;
    if (s.Child && !(listening && s.Outcome.compare(0, 9, "waiting: ") == 0)) {
        std::snprintf(line, sizeof line, "%-28s %-24s %3d%%", s.Port.c_str(),
                      StageWords(s.Out, gang.Options.Continuous).c_str(), StagePercent(s.Out));
    } else {
        std::snprintf(line, sizeof line, "%-28s %s", s.Port.c_str(), s.Outcome.c_str());
    }
    std::string text = line;
    if (gang.Options.Continuous && (s.Passed || s.Failed))
        text += "  [passed " + std::to_string(s.Passed) + ", failed " + std::to_string(s.Failed) + "]";
    return text;
}

// Prints a message above the status lines.
void Say(Gang& gang, const std::string& text)
{
    if (gang.Message) {
        gang.Message(text);
        return;
    }
    if (gang.InPlace && gang.Drawn > 0) {
        std::printf("\033[%dA\r\033[J", gang.Drawn);
        gang.Drawn = 0;
    }
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

void DrawStatus(Gang& gang)
{
    if (gang.InPlace) {
        if (gang.Drawn > 0)
            std::printf("\033[%dA", gang.Drawn);
        for (const Station& s : gang.Stations)
            std::printf("\r\033[2K%s\n", StatusLine(gang, s).c_str());
        gang.Drawn = static_cast<int>(gang.Stations.size());
        std::fflush(stdout);
        return;
    }
    // Appended lines: one when a port's stage or outcome changes, with the
    // percentage in steps of ten.
    for (Station& s : gang.Stations) {
        std::string key = s.Child ? s.Port + " " + StageWords(s.Out, gang.Options.Continuous) + " " +
                                        std::to_string(StagePercent(s.Out) / 10)
                                  : StatusLine(gang, s);
        if (key == s.Shown)
            continue;
        s.Shown = key;
        std::printf("%s\n", StatusLine(gang, s).c_str());
    }
    std::fflush(stdout);
}

void StartRun(Gang& gang, Station& s)
{
    s.Out = RunOutput();
    s.Killed = false;
    s.HoldAnswered = false;
    s.SkippedSame = false;
    s.Started = GangUtcNow();
    s.StartedAt = GangMilliseconds();
    s.Deadline = s.StartedAt + gang.DeadlineMilliseconds;
    s.LogPath.clear();
    if (!gang.LogFolder.empty()) {
        s.LogPath = gang.LogFolder + "/" + FileNamePart(s.Port) + "-" + GangUtcNow(true) + "-" +
                    std::to_string(++gang.RunNumber) + ".log";
        s.Log = FileOpenUtf8(s.LogPath.c_str(), "wb");
        if (!s.Log)
            s.LogPath.clear();
    }
    std::string error;
    s.Child = GangSpawn(EngineArguments(gang.Options, gang.Engine, s.Port), &error);
    if (!s.Child) {
        Say(gang, s.Port + ": cannot start " + gang.Engine + ": " + error);
        if (s.Log)
            std::fclose(s.Log);
        s.Log = nullptr;
        s.Out.Reason = "the engine program could not be started: " + error;
        s.Outcome = "FAILED: " + s.Out.Reason;
        ++s.Failed;
        s.Done = true;
    }
}

void TakeOutput(Station& s)
{
    char buffer[4096];
    for (int stream : {1, 2}) {
        for (;;) {
            long n = GangReadOutput(s.Child, stream, buffer, sizeof buffer);
            if (n <= 0)
                break;
            if (stream == 1) {
                TakeLog(&s.Out, buffer, static_cast<std::size_t>(n));
                if (s.Log)
                    std::fwrite(buffer, 1, static_cast<std::size_t>(n), s.Log);
            } else {
                TakeStages(&s.Out, buffer, static_cast<std::size_t>(n));
            }
        }
    }
}

// A run that only listened in line mode: it never got past
// synchronisation, so there was no device to speak of.
bool OnlyListened(const Gang& gang, const Station& s, int status)
{
    return gang.Options.Continuous && !s.Killed && status != 0 && s.Out.Stage <= 1;
}

void FinishRun(Gang& gang, Station& s, int status)
{
    TakeOutput(s);
    if (s.Log)
        std::fclose(s.Log);
    s.Log = nullptr;
    GangRelease(s.Child);
    s.Child = nullptr;
    uint64_t now = GangMilliseconds();

    if (s.SkippedSame || OnlyListened(gang, s, status)) {
        if (!s.LogPath.empty())
            FileRemoveUtf8(s.LogPath.c_str());
        // A port that does not open (an adapter unplugged, a server down)
        // says so on its line and is tried again once a second.
        bool portTrouble = s.Out.Stage == 0 && !s.Out.Reason.empty();
        // Something answers, but not the boot loader (an application
        // running): said at once, still not recorded.
        bool notBootLoader = !s.Out.NotBootLoader.empty();
        s.Outcome = portTrouble     ? "waiting: " + s.Out.Reason
                    : notBootLoader ? "waiting: a device is there, but not in its boot loader: " + s.Out.NotBootLoader
                                    : "waiting for a device";
        // The last result no longer tells what is on the port once its
        // device is gone or another one answers; the same device back does.
        if (portTrouble || notBootLoader)
            s.ResultStale = true;
        if (s.SkippedSame)
            s.ResultStale = false;
        if (s.SkippedSame && !s.SameAnnounced) {
            Say(gang, s.Port + ": the same device as the last one (uid " + s.Out.Uid +
                          "), not programmed again; waiting for the next device.");
            s.SameAnnounced = true;
        }
        s.NextStart = now + (s.SkippedSame || portTrouble ? NextDeviceMilliseconds : ListenAgainMilliseconds);
        return;
    }

    bool passed = status == 0 && !s.Killed;
    RunRecord r;
    r.Port = s.Port;
    r.Started = s.Started;
    r.Finished = GangUtcNow();
    r.Part = s.Out.Part;
    r.PartId = s.Out.PartId;
    r.BootCode = s.Out.BootCode;
    r.Uid = s.Out.Uid;
    r.Firmware = gang.Options.Firmware;
    r.Sha256 = DigestForPart(gang.Image, s.Out.Part);
    r.Bytes = gang.Image.Bytes;
    r.Seconds = static_cast<double>(now - s.StartedAt) / 1000.0;
    r.Exit = s.Killed ? -1 : status;
    r.Code = s.Out.FailureSeen ? s.Out.Code : status == 0 ? 0 : (status >= 1 && status <= 3) ? status : -1;
    r.Reason = s.Out.Reason;
    if (!s.Out.Difference.empty())
        r.Reason = "verify failed: the flash differs from the image " + s.Out.Difference +
                   ", although the copy answered success";
    r.Verified = s.Out.Verified ? 1 : !gang.Options.Verify || !s.Out.Difference.empty() ? 0 : -1;
    if (s.Killed)
        r.Reason = "the run outlived its deadline of " + std::to_string(gang.DeadlineMilliseconds / 1000) +
                   " s and was ended";
    else if (!passed && r.Reason.empty())
        r.Reason = status == 130 ? "stopped by Ctrl-C" : "the engine ended with status " + std::to_string(status);
    r.Log = s.LogPath;
    if (!gang.Options.Record.empty() && !AppendRecord(gang.Options.Record, r))
        Say(gang, "Cannot append to the record " + gang.Options.Record + "!");

    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f s", r.Seconds);
    if (passed) {
        ++s.Passed;
        s.Outcome = std::string(r.Verified == 1 ? "updated and verified" : "updated") +
                    (r.Part.empty() ? std::string() : " (" + r.Part + ")") + " in " + seconds;
        s.LastSuccessUid = s.Out.Uid;
    } else {
        ++s.Failed;
        s.Outcome = "FAILED: " + r.Reason;
        s.LastSuccessUid.clear();
    }
    s.SameAnnounced = false;
    s.ResultStale = false;
    if (gang.Options.Continuous)
        s.NextStart = now + NextDeviceMilliseconds;
    else
        s.Done = true;
}

// Line mode asks every process to wait before erasing: the same device
// right after its success is not programmed twice.
void AnswerHold(Gang& gang, Station& s)
{
    if (!s.Out.HoldAsked || s.HoldAnswered)
        return;
    s.HoldAnswered = true;
    bool same = !s.Out.Uid.empty() && s.Out.Uid == s.LastSuccessUid;
    if (same)
        s.SkippedSame = true;
    else
        s.SameAnnounced = false;
    if (!GangWriteInput(s.Child, same ? "stop\n" : "go\n") && !same)
        Say(gang, s.Port + ": the engine process took no answer");
}

void PassOnInterrupts(Gang& gang)
{
    int count = Interrupts.load();
    // In the window a signal or Stop only stops new runs: ending runs past
    // synchronisation is left to its Close, which asks first.
    if (gang.Windowed)
        count = count > 0 ? 1 : 0;
    if (EndEverything.load())
        count = 2;
    if (count == gang.InterruptsSeen)
        return;
    gang.InterruptsSeen = count;
    if (gang.Windowed)
        Say(gang, count == 1 ? "Stop: runs past synchronisation finish, the others stop."
                             : "Every run ends now.");
    else
        Say(gang, count == 1 ? "Ctrl-C: runs past synchronisation finish, the others stop (Ctrl-C again ends "
                               "them all at once)."
                             : "Ctrl-C again: every run ends now.");
    // Each engine process knows its stage and stops only while it is still
    // synchronising; the second Ctrl-C ends them all.
    for (Station& s : gang.Stations) {
        if (s.Child && count == 1)
            GangInterrupt(s.Child);
        else if (s.Child)
            GangKill(s.Child);
    }
}

int Run(Gang& gang)
{
    for (;;) {
        bool more = RunStep(gang);
        DrawStatus(gang);
        if (!more)
            break;
        GangSleep(LoopMilliseconds);
    }
    // The last status lines stay on the screen, the totals below them.
    DrawStatus(gang);
    gang.Drawn = 0;
    return SayTotals(gang);
}

}  // namespace

bool RunStep(Gang& gang)
{
    PassOnInterrupts(gang);
    bool stopping = gang.InterruptsSeen > 0;
    bool busy = false;
    uint64_t now = GangMilliseconds();
    for (Station& s : gang.Stations) {
        if (!s.Child && !s.Done && !stopping && now >= s.NextStart)
            StartRun(gang, s);
        if (!s.Child)
            continue;
        busy = true;
        TakeOutput(s);
        AnswerHold(gang, s);
        if (!s.Killed && GangMilliseconds() > s.Deadline) {
            GangKill(s.Child);
            s.Killed = true;
        }
        int status = 0;
        if (GangChildEnded(s.Child, &status))
            FinishRun(gang, s, status);
    }
    bool allDone = true;
    for (const Station& s : gang.Stations)
        allDone = allDone && (s.Done || (stopping && !s.Child));
    if (allDone && !busy)
        return false;
    if (allDone) {
        bool running = false;
        for (const Station& s : gang.Stations)
            running = running || s.Child;
        if (!running)
            return false;
    }
    return true;
}

int SayTotals(Gang& gang)
{
    int passed = 0, failed = 0;
    for (const Station& s : gang.Stations) {
        passed += s.Passed;
        failed += s.Failed;
    }
    Say(gang, "Totals: " + std::to_string(passed) + " passed, " + std::to_string(failed) + " failed");
    for (const Station& s : gang.Stations)
        Say(gang, "  " + s.Port + ": passed " + std::to_string(s.Passed) + ", failed " + std::to_string(s.Failed));
    // Line mode and the window's rounds: the runs that were made, none failed.
    if (gang.Options.Continuous || gang.Windowed)
        return failed == 0 ? 0 : 1;
    return failed == 0 && passed == static_cast<int>(gang.Stations.size()) ? 0 : 1;
}

void RestartRuns(Gang& gang)
{
    Interrupts.store(0);
    StopRaised.store(false);
    EndEverything.store(false);
    gang.InterruptsSeen = 0;
    for (Station& s : gang.Stations) {
        s.Done = false;
        s.NextStart = 0;
    }
}

void StopRunsAsCtrlC()
{
    if (!StopRaised.exchange(true))
        GangRaiseInterrupt();
}

int SignalsFromOutside()
{
    int outside = Interrupts.load() - (StopRaised.load() ? 1 : 0);
    return outside > 0 ? outside : 0;
}

void EndRunsAsSecondCtrlC() { EndEverything.store(true); }


int GangMain(int argc, char* argv[])
{
    Gang gang;
    std::string problem = ParseGangOptions(argc, argv, &gang.Options);
    if (gang.Options.Help) {
        std::fputs(GangUsage, stdout);
        return 0;
    }
    if (!problem.empty()) {
        std::fprintf(stderr, "roz4400-gang: %s\n%s", problem.c_str(), GangUsage);
        return 2;
    }
    std::string error;
    if (!LoadProgrammedImage(gang.Options, &gang.Image, &error)) {
        std::fprintf(stderr, "roz4400-gang: the firmware %s does not load:\n%s", gang.Options.Firmware.c_str(),
                     error.c_str());
        return 2;
    }
    const char* engine = std::getenv("ROZ_ZOZEDEDA");
    gang.Engine = engine && *engine ? engine : GangEngineProgram();
    if (!gang.Options.Record.empty()) {
        gang.LogFolder = gang.Options.Record + ".logs";
        if (!GangMakeFolder(gang.LogFolder)) {
            std::fprintf(stderr, "roz4400-gang: cannot make the log folder %s\n", gang.LogFolder.c_str());
            return 2;
        }
    }
    // A deadline no healthy run comes near: two minutes plus three times the
    // image's line time (10 bits a byte; uuencoding and answers stay well
    // inside the factor).
    long baud = std::atol(gang.Options.Baud.c_str());
    gang.DeadlineMilliseconds = 120000 + static_cast<uint64_t>(gang.Image.Bytes) * 10 * 3 * 1000 /
                                             static_cast<uint64_t>(baud > 0 ? baud : 1);
    for (const std::string& port : gang.Options.Ports) {
        Station s;
        s.Port = port;
        gang.Stations.push_back(s);
    }
    GangSetEnvironment("ROZ_GANG", gang.Options.Continuous ? "hold" : "progress");
    GangOnInterrupt(OnInterrupt);
    if (gang.Options.Window) {
        gang.Windowed = true;
        return GangWindowMain(gang);
    }
    gang.InPlace = GangStatusInPlace();
    return Run(gang);
}
