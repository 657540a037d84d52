// The Linux side of running the Windows programs under Wine (see wine_host.h).
#include "wine_host.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

// Runs programs from Linux and drives a window through command-line tools. Child starts a process
// with the argument vector from ArgvOf and this environment, and polls it until its status and
// processor time are stored. The path and settings functions build on WINEPREFIX as Env returns
// it, with PrefsEncoded and PrefsValue as the two directions of one encoding. The window functions
// are Shell commands for xdotool and xclip, with fixed pauses where the window needs time to
// react.
extern char** environ;

// An unset variable and an empty one look the same to the caller.
std::string Env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string DosDevice(const std::string& name)
{
    return Env("WINEPREFIX") + "/dosdevices/" + name;
}

std::string WindowsPath(const std::string& unixPath)
{
    std::string path = "Z:" + unixPath;
    for (char& c : path)
        if (c == '/')
            c = '\\';
    return path;
}

// The status is the raw one from pclose, so a command that exits with 1 gives 256 on Linux; -1
// means it could not be started. Reading goes on until every holder of the pipe has closed it, so
// a background process must have its output redirected or this call waits for it.
std::string Shell(const std::string& command, int* status)
{
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        if (status)
            *status = -1;
        return output;
    }
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, got);
    int result = pclose(pipe);
    if (status)
        *status = result;
    return output;
}

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<char*> ArgvOf(const std::vector<std::string>& words)
{
    std::vector<char*> argv;
    for (const std::string& w : words)
        argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    return argv;
}

