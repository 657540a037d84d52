// What one engine process tells roz4400-gang: its log on standard output
// (part, part ID, boot code, unique ID, failure number and reason) and its
// stages on standard error ("@stage N STEP STEPS", "@hold"; see
// console/zozededa.cpp). Fed in pieces as they arrive; only whole lines
// count.
#pragma once

#include <string>

struct RunOutput {
    std::string Part;      // "LPC1768"
    std::string PartId;    // "0x26013F37"
    std::string BootCode;  // the K answer's two numbers as received: "13 4"
    std::string Uid;       // "0x... 0x... 0x... 0x...", empty when not read
    int Stage = 0;         // the engine's RunStage, 0 before the first
    int Step = 0;          // sector k of n while programming
    int Steps = 0;
    bool HoldAsked = false;     // "@hold" came: the process waits before erasing
    bool FailureSeen = false;   // "Error number N occured!"
    int Code = 0;
    std::string Reason;         // after the first "Reason: "
    bool Finished = false;      // "Download Finished"
    bool Launched = false;      // "Now launching the brand new code": the go command went out
    bool Verified = false;      // "Download Finished and Verified correct": every copy compared
    std::string Difference;     // where the flash does not hold the image: "first at 0x00001234"
    std::string Heard;          // the last "Heard ..." line after a failed synchronisation
    std::string NotBootLoader;  // something answers but is not the boot loader: what was heard, and what to do

    std::string LogPending;     // a log line not yet ended
    std::string StagePending;
    bool BootCodeSecondLine = false;
};

// Takes what came on standard output (the log) or standard error.
void TakeLog(RunOutput* run, const char* text, std::size_t length);
void TakeStages(RunOutput* run, const char* text, std::size_t length);

// The stage in words for a status line ("waiting", "erasing", "sector 3 of
// 12", ...) and a percentage of the whole run.
std::string StageWords(const RunOutput& run, bool continuous);
int StagePercent(const RunOutput& run);
