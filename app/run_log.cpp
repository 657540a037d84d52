// The run log file: written as the log grows, so that nothing is lost when
// the window closes during a run.
#include "app/run_log.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Guards LogFile and LogPathText together. It is not recursive, and OpenRunLog calls PruneRunLogs
// while holding it, so PruneRunLogs must not lock it.
std::mutex LogMutex;
std::ofstream LogFile;
std::string LogPathText;

// More than 8 characters, so that prefix and suffix cannot overlap and something stands between
// them: "run-.log" is refused.
bool IsRunLogName(const std::string& name)
{
    return name.size() > 8 && name.compare(0, 4, "run-") == 0 && name.compare(name.size() - 4, 4, ".log") == 0;
}

}  // namespace

std::string RunLogFileName(const std::tm& local, int serial)
{
    char name[64];
    // Zero padding makes text order equal time order, which PruneRunLogs sorts by; tm_year 125
    // with tm_mon 0 gives "run-202501".
    std::snprintf(name, sizeof name, "run-%04d%02d%02d-%02d%02d%02d-%02d.log", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, serial);
    return name;
}

void PruneRunLogs(const fs::path& folder, std::size_t keep)
{
    std::error_code error;
    std::vector<fs::path> logs;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code kindError;
        if (it->is_regular_file(kindError) && IsRunLogName(it->path().filename().u8string()))
            logs.push_back(it->path());
    }
    if (logs.size() <= keep)
        return;
    std::sort(logs.begin(), logs.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().u8string() < b.filename().u8string(); });
    // With 53 logs and keep 50, indexes 0 to 2 go, the oldest names. A file that cannot be removed
    // is passed over.
    for (std::size_t i = 0; i + keep < logs.size(); ++i) {
        std::error_code removeError;
        fs::remove(logs[i], removeError);
    }
}

bool OpenRunLog()
{
    std::lock_guard<std::mutex> hold(LogMutex);
    if (LogFile.is_open())
        LogFile.close();
    fs::path folder = RunLogFolder();
    // Set before the first return, so that RunLogPath has the folder to name on failure.
    LogPathText = folder.u8string();
    if (folder.empty())
        return false;
    std::error_code error;
    fs::create_directories(folder, error);
    // Judged by the folder itself, since create_directories also returns false when it already
    // exists.
    if (!fs::is_directory(folder, error))
        return false;

    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (const std::tm* converted = std::localtime(&now))
        local = *converted;
    for (int serial = 1; serial < 100; ++serial) {
        fs::path path = folder / fs::u8path(RunLogFileName(local, serial));
        std::error_code existsError;
        // A name in use, or one that cannot be checked, moves on to the next serial, as opening
        // would truncate an earlier log.
        if (fs::exists(path, existsError) || existsError)
            continue;
        LogFile.open(path, std::ios::out | std::ios::trunc);  // text mode: CR LF line ends on Windows
        LogPathText = path.u8string();
        if (!LogFile.is_open())
            return false;
        // Pruned after opening, so the new file counts among those kept.
        PruneRunLogs(folder, RunLogsKept);
        return true;
    }
    return false;
}

void AppendRunLog(const char* text, std::size_t length)
{
    std::lock_guard<std::mutex> hold(LogMutex);
    if (LogFile.is_open())
        LogFile.write(text, static_cast<std::streamsize>(length));
}

void CloseRunLog()
{
    std::lock_guard<std::mutex> hold(LogMutex);
    if (LogFile.is_open())
        LogFile.close();
}

std::string RunLogPath()
{
    std::lock_guard<std::mutex> hold(LogMutex);
    // Copied under the lock; CloseRunLog leaves the path in place.
    return LogPathText;
}