void SleepMs(int milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// --- processes ---------------------------------------------------------------

Child::Child(const std::vector<std::string>& args, const std::string& outputFile)
{
    // args needs at least one word, and the first must be a path, since posix_spawn does not
    // search PATH.
    std::vector<char*> argv = ArgvOf(args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string out = outputFile.empty() ? "/dev/null" : outputFile;
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // After a failed start pid_ is set to -1, which makes Running false, Wait return -1 at once
    // and Stop do nothing.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

// Clearing pid_ keeps later calls from signalling a number the system may have given to another
// process. A process ended by SIGKILL gets status 128 + 9 = 137.
void Child::Reaped(int status, double cpuSeconds)
{
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    cpuSeconds_ = cpuSeconds;
    pid_ = -1;
}

static double CpuSecondsOf(const rusage& usage)
{
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
}

// Polls every 10 ms with wait4, which hands over the resource usage together with the status. The
// limit is inclusive, so Wait(0) still checks once.
int Child::Wait(int milliseconds)
{
    for (int waited = 0; pid_ > 0 && waited <= milliseconds; waited += 10) {
        int status = 0;
        rusage usage{};
        if (wait4(pid_, &status, WNOHANG, &usage) == pid_) {
            Reaped(status, CpuSecondsOf(usage));
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pid_ > 0 ? -1 : status_;
}

// Asks with SIGTERM, allows about 3 s, then uses SIGKILL and waits without a limit, so the process
// is reaped before its owner goes on.
void Child::Stop()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    if (Wait(3000) < 0 && pid_ > 0) {
        kill(pid_, SIGKILL);
        int status = 0;
        rusage usage{};
        wait4(pid_, &status, 0, &usage);
        Reaped(status, CpuSecondsOf(usage));
    }
}

// --- the window's settings in the prefix ------------------------------------

std::string AppDataDir()
{
    std::string users = Env("WINEPREFIX") + "/drive_c/users";
    std::string found;
    if (DIR* dir = opendir(users.c_str())) {
        while (struct dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            // Public is not a person's profile. If several profiles have the folder, the last one
            // readdir returns is used.
            if (name == "." || name == ".." || name == "Public")
                continue;
            std::string roaming = users + "/" + name + "/AppData/Roaming";
            struct stat info;
            if (stat(roaming.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
                found = roaming;
        }
        closedir(dir);
    }
    return found;
}

std::string PrefsPath()
{
    return AppDataDir() + "/dudavovu/dudavovu.prefs";
}

std::string PrefsEncoded(const std::string& value)
{
    std::string encoded;
    for (char c : value) {
        // Without the unsigned conversion a negative char would be widened and print far more than
        // three octal digits. The byte 0xC3 becomes \303.
        unsigned char byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            encoded += "\\\\";
        } else if (c == '\n') {
            encoded += "\\n";
        } else if (c == '\r') {
            encoded += "\\r";
        } else if (byte < 32 || byte >= 0x7F) {
            char octal[8];
            std::snprintf(octal, sizeof octal, "\\%03o", byte);
            encoded += octal;
        } else {
            encoded += c;
        }
    }
    return encoded;
}

bool WritePrefs(const std::string& file, const std::string& folder, const std::string& port,
                const std::string& appDataDir)
{
    std::string appData = appDataDir.empty() ? AppDataDir() : appDataDir;
    if (appData.empty())
        return false;
    // The result is not looked at: an existing folder is fine, and with no folder the stream below
    // fails to open.
    mkdir((appData + "/dudavovu").c_str(), 0755);
    std::ofstream out(appData + "/dudavovu/dudavovu.prefs", std::ios::binary);
    out << "; FLTK preferences file format 1.0\n[.]\n\nfile:" << PrefsEncoded(file)
        << "\ndefdir:" << PrefsEncoded(folder) << "\nport:" << PrefsEncoded(port) << "\n";
    return static_cast<bool>(out);
}

std::string PrefsValue(const std::string& prefs, const std::string& key)
{
    std::istringstream lines(prefs);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // The colon is part of the comparison, so the key "file" does not match a line starting
        // with "filename:".
        if (line.compare(0, key.size() + 1, key + ":") != 0)
            continue;
        std::string value;
        for (std::size_t i = key.size() + 1; i < line.size(); ++i) {
            // Octal is tried before the single-character escapes, or \303 would decode to the text
            // 303. Here it gives 3 * 64 + 0 * 8 + 3 = 195, the byte 0xC3.
            if (line[i] == '\\' && i + 3 < line.size() && std::isdigit(static_cast<unsigned char>(line[i + 1]))) {
                value += static_cast<char>(((line[i + 1] - '0') << 6) + ((line[i + 2] - '0') << 3) +
                                           (line[i + 3] - '0'));
                i += 3;
            } else if (line[i] == '\\' && i + 1 < line.size()) {
                char next = line[++i];
                value += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
            } else {
                value += line[i];
            }
        }
        return value;
    }
    return "";
}

// --- the window on the X display ---------------------------------------------

unsigned long FindShownWindow(const std::string& title)
{
    // The title sits in a regular expression inside single quotes, so it must hold no quote and no
    // character special to the expression.
    std::istringstream ids(Shell("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null"));
    unsigned long xid = 0;
    // Only the first id is taken; empty output leaves 0.
    ids >> xid;
    return xid;
}

void ClickInWindow(unsigned long xid, int x, int y)
{
    Shell("xdotool mousemove --window " + std::to_string(xid) + " " + std::to_string(x) + " " +
          std::to_string(y) + " click 1 2>/dev/null");
}

void PressKeys(const std::string& keys)
{
    Shell("xdotool key --delay 60 " + keys + " 2>/dev/null");
}

// The clipboard is emptied first, so a copy that does not happen gives "" and not the text of an
// earlier call. The two pauses let the click take effect and the copy reach the clipboard.
std::string TextThroughClipboard(unsigned long xid, int x, int y)
{
    // xclip stays in the background as the clipboard's owner: not on our pipe.
    Shell("printf '' | xclip -selection clipboard >/dev/null 2>&1");
    ClickInWindow(xid, x, y);
    SleepMs(150);
    PressKeys("ctrl+a ctrl+c");
    SleepMs(450);
    std::string text = Shell("xclip -o -selection clipboard 2>/dev/null");
    std::string clean;
    for (char c : text)
        if (c != '\r')
            clean += c;
    return clean;
}
