// roz4400-gang: one firmware, many ports at once. Each port gets its own
// engine process (the console program zozededa with its own argument
// vector); a port that crashes, hangs or fails never stops the others, and
// no process outlives its deadline. Live status lines, a record of every
// device run, and a line mode (--continuous) that waits for the next device
// on each port until Ctrl-C. With --window the same runs (RunStep, one pass
// over the ports) are made under the production-line window instead of the
// status lines (gang_window.cpp).
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "console/console_output.h"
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
#include "gang/serial_number.h"
#include "gang/sha256.h"

namespace {

// Where the vector-table checksum goes: ARM7 parts and Cortex-M parts.
const uint32_t ArmSevenChecksumSlot = 0x14;
const uint32_t CortexMChecksumSlot = 0x1C;

// The passes over the ports: at most one per LoopMilliseconds while the
// engines write (their output is taken in pieces), and none while nothing
// happens: the gang sleeps until an engine writes or ends, a signal comes,
// or its next deadline (NextDeadlineIn).
const uint32_t LoopMilliseconds = 50;
// How often a device waiting for its serial number is looked at without
// the line database's thread waking the gang.
const uint32_t AwaitingLookMilliseconds = 250;
// Line mode: pause before listening again after a run, and after a run
// that found no device.
const uint32_t NextDeviceMilliseconds = 1000;
const uint32_t ListenAgainMilliseconds = 200;

std::atomic<int> Interrupts{0};
// What ended the runs at once, beyond a second Ctrl-C (or the window's
// "End the runs and close").
enum EndCause { EndAsked = 0, EndHangUp, EndLostDisplay };
std::atomic<int> Ending{EndAsked};
// The window's Stop, raised once a round; its Close's "end the runs".
std::atomic<bool> StopRaised{false};
std::atomic<bool> EndEverything{false};

void OnInterrupt() { Interrupts.fetch_add(1); }

void EndAtOnce(EndCause cause)
{
    Ending.store(cause);
    EndEverything.store(true);
}

// A closed terminal or ssh session: as the second Ctrl-C, since no one is
// left to answer for the runs.
void OnHangUp() { EndAtOnce(EndHangUp); }

std::string CapturedDiag;
void CaptureDiag(const char* text, std::size_t length) { CapturedDiag.append(text, length); }

// Loads the firmware as the engine does (same options, same loader) and
// patches it both ways (their digests are made when a run needs them:
// RunDigest). False with the engine's words in *error.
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
            (slot == ArmSevenChecksumSlot ? image->Arm7 : image->CortexM)
                .assign(ctx.BinaryContent, ctx.BinaryContent + ctx.BinaryLength);
            image->Bytes = static_cast<long>(ctx.BinaryLength);
            image->Base = ctx.BinaryOffset;
        }
    } catch (const IspFailure&) {
        ok = false;
    }
    SetDiagSink(nullptr);
    if (!ok)
        *error = CapturedDiag;
    return ok;
}

// The checksum slot of the part found (0: a part the table does not hold).
uint32_t ChecksumSlotOf(const std::string& part)
{
    for (uint32_t row = 1; row < LpcPartRows; ++row) {
        if (LpcParts[row].PartName && part == std::string("LPC") + LpcParts[row].PartName)
            return LpcFamilyOf(row).ChecksumSlot;
    }
    return 0;
}

// The digest and size of the image as the station's device got it: patched
// for its part, with its serial number's bytes when it got one (the engine
// writes them into the image before planning, an image too short for them
// grown with erased bytes). Empty for a part the table does not hold.
std::string RunDigest(ProgrammedImage& image, const std::string& part, const Station& s, uint32_t address,
                      long* bytes)
{
    *bytes = image.Bytes;
    uint32_t slot = ChecksumSlotOf(part);
    if (!slot)
        return "";
    bool arm7 = slot == ArmSevenChecksumSlot;
    if (s.SerialBytes.empty()) {
        // Made for the first device of its kind: a line mostly programs one.
        std::string& digest = arm7 ? image.Sha256Arm7 : image.Sha256CortexM;
        const std::vector<uint8_t>& patched = arm7 ? image.Arm7 : image.CortexM;
        if (digest.empty())
            digest = Sha256Hex(patched.data(), patched.size());
        return digest;
    }
    std::vector<uint8_t> content = arm7 ? image.Arm7 : image.CortexM;
    if (address < image.Base)
        return "";  // the engine refuses such a number (never reached: refused before the hold is answered)
    std::size_t at = address - image.Base;
    if (content.size() < at + s.SerialBytes.size())
        content.resize(at + s.SerialBytes.size(), 0xFF);
    std::copy(s.SerialBytes.begin(), s.SerialBytes.end(), content.begin() + static_cast<std::ptrdiff_t>(at));
    *bytes = static_cast<long>(content.size());
    return Sha256Hex(content.data(), content.size());
}

