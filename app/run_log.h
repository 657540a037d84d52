// Each run's log kept as a file in the user's data folder, so that a
// technician can send it to support: one file a run, named after the time the
// run started, the newest RunLogsKept kept.
#pragma once

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <string>

enum { RunLogsKept = 50 };

// The folder that holds the run logs: <XDG data home>/roz4400/run-logs on
// Linux, %APPDATA%\roz4400\run-logs on Windows. Empty when the user has no
// such folder. One platform file each: run_log_posix.cpp, run_log_win32.cpp.
std::filesystem::path RunLogFolder();

// Starts the log file of a run that starts now: creates the folder when it is
// missing, opens a new file in it and removes the oldest files beyond
// RunLogsKept. False when no file could be made (RunLogPath still names the
// folder or file tried).
bool OpenRunLog();
// Appends text to the open run log; nothing happens when none is open.
// Callable from any thread.
void AppendRunLog(const char* text, std::size_t length);
// Writes the rest out and closes the file.
void CloseRunLog();
// The file last opened (or tried), as UTF-8 text.
std::string RunLogPath();

// The file name for a run started at `local` time; serial tells apart runs
// started in the same second. Names sort in the order the runs started.
std::string RunLogFileName(const std::tm& local, int serial);
// Removes the oldest run logs in folder until at most `keep` are left.
void PruneRunLogs(const std::filesystem::path& folder, std::size_t keep);
