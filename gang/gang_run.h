// The gang's runs, shared by its two faces: the status lines (gang_main.cpp)
// and the production-line window (gang_window.cpp). One Gang holds the
// options, the image as programmed and one Station per port; RunStep makes
// one pass over the ports (starts runs, reads their output, answers their
// hold, ends the ones past their deadline, records the ended ones). Only
// one thread touches a Gang.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gang/gang_options.h"
#include "gang/gang_platform.h"
#include "gang/line_db.h"
#include "gang/run_output.h"

// The image as it is programmed: its vector checksum goes into slot 0x14 on
// the ARM7 parts (LPC2xxx) and 0x1C on the Cortex-M parts. Each digest is
// made when the first run of its kind is recorded.
struct ProgrammedImage {
    std::string Sha256Arm7;
    std::string Sha256CortexM;
    long Bytes = 0;
    // The patched images themselves and the address of their byte 0: a
    // device's serial number goes into a copy for its digest.
    std::vector<uint8_t> Arm7, CortexM;
    uint32_t Base = 0;
};

// One port and the run on it.
struct Station {
    std::string Port;
    GangChild* Child = nullptr;
    RunOutput Out;
    std::FILE* Log = nullptr;
    std::string LogPath;
    std::string Started;
    uint64_t StartedAt = 0;
    uint64_t Deadline = 0;
    bool Killed = false;       // at its deadline
    bool EndedByGang = false;  // at once, by a second Ctrl-C or its like
    std::string HeldBack;      // why the gang answered its hold with "stop" (empty: it did not)
    bool HoldAnswered = false;
    bool SkippedSame = false;
    bool Done = false;
    uint64_t NextStart = 0;
    std::string LastSuccessUid;
    bool SameAnnounced = false;
    bool ResultStale = false;  // line mode: the last result's device is gone, or another answers
    int Passed = 0;
    int Failed = 0;
    std::string Outcome;  // the last counted run's outcome in words
    std::string Shown;    // the status line last printed (appended mode)
    // Serial numbers: the question to the line database for this run's
    // device (0: none asked), its number (decimal) and its bytes as handed to
    // the engine (in flash order, at Options.SerialAt), and why it waits
    // (the database's trouble; empty while it does not).
    int Ticket = 0;
    std::string Serial;
    std::vector<uint8_t> SerialBytes;
    std::string DatabaseWait;
};

struct Gang {
    GangOptions Options;
    ProgrammedImage Image;
    std::string Engine;
    std::string LogFolder;
    uint64_t DeadlineMilliseconds = 0;
    std::vector<Station> Stations;
    // The firmware file as taken at start (its private copy is
    // Options.ImagePath): its bytes, and their sha256 once asked for
    // (TakenSha256); what was last said of the file on disk ("" while it is
    // unchanged) and when to look again.
    bool FileTaken = false;
    std::string FileBytes;
    std::string FileSha256;
    std::string FileNow;
    uint64_t NextFileLook = 0;
    // Why the record can no longer be appended; once set, no new run starts.
    std::string RecordTrouble;
    bool InPlace = false;
    int Drawn = 0;  // status lines on screen (in-place mode)
    int RunNumber = 0;
    int InterruptsSeen = 0;
    // Where messages go instead of standard output (the window), and
    // whether the stops come from its buttons rather than Ctrl-C.
    std::function<void(const std::string&)> Message;
    bool Windowed = false;
    // The line database (--line-db; null without), this station's name in
    // it and in the record, and whether the end of the numbers was said.
    std::unique_ptr<LineDbWorker> Database;
    std::string StationName;
    int Tickets = 0;
    bool NumbersRunOutSaid = false;
};

// One pass over the ports. False once every port is done (or stopped and
// its process ended): nothing is left to wait for.
bool RunStep(Gang& gang);

// Between two passes (`passStarted`: GangMilliseconds() as the last one
// began): at most one pass per 50 ms while engines write, and otherwise
// asleep in the system (GangWaitForOutput) until an engine writes or ends,
// a Ctrl-C, a hang-up or GangWake comes, or the gang's next deadline (the
// firmware file's next look, a run's deadline, a port's next start).
void WaitForNextPass(const Gang& gang, uint64_t passStarted);

// The pause before the next pass: `usual`, or a few milliseconds while a
// device waits for its serial number (the answer is handed to its engine at
// the next pass; the device waits on it).
uint32_t PassPause(const Gang& gang, uint32_t usual);

// The totals as the last lines, and the exit status.
int SayTotals(Gang& gang);

// Ready for another round (the window's Start): every port is started again
// and a stop asked earlier is forgotten. Counts and line-mode memory stay.
void RestartRuns(Gang& gang);

// Asks the runs to stop as the first Ctrl-C does (once a round, however
// often it is asked), or to end at once as the second does. Safe from any
// thread; each wakes the waiting pass (GangWake). In the window only
// EndRunsAsSecondCtrlC ends runs past synchronisation; signals there only
// stop new runs.
void StopRunsAsCtrlC();
void EndRunsAsSecondCtrlC();
// Ends the runs at once because the window's display is gone (the runs are
// recorded with that reason). Safe from any thread.
void EndRunsForLostDisplay();

// Removes the private copy of the firmware; the last thing before exit.
void ReleaseTakenImage(Gang& gang);

// SIGINT and SIGTERM (Ctrl-C) since the round began, the window's own Stop
// not counted.
int SignalsFromOutside();

// The window (gang_window.cpp; gang_window_none.cpp where the toolkit is
// missing; on POSIX gang_window_module.cpp, which loads gang_window.cpp as
// a module and calls its entry): runs `gang` until the window is closed;
// the exit status.
int GangWindowMain(Gang& gang);
extern "C" int RozGangWindowMain(Gang* gang);