// The port in a file name: its letters and digits, the rest "_"; a long
// name is cut, with the start of the whole name's sha256 after it, so that
// two long names stay apart and every name fits a file system.
std::string FileNamePart(const std::string& port)
{
    const std::size_t longest = 32;
    std::string name;
    for (char c : port)
        name += (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ? c : '_';
    while (!name.empty() && name[0] == '_')
        name.erase(0, 1);
    if (name.size() > longest)
        name = name.substr(0, longest) + "-" +
               Sha256Hex(reinterpret_cast<const uint8_t*>(port.data()), port.size()).substr(0, 8);
    return name;
}

// Creates the run's log in the log folder: PORT-STAMP-N.log, made anew
// (never one that exists: another gang on the same port in the same second
// gets the next free name). Empty with the reason in *error when none can
// be made.
std::string CreateRunLog(Gang& gang, Station& s, std::string* error)
{
    std::string stem = gang.LogFolder + "/" + FileNamePart(s.Port) + "-" + GangUtcNow(true) + "-" +
                       std::to_string(++gang.RunNumber);
    for (int attempt = 1; attempt <= 100; ++attempt) {
        std::string path = stem + (attempt > 1 ? "-" + std::to_string(attempt) : std::string()) + ".log";
        bool exists = false;
        s.Log = GangCreateFile(path, &exists, error);
        if (s.Log)
            return path;
        if (!exists)
            break;
    }
    *error = "no log file can be made in " + gang.LogFolder + ": " + *error;
    return "";
}

// The whole file as it is on disk now; false when it does not read.
bool ReadWholeFile(const std::string& path, std::string* bytes, std::string* error)
{
    errno = 0;
    std::FILE* file = FileOpenUtf8(path.c_str(), "rb");
    if (!file) {
        *error = errno ? std::strerror(errno) : "it does not open";
        return false;
    }
    // Straight into the string, one piece the size the file has now (the
    // pieces a growing string copies and faults in cost more than the
    // read), then whatever it grew by.
    bytes->clear();
    long size = std::fseek(file, 0, SEEK_END) == 0 ? std::ftell(file) : -1;
    std::rewind(file);
    std::size_t at = 0;
    bytes->resize(size > 0 ? static_cast<std::size_t>(size) + 1 : 65536);
    for (std::size_t n; (n = std::fread(&(*bytes)[at], 1, bytes->size() - at, file)) > 0;) {
        at += n;
        if (at == bytes->size())
            bytes->resize(2 * at);
    }
    bytes->resize(at);
    bool ok = !std::ferror(file);
    if (!ok)
        *error = errno ? std::strerror(errno) : "it does not read";
    std::fclose(file);
    return ok;
}

std::string Sha256Of(const std::string& bytes)
{
    return Sha256Hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Whether the file on disk still holds exactly `bytes`, compared piece by
// piece as it is read: no copy of the whole file and no digest, which at
// every look cost more than all the rest of the gang's loop. False too when
// it does not read.
bool FileStillHolds(const std::string& path, const std::string& bytes)
{
    std::FILE* file = FileOpenUtf8(path.c_str(), "rb");
    if (!file)
        return false;
    char buffer[65536];
    std::size_t at = 0;
    bool same = true;
    for (std::size_t n; same && (n = std::fread(buffer, 1, sizeof buffer, file)) > 0; at += n)
        same = n <= bytes.size() - at && std::memcmp(buffer, bytes.data() + at, n) == 0;
    same = same && at == bytes.size() && !std::ferror(file);
    std::fclose(file);
    return same;
}

void Say(Gang& gang, const std::string& text);

// The sha256 of the firmware as taken at start, made when first asked: only
// --expect-sha256 and a file changed on disk need it.
const std::string& TakenSha256(Gang& gang)
{
    if (gang.FileSha256.empty())
        gang.FileSha256 = Sha256Of(gang.FileBytes);
    return gang.FileSha256;
}

// Every device gets the image taken at start (from the private copy); a
// firmware file changed or removed on disk is said once per change, and
// ignored until the gang is started again.
void NoticeFirmwareChange(Gang& gang)
{
    const uint64_t lookMilliseconds = 2000;
    uint64_t now = GangMilliseconds();
    if (!gang.FileTaken || now < gang.NextFileLook)
        return;
    gang.NextFileLook = now + lookMilliseconds;
    // The bytes taken at start decide; a digest is made only for a file that
    // differs from them.
    std::string bytes, error;
    bool same = FileStillHolds(gang.Options.Firmware, gang.FileBytes);
    std::string digest = same ? "" : ReadWholeFile(gang.Options.Firmware, &bytes, &error) ? Sha256Of(bytes) : "";
    std::string state = same || digest == TakenSha256(gang) ? "" : digest.empty() ? "gone" : digest;
    if (state == gang.FileNow)
        return;
    gang.FileNow = state;
    std::string taken = "the image taken at start (sha256 " + TakenSha256(gang).substr(0, 12) + "...)";
    if (state.empty())
        Say(gang, "The firmware file " + gang.Options.Firmware + " is again " + taken + ".");
    else
        Say(gang, "The firmware file " + gang.Options.Firmware +
                      (digest.empty() ? " no longer reads (" + error + ")"
                                      : " changed on disk (now sha256 " + digest.substr(0, 12) + "...)") +
                      ": every device still gets " + taken +
                      "; start roz4400-gang again to program the file as it is now.");
}

std::string StatusLine(const Gang& gang, const Station& s)
{
    char line[512];
    bool listening = s.Child && gang.Options.Continuous && s.Out.Stage <= 1;
    if (s.Child && !s.DatabaseWait.empty()) {
        std::snprintf(line, sizeof line, "%-28s waiting for the line database: %s", s.Port.c_str(),
                      s.DatabaseWait.c_str());
    } else if (s.Child && !(listening && s.Outcome.compare(0, 9, "waiting: ") == 0)) {
        std::snprintf(line, sizeof line, "%-28s %-24s %3d%%", s.Port.c_str(),
                      StageWords(s.Out, gang.Options.Continuous).c_str(), StagePercent(s.Out));
    } else {
        bool stopped = !gang.RecordTrouble.empty() && gang.Options.Continuous &&
                       (s.Outcome.empty() || s.Outcome.compare(0, 7, "waiting") == 0);
        std::snprintf(line, sizeof line, "%-28s %s", s.Port.c_str(),
                      stopped ? ("stopped: " + gang.RecordTrouble).c_str() : s.Outcome.c_str());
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
        ConsolePrintf(stdout, "\033[%dA\r\033[J", gang.Drawn);
        gang.Drawn = 0;
    }
    ConsolePrintf(stdout, "%s\n", text.c_str());
    std::fflush(stdout);
}

// The line cut to fit `columns` terminal columns (one left free, so that no
// terminal wraps it before the line feed); a UTF-8 character counts one.
// A line redrawn in place must stay one row, or every redraw scrolls.
std::string FitColumns(const std::string& line, int columns)
{
    if (columns <= 1)
        return line;
    std::size_t room = static_cast<std::size_t>(columns - 1), used = 0;
    for (std::size_t at = 0; at < line.size(); ++at) {
        if ((static_cast<unsigned char>(line[at]) & 0xC0) == 0x80)
            continue;  // a continuation byte belongs to the character before
        if (++used > room)
            return line.substr(0, at);
    }
    return line;
}

void DrawStatus(Gang& gang)
{
    if (gang.InPlace) {
        if (gang.Drawn > 0)
            ConsolePrintf(stdout, "\033[%dA", gang.Drawn);
        int columns = GangTerminalColumns();
        for (const Station& s : gang.Stations)
            ConsolePrintf(stdout, "\r\033[2K%s\n", FitColumns(StatusLine(gang, s), columns).c_str());
        gang.Drawn = static_cast<int>(gang.Stations.size());
        std::fflush(stdout);
        return;
    }
    // Appended lines: one when a port's stage or outcome changes, with the
    // percentage in steps of ten.
    for (Station& s : gang.Stations) {
        std::string key = s.Child ? s.Port + " " + StageWords(s.Out, gang.Options.Continuous) + " " +
                                        std::to_string(StagePercent(s.Out) / 10) + " " + s.DatabaseWait
                                  : StatusLine(gang, s);
        if (key == s.Shown)
            continue;
        s.Shown = key;
        ConsolePrintf(stdout, "%s\n", StatusLine(gang, s).c_str());
    }
    std::fflush(stdout);
}

void RecordRun(Gang& gang, Station& s, int status, bool passed);

// Why the station's device cannot get a serial number (empty: it can): a
// part that does not tell its unique ID, or a number outside the flash the
// engine programs on the part found (the engine refuses it too).
std::string SerialRefusal(const Gang& gang, const Station& s)
{
    if (s.Out.Uid.empty())
        return "serial numbers need the part's unique ID, and this part does not tell one (it has no unique-ID "
               "command)";
    uint32_t flashBase = 0;
    uint64_t flashBytes = 0;
    if (PartFlash(s.Out.Part, gang.Image.Base, &flashBase, &flashBytes))
        return SerialOutsideFlash(gang.Options.SerialAt, flashBase, flashBytes);
    return "";
}

// The record can no longer be appended (`why` the system's words): no new
// device is started from now on, and the line says so.
void RecordLost(Gang& gang, const std::string& why, const std::string& consequence)
{
    gang.RecordTrouble = "the record " + gang.Options.Record + " cannot be appended (" + why + ")";
    Say(gang, "The" + gang.RecordTrouble.substr(3) + ": " + consequence + "no new device is started.");
}

// Whether the record still takes a line, tried before a device may be
// changed; false (and the line stopped) when it does not.
bool RecordStillAppendable(Gang& gang)
{
    std::string why;
    if (gang.RecordTrouble.empty() && !gang.Options.Record.empty() &&
        !RecordAppendable(gang.Options.Record, &why))
        RecordLost(gang, why, "");
    return gang.RecordTrouble.empty();
}

void StartRun(Gang& gang, Station& s)
{
    // The line database knows a run by station, port and start (to the
    // second): a port's next run starts in a later second.
    if (gang.Database && GangUtcNow() == s.Started) {
        s.NextStart = GangMilliseconds() + 200;
        return;
    }
    s.Out = RunOutput();
    s.Ticket = 0;
    s.Serial.clear();
    s.SerialBytes.clear();
    s.DatabaseWait.clear();
    s.Killed = false;
    s.EndedByGang = false;
    s.HeldBack.clear();
    s.HoldAnswered = false;
    s.SkippedSame = false;
    s.Started = GangUtcNow();
    s.StartedAt = GangMilliseconds();
    s.Deadline = s.StartedAt + gang.DeadlineMilliseconds;
    s.LogPath.clear();
    // Each run changes its device at once, but in line mode, where it
    // waits before erasing (AnswerHold): the record is tried first.
    if (!gang.Options.Continuous && !RecordStillAppendable(gang)) {
        s.Outcome = "not started: " + gang.RecordTrouble;
        s.Done = true;
        return;
    }
    std::string error;
    if (!gang.LogFolder.empty()) {
        s.LogPath = CreateRunLog(gang, s, &error);
        if (s.LogPath.empty()) {
            // Nothing is programmed that cannot be recorded whole.
            gang.RecordTrouble = error;
            Say(gang, "The run's log cannot be made (" + error + "): no new device is started.");
            s.Out.Reason = error;
            RecordRun(gang, s, -1, false);
            return;
        }
    }
    s.Child = GangSpawn(EngineArguments(gang.Options, gang.Engine, s.Port), &error);
    if (!s.Child) {
        Say(gang, s.Port + ": cannot start " + gang.Engine + ": " + error);
        s.Out.Reason = "the engine program could not be started: " + gang.Engine + ": " + error;
        if (s.Log) {
            std::fprintf(s.Log, "roz4400-gang: cannot start %s: %s\n", gang.Engine.c_str(), error.c_str());
            std::fclose(s.Log);
            s.Log = nullptr;
        }
        RecordRun(gang, s, -1, false);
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

// The record's line for the station's run (`status` the engine's exit
// status, -1 when it never ran or was ended), counted as passed or failed.
// A line that cannot be appended fails the run and stops the line: nothing
// more is programmed that could not be recorded.
void RecordRun(Gang& gang, Station& s, int status, bool passed)
{
    uint64_t now = GangMilliseconds();
    RunRecord r;
    r.Port = s.Port;
    r.Started = s.Started;
    r.Finished = GangUtcNow();
    r.Part = s.Out.Part;
    r.PartId = s.Out.PartId;
    r.BootCode = s.Out.BootCode;
    r.Uid = s.Out.Uid;
    r.Firmware = gang.Options.Firmware;
    r.Sha256 = RunDigest(gang.Image, s.Out.Part, s, gang.Options.SerialAt.Address, &r.Bytes);
    r.Serial = s.Serial;
    r.Station = gang.StationName;
    r.Seconds = static_cast<double>(now - s.StartedAt) / 1000.0;
    r.Exit = s.Killed ? -1 : status;
    r.Code = passed ? 0 : s.Out.FailureSeen ? s.Out.Code : (status >= 1 && status <= 3) ? status : -1;
    r.Reason = s.Out.Reason;
    if (!s.Out.Difference.empty())
        r.Reason = "verify failed: the flash differs from the image " + s.Out.Difference +
                   ", although the copy answered success";
    r.Verified = s.Out.Verified ? 1 : !gang.Options.Verify || !s.Out.Difference.empty() ? 0 : -1;
    if (s.Killed)
        r.Reason = "the run outlived its deadline of " + std::to_string(gang.DeadlineMilliseconds / 1000) +
                   " s and was ended";
    else if (s.EndedByGang && !passed)
        r.Reason = Ending.load() == EndHangUp        ? "ended at once: the gang's terminal was closed"
                   : Ending.load() == EndLostDisplay ? "ended at once: the window's display was lost"
                   : gang.Windowed                   ? "ended at once from the window"
                                                     : "ended at once by a second Ctrl-C";
    else if (!s.HeldBack.empty())
        r.Reason = s.HeldBack;
    else if (!passed && r.Reason.empty())
        r.Reason = status == 0     ? "the engine ended without saying that it finished the download and "
                                     "started the new code"
                   : status == 130 ? "stopped by Ctrl-C"
                                   : "the engine ended with status " + std::to_string(status);
    r.Log = s.LogPath;
    std::string trouble;
    if (!gang.Options.Record.empty() && !AppendRecord(gang.Options.Record, r, &trouble)) {
        RecordLost(gang, trouble, s.Port + "'s run is not recorded and counts as failed; ");
        passed = false;
        r.Reason = "not recorded: " + gang.RecordTrouble + (r.Reason.empty() ? "" : "; " + r.Reason);
    }
    // The row waits in the spool while the database is away: it is never
    // lost, so the run's outcome does not hang on it.
    if (gang.Database)
        gang.Database->Write(r);

    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f s", r.Seconds);
    if (passed) {
        ++s.Passed;
        s.Outcome = std::string(r.Verified == 1 ? "updated and verified" : "updated") +
                    (r.Part.empty() ? std::string()
                                    : " (" + r.Part + (r.Serial.empty() ? "" : ", serial " + r.Serial) + ")") +
                    " in " + seconds;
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

    // Passed only when the engine said so: it finished the download and
    // sent the go command, and the boot loader took it (exit status 0).
    // A run that read, compared or only identified never says both.
    bool passed = status == 0 && !s.Killed && !s.EndedByGang && s.Out.Finished && s.Out.Launched;
    RecordRun(gang, s, status, passed);
}

// The engine's hold answered: "go" (with the device's serial number when
// it has one) or "stop", which ends the run before anything is erased;
// `heldBack` is why it was stopped (empty: the same device came back).
void ReleaseHold(Gang& gang, Station& s, bool go, const std::string& heldBack = "")
{
    s.HoldAnswered = true;
    s.DatabaseWait.clear();
    s.HeldBack = heldBack;
    std::string answer = !go                    ? "stop\n"
                         : s.SerialBytes.empty() ? "go\n"
                                                 : SerialGoLine(gang.Options.SerialAt.Address, s.SerialBytes);
    if (!GangWriteInput(s.Child, answer.c_str()) && go)
        Say(gang, s.Port + ": the engine process took no answer");
}

// The device's number from the line database, once it answers. While it
// does not, the device waits in its boot loader, unchanged, and so does the
// run's deadline; a stop asked meanwhile stops it.
void AwaitNumber(Gang& gang, Station& s)
{
    LineDbWorker::Reply reply;
    if (gang.Database->Answered(s.Ticket, &reply)) {
        if (reply.answer == LineDb::RunOut) {
            std::string last = std::to_string(gang.Options.SerialLast);
            if (!gang.NumbersRunOutSaid)
                Say(gang, "The serial numbers have run out (the last is " + last +
                              "): no further new device is erased.");
            gang.NumbersRunOutSaid = true;
            ReleaseHold(gang, s, false, "not programmed: the serial numbers have run out (the last is " + last + ")");
            return;
        }
        // The range was checked against the format at start.
        s.Serial = std::to_string(reply.serial);
        s.SerialBytes = EncodeSerial(reply.serial, gang.Options.SerialAt.Format);
        ReleaseHold(gang, s, true);
        return;
    }
    s.DatabaseWait = gang.Database->Trouble();
    if (gang.InterruptsSeen > 0) {
        gang.Database->Forget(s.Ticket);
        ReleaseHold(gang, s, false,
                    "not programmed: stopped while waiting for its serial number" +
                        (s.DatabaseWait.empty() ? std::string() : " (the line database: " + s.DatabaseWait + ")"));
        return;
    }
    s.Deadline = GangMilliseconds() + gang.DeadlineMilliseconds;
}

// Runs wait before erasing in line mode and with serial numbers: the same
// device right after its success is not programmed twice (line mode), and
// a device gets its number once it has been identified.
void AnswerHold(Gang& gang, Station& s)
{
    if (!s.Out.HoldAsked || s.HoldAnswered)
        return;
    if (s.Ticket) {
        AwaitNumber(gang, s);
        return;
    }
    bool same = gang.Options.Continuous && !s.Out.Uid.empty() && s.Out.Uid == s.LastSuccessUid;
    if (same) {
        s.SkippedSame = true;
        ReleaseHold(gang, s, false);
        return;
    }
    s.SameAnnounced = false;
    // Nothing is erased that could not be recorded.
    if (!RecordStillAppendable(gang)) {
        ReleaseHold(gang, s, false, "not programmed: " + gang.RecordTrouble);
        return;
    }
    if (gang.Options.Serial.empty()) {
        ReleaseHold(gang, s, true);
        return;
    }
    std::string refusal = SerialRefusal(gang, s);
    if (!refusal.empty()) {
        ReleaseHold(gang, s, false, "not programmed: " + refusal);
        return;
    }
    s.Ticket = ++gang.Tickets;
    gang.Database->Ask(s.Ticket, s.Out.Uid);
    AwaitNumber(gang, s);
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
    if (count > 1 && Ending.load() == EndHangUp)
        Say(gang, "The terminal was closed: every run ends now.");
    else if (count > 1 && Ending.load() == EndLostDisplay)
        Say(gang, "The window's display is gone: every run ends now.");
    else if (gang.Windowed)
        Say(gang, count == 1 ? "Stop: runs past synchronisation finish, the others stop."
                             : "Every run ends now.");
    else
        Say(gang, count == 1 ? "Ctrl-C: runs past synchronisation finish, the others stop (Ctrl-C again ends "
                               "them all at once)."
                             : "Ctrl-C again: every run ends now.");
    // Each engine process knows its stage and stops only while it is still
    // synchronising; the second Ctrl-C ends them all.
    for (Station& s : gang.Stations) {
        if (s.Child && count == 1) {
            GangInterrupt(s.Child);
        } else if (s.Child) {
            GangKill(s.Child);
            s.EndedByGang = true;
        }
    }
}

// Milliseconds until the gang must look without being woken: the next
// look at the firmware file, a run's deadline, a port's next start.
uint32_t NextDeadlineIn(const Gang& gang)
{
    uint64_t now = GangMilliseconds();
    uint64_t next = now + 60000;
    if (gang.FileTaken && gang.NextFileLook < next)
        next = gang.NextFileLook;
    bool stopping = gang.InterruptsSeen > 0 || !gang.RecordTrouble.empty();
    for (const Station& s : gang.Stations) {
        // The line database's thread wakes the gang when it answers; a
        // device waiting for its number is also looked at now and then, so
        // that "no answer within 5 s" shows when the database hangs.
        if (s.Child && s.Ticket && !s.HoldAnswered && now + AwaitingLookMilliseconds < next)
            next = now + AwaitingLookMilliseconds;
        if (s.Child && !s.Killed && s.Deadline + 1 < next)
            next = s.Deadline + 1;
        if (!s.Child && !s.Done && !stopping && s.NextStart < next)
            next = s.NextStart;
    }
    return next > now ? static_cast<uint32_t>(next - now) : 0;
}

int Run(Gang& gang)
{
    for (;;) {
        uint64_t passed = GangMilliseconds();
        bool more = RunStep(gang);
        DrawStatus(gang);
        if (!more)
            break;
        WaitForNextPass(gang, passed);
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
    NoticeFirmwareChange(gang);
    bool stopping = gang.InterruptsSeen > 0 || !gang.RecordTrouble.empty();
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

void WaitForNextPass(const Gang& gang, uint64_t passStarted)
{
    // Asleep until an engine writes or ends, a signal or a wake comes, or
    // the next deadline; then at most one pass per pause. Waiting first
    // wakes once for an engine that writes less often than every pause
    // (a single port's progress), and the pause still gathers the output
    // of many ports into one pass.
    std::vector<GangChild*> children;
    for (const Station& s : gang.Stations)
        children.push_back(s.Child);
    GangWaitForOutput(children, NextDeadlineIn(gang));
    uint32_t pause = PassPause(gang, LoopMilliseconds);
    uint64_t spent = GangMilliseconds() - passStarted;
    if (spent < pause)
        GangSleep(static_cast<uint32_t>(pause - spent));
}

uint32_t PassPause(const Gang& gang, uint32_t usual)
{
    const uint32_t awaitingMilliseconds = 2;
    for (const Station& s : gang.Stations)
        if (s.Child && s.Ticket && !s.HoldAnswered && s.DatabaseWait.empty())
            return awaitingMilliseconds;
    return usual;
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

namespace {
int RunGang(Gang& gang);
}  // namespace

int SignalsFromOutside()
{
    int outside = Interrupts.load() - (StopRaised.load() ? 1 : 0);
    return outside > 0 ? outside : 0;
}

void EndRunsAsSecondCtrlC()
{
    EndEverything.store(true);
    GangWake();
}

void EndRunsForLostDisplay()
{
    EndAtOnce(EndLostDisplay);
    GangWake();
}

int GangMain(int argc, char* argv[])
{
    Gang gang;
    std::string problem = ParseGangOptions(argc, argv, &gang.Options);
    if (gang.Options.Help) {
        ConsolePrintf(stdout, "%s", GangUsage);
        return 0;
    }
    if (!problem.empty()) {
        ConsolePrintf(stderr, "roz4400-gang: %s\n%s", problem.c_str(), GangUsage);
        return 2;
    }
    // The firmware is taken once: its bytes as they are on disk (checked
    // against --expect-sha256), then a private copy that every engine reads,
    // so that every device gets exactly the image checked and recorded here.
    std::string error;
    if (!ReadWholeFile(gang.Options.Firmware, &gang.FileBytes, &error)) {
        ConsolePrintf(stderr, "roz4400-gang: the firmware %s does not read: %s\n", gang.Options.Firmware.c_str(),
                     error.c_str());
        return 2;
    }
    gang.FileTaken = true;
    if (!gang.Options.ExpectSha256.empty() && gang.Options.ExpectSha256 != TakenSha256(gang)) {
        ConsolePrintf(stderr,
                     "roz4400-gang: the firmware %s is not the one expected: its sha256 is %s, expected %s\n",
                     gang.Options.Firmware.c_str(), gang.FileSha256.c_str(), gang.Options.ExpectSha256.c_str());
        return 2;
    }
    if (!GangPrivateCopy(gang.FileBytes, FirmwareIsBinary(gang.Options.Firmware) ? "firmware.bin" : "firmware.hex",
                         &gang.Options.ImagePath, &error)) {
        ConsolePrintf(stderr, "roz4400-gang: no private copy of the firmware can be made: %s\n", error.c_str());
        return 2;
    }
    int status = RunGang(gang);
    ReleaseTakenImage(gang);
    return status;
}

void ReleaseTakenImage(Gang& gang)
{
    GangRemovePrivateCopy(gang.Options.ImagePath);
    gang.Options.ImagePath.clear();
}

namespace {

// The line database, before any port is opened: the connection, the
// tables, and the rows an earlier run left in the spool. False (the gang
// ends with status 2) with the database's own words.
bool OpenLineDatabase(Gang& gang)
{
    const GangOptions& o = gang.Options;
    std::string folder = GangStateFolder();
    if (folder.empty()) {
        ConsolePrintf(stderr, "roz4400-gang: no folder for the line database's spool (XDG_STATE_HOME or "
                              "~/.local/state cannot be made)\n");
        return false;
    }
    // One spool per station and database: the next start with the same
    // two writes what it holds.
    std::string spool = folder + "/line-db-spool-" + FileNamePart(gang.StationName) + "-" +
                        Sha256Of(o.LineDb + "\n" + gang.StationName).substr(0, 12) + ".txt";
    std::string error;
    int written = 0;
    gang.Database = LineDbWorker::Start(o.LineDb, gang.StationName, spool, o.SerialFirst,
                                        o.Serial.empty() ? LineDbLargestSerial : o.SerialLast, &error, &written);
    if (!gang.Database) {
        ConsolePrintf(stderr, "roz4400-gang: the line database %s cannot be used: %s\n", o.LineDb.c_str(),
                     error.c_str());
        return false;
    }
    gang.Database->OnChange(GangWake);
    if (written)
        Say(gang, std::to_string(written) + (written == 1 ? " run" : " runs") + " kept in the spool " + spool +
                      " written to the line database.");
    return true;
}

// The rows still queued are written (a few seconds at most); what the
// database did not take stays in the spool for the next start.
void CloseLineDatabase(Gang& gang)
{
    if (!gang.Database)
        return;
    gang.Database->Drain(10000);
    int waiting = gang.Database->Waiting();
    gang.Database.reset();
    if (waiting)
        Say(gang, std::to_string(waiting) + (waiting == 1 ? " run waits" : " runs wait") +
                      " in the spool: written to the line database when it is back, at the latest at the next "
                      "start.");
}

// Everything after the firmware was taken; the exit status.
int RunGang(Gang& gang)
{
    std::string error;
    if (!LoadProgrammedImage(gang.Options, &gang.Image, &error)) {
        // The engine's words name the private copy; the operator knows the file.
        for (std::size_t at; (at = error.find(gang.Options.ImagePath)) != std::string::npos;)
            error.replace(at, gang.Options.ImagePath.size(), gang.Options.Firmware);
        ConsolePrintf(stderr, "roz4400-gang: the firmware %s does not load:\n%s", gang.Options.Firmware.c_str(),
                     error.c_str());
        return 2;
    }
    if (!gang.Options.Record.empty() && !RecordAppendable(gang.Options.Record, &error)) {
        ConsolePrintf(stderr, "roz4400-gang: the record %s cannot be appended: %s\n", gang.Options.Record.c_str(),
                     error.c_str());
        return 2;
    }
    gang.StationName = gang.Options.Station.empty() ? GangHostName() : gang.Options.Station;
    if (!gang.Options.LineDb.empty() && !OpenLineDatabase(gang))
        return 2;
    const char* engine = std::getenv("ROZ_ZOZEDEDA");
    gang.Engine = engine && *engine ? engine : GangEngineProgram();
    if (!gang.Options.Record.empty()) {
        gang.LogFolder = gang.Options.Record + ".logs";
        if (!GangMakeFolder(gang.LogFolder)) {
            ConsolePrintf(stderr, "roz4400-gang: cannot make the log folder %s\n", gang.LogFolder.c_str());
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
    // Line mode and serial numbers hold every run before erasing.
    GangSetEnvironment("ROZ_GANG", gang.Options.Continuous || !gang.Options.Serial.empty() ? "hold" : "progress");
    GangOnInterrupt(OnInterrupt);
    GangOnHangUp(OnHangUp);
    int status;
    if (gang.Options.Window) {
        gang.Windowed = true;
        status = GangWindowMain(gang);
    } else {
        gang.InPlace = GangStatusInPlace();
        status = Run(gang);
    }
    CloseLineDatabase(gang);
    return status;
}

}  // namespace
