/*
 * Turns one engine process's output, arriving in pieces of any size, into the fields of a
 * RunOutput. TakeLog and TakeStages each append to a pending buffer of their own, cut whole lines
 * from it and pass these to LogLine or StageLine, which know a line by its prefix and ignore
 * others. What must survive between calls is kept in the RunOutput, so each process needs its own,
 * with its pieces fed in order. StageWords and StagePercent only read the stage fields.
 */
#include "gang/run_output.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool StartsWith(const std::string& text, const char* prefix)
{
    // A text shorter than the prefix compares unequal, so short lines need no length check first.
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

std::string Trim(const std::string& text)
{
    std::size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos)
        return "";
    std::size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(start, end - start + 1);
}

bool AllDigits(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

void LogLine(RunOutput* run, const std::string& raw)
{
    std::string line = Trim(raw);
    // The boot code spans two lines: "13" sets the flag, and "4" right after it makes "13 4". The
    // flag is cleared whatever comes next, so a line that is not a number goes through the
    // ordinary checks below.
    if (run->BootCodeSecondLine) {
        run->BootCodeSecondLine = false;
        if (AllDigits(line)) {
            run->BootCode += " " + line;
            return;
        }
    }
    // The log's lines may follow progress dots ("Synchronizing ... OK").
    if (StartsWith(line, "Read bootcode version: ")) {
        std::string value = Trim(line.substr(23));
        if (AllDigits(value)) {
            run->BootCode = value;
            run->BootCodeSecondLine = true;
        }
    } else if (StartsWith(line, "Read part ID: ")) {
        std::string value = line.substr(14);
        // The name ends at the comma before the sizes; a name may hold
        // commas of its own ("LPC11U14(FBD,FET)48/201").
        std::size_t sizes = value.find(" kiB FLASH");
        std::size_t comma = sizes == std::string::npos ? std::string::npos : value.rfind(',', sizes);
        // The part ID is in the last parentheses, since the name may have a pair of its own. It is
        // taken even when the sizes are absent and Part stays unset.
        std::size_t open = value.rfind('(');
        std::size_t close = value.rfind(')');
        if (comma != std::string::npos)
            run->Part = Trim(value.substr(0, comma));
        if (open != std::string::npos && close != std::string::npos && close > open)
            run->PartId = value.substr(open + 1, close - open - 1);
    } else if (StartsWith(line, "Read unique ID: ")) {
        unsigned words[4];
        // The scan only checks that four hex words are there; the text itself is kept as received.
        if (std::sscanf(line.c_str() + 16, "0x%x 0x%x 0x%x 0x%x", &words[0], &words[1], &words[2], &words[3]) == 4)
            run->Uid = Trim(line.substr(16));
    } else if (StartsWith(line, "Error number ")) {
        run->FailureSeen = true;
        run->Code = std::atoi(line.c_str() + 13);
    } else if (StartsWith(line, "Reason: ") && run->Reason.empty()) {
        // The first reason is the closest to the cause: an unknown part's
        // reason comes right after its part ID, before the failure's own.
        run->Reason = line.substr(8);
        if (!run->Reason.empty() && run->Reason.back() == '.')
            run->Reason.pop_back();
    } else if (StartsWith(line, "Download Finished")) {
        run->Finished = true;
        run->Verified = StartsWith(line, "Download Finished and Verified correct");
    } else if (StartsWith(line, "Now launching the brand new code")) {
        run->Launched = true;
    } else if (StartsWith(line, "Verify failed: the flash differs from the firmware") && run->Difference.empty()) {
        // "..., first at 0x00001234; ..." or "... between 0x... and 0x... (...); ..."
        std::string where = Trim(line.substr(50));
        if (StartsWith(where, ","))
            where = Trim(where.substr(1));
        // Without a semicolon, find gives npos and the whole rest is kept.
        run->Difference = where.substr(0, where.find(';'));
    } else if (StartsWith(line, "Heard ")) {
        run->Heard = line;
    } else if (StartsWith(line, "The device's application is running")) {
        // The "Heard" line has to come before this one to be joined to it.
        run->NotBootLoader = run->Heard.empty() ? line : run->Heard + " " + line;
    }
}

void StageLine(RunOutput* run, const std::string& line)
{
    int stage = 0, step = 0, steps = 0;
    // Scanned into locals, so an incomplete "@stage" line leaves the previous stage as it was.
    if (std::sscanf(line.c_str(), "@stage %d %d %d", &stage, &step, &steps) == 3) {
        run->Stage = stage;
        run->Step = step;
        run->Steps = steps;
    } else if (StartsWith(line, "@hold")) {
        run->HoldAsked = true;
    }
}

// "ab\ncd" handles "ab" and keeps "cd"; a following "e\n" then handles "cde". An end without a
// newline stays pending.
template <typename Handle>
void TakeLines(std::string* pending, const char* text, std::size_t length, Handle handle)
{
    pending->append(text, length);
    std::size_t start = 0;
    for (;;) {
        std::size_t end = pending->find('\n', start);
        if (end == std::string::npos)
            break;
        handle(pending->substr(start, end - start));
        start = end + 1;
    }
    pending->erase(0, start);
}

}  // namespace

void TakeLog(RunOutput* run, const char* text, std::size_t length)
{
    TakeLines(&run->LogPending, text, length, [run](const std::string& line) { LogLine(run, line); });
}

void TakeStages(RunOutput* run, const char* text, std::size_t length)
{
    TakeLines(&run->StagePending, text, length, [run](const std::string& line) { StageLine(run, line); });
}

std::string StageWords(const RunOutput& run, bool continuous)
{
    switch (run.Stage) {
    case 0:
        return "starting the engine";
    case 1:
        return continuous ? "waiting for a device" : "synchronising";
    case 2:
        return "identifying";
    case 3:
        return "erasing";
    case 4:
        return "sector " + std::to_string(run.Step) + " of " + std::to_string(run.Steps);
    default:
        return "starting the new code";
    }
}

int StagePercent(const RunOutput& run)
{
    switch (run.Stage) {
    case 0:
    case 1:
        return 0;
    case 2:
        return 2;
    case 3:
        return 5;
    case 4:
        // Multiplies before the integer division: sector 3 of 12 gives 5 + 270 / 12 = 27, and the
        // last sector 95, below the final stage's 98. Zero steps would divide by zero.
        return run.Steps > 0 ? 5 + 90 * run.Step / run.Steps : 5;
    default:
        return 98;
    }
}
