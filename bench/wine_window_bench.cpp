// wine_window_bench: does the Windows window slow the transfer down under
// Wine?
//
// The Windows programs run under Wine on COMn of the Wine prefix ($WINEPREFIX,
// dosdevices/comN linked to the simulator's pseudo-terminal), the simulated
// LPC1768 runs in this process with 115200 baud line-rate pacing and flash
// timing, and the same firmware file (Intel HEX, the 512 KiB image unless
// --kib says otherwise) goes to the part twice, each time to a fresh
// simulator whose flash is checked afterwards:
//
//   console  zozededa.exe started by Wine with the window's argument vector
//            ("-NXPARM -wipe -debug2 -hex FILE \\.\COMn 115200 14746");
//            timed from the start of the Wine process;
//   window   roz4400.exe, already up with the file and the port remembered
//            in its settings, "Start Update" clicked through the X server
//            (xdotool); timed from the click.
//
// Both runs end when the simulator accepts the go command, the last command
// of every update; the window's log is then read through the clipboard
// (xclip) and must end with "Updated" (the outcome line after "Done") and
// hold no "Error number". The run
// therefore covers everything a user waits for after the command or the
// click: Wine starting the console program, reading the file, the dialogue.
//
// Output, one summary line per figure:
//   wine-console-NAME ratio=R wall=W.WWs line=L.LLs bound=B.BBs load=X status=...
//   wine-window-NAME ratio=R window/console=Q wall=W.WWs line=L.LLs bound=B.BBs load=X status=...
// ratio = line-rate bound (the simulator's Stats.boundSeconds) / wall time;
// window/console = window wall / console wall (target at most 1.05);
// line = first byte from the host to the go command (the dialogue alone,
// without Wine starting the console program or the click reaching the
// window: wall - line is that start-up, printed with the runs' figures).
// Exit status 1 only when an update failed or left the wrong flash; missed
// targets are reported, never an error.
//
// Needs DISPLAY (bench/wine-window-vs-console.sh starts Xvfb), WINEPREFIX (a
// booted prefix), xdotool and xclip.
//
//   wine_window_bench --wine WINE --roz4400 EXE --zozededa EXE [--kib N] [--com N]
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "sim/lpc_sim.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const char Title[] = "ROZ-4400 Update Tool";
const double BoundTarget = 0.97;
const double WindowSlowdownLimit = 1.05;

double SecondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

void SleepMs(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

std::string Env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string WindowsPath(const std::string& unixPath)
{
    std::string path = "Z:" + unixPath;
    for (char& c : path)
        if (c == '/')
            c = '\\';
    return path;
}

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string TailOf(const std::string& text)
{
    return text.size() > 1200 ? "..." + text.substr(text.size() - 1200) : text;
}

// Runs a shell command; returns its standard output.
std::string Shell(const std::string& command)
{
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return output;
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, got);
    pclose(pipe);
    return output;
}

// A background process with its output in a file; ended by its id.
class Child {
public:
    Child(const std::vector<std::string>& args, const std::string& outputFile)
    {
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() { Stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Started() const { return pid_ > 0 || status_ >= 0; }
    // True once the process has ended; its exit status is then Status().
    bool Ended()
    {
        if (pid_ > 0) {
            int status = 0;
            rusage usage{};
            if (wait4(pid_, &status, WNOHANG, &usage) == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                cpuSeconds_ = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                              usage.ru_stime.tv_usec / 1e6;
                pid_ = -1;
            }
        }
        return pid_ <= 0;
    }
    int Status() const { return status_; }
    // User and system time of the ended process (its Wine threads).
    double CpuSeconds() const { return cpuSeconds_; }
    bool WaitEnd(double seconds)
    {
        Clock::time_point start = Clock::now();
        while (!Ended() && SecondsBetween(start, Clock::now()) < seconds)
            SleepMs(20);
        return Ended();
    }
    void Stop()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        if (!WaitEnd(10)) {
            kill(pid_, SIGKILL);
            WaitEnd(10);
        }
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
    double cpuSeconds_ = 0;
};

struct Setup {
    std::string Wine, Roz4400, Zozededa, Folder, Firmware;
    int Com = 3;
    double Limit = 0;  // a guard against a hang, not a timing check
};

lpcsim::Options SimOptions(const Setup& setup)
{
    lpcsim::Options options;
    options.part = "LPC1768";
    options.baud = 115200;
    options.flashTiming = true;
    options.linkPath = Env("WINEPREFIX") + "/dosdevices/com" + std::to_string(setup.Com);
    return options;
}

struct RunResult {
    std::string Failure;   // empty: the update went through
    double WallSeconds = 0;  // start (launch or click) to the go command
    double LineSeconds = 0;  // first byte from the host to the go command
    double LoadBefore = 0;
    double CpuSeconds = 0;   // the Windows program's process, start to end
    lpcsim::Stats Stats;
};

// Watches the simulator until the go command was accepted, `done` says the
// front end gave up, or the time limit passed; fills the times from `start`.
template <typename Done>
void WatchUpdate(const lpcsim::Simulator& sim, Clock::time_point start, double limit, Done done,
                 RunResult* result)
{
    bool sawFirst = false;
    Clock::time_point first = start;
    for (;;) {
        Clock::time_point now = Clock::now();
        lpcsim::Stats stats = sim.GetStats();
        if (!sawFirst && stats.bytesFromHost > 0) {
            sawFirst = true;
            first = now;
        }
        if (stats.started) {
            result->WallSeconds = SecondsBetween(start, now);
            result->LineSeconds = SecondsBetween(first, now);
            return;
        }
        if (done()) {
            result->Failure = "the update ended without starting the part";
            return;
        }
        if (!sawFirst && SecondsBetween(start, now) > 30) {
            result->Failure = "no byte reached the simulator within 30 s";
            return;
        }
        if (SecondsBetween(start, now) > limit) {
            result->Failure = "no go command within the time limit";
            return;
        }
        SleepMs(1);
    }
}

// The flash must hold the image apart from the vector checksum word.
void CheckFlash(const lpcsim::Simulator& sim, const std::vector<uint8_t>& image, RunResult* result)
{
    result->Stats = sim.GetStats();
    if (!result->Failure.empty())
        return;
    std::vector<uint8_t> flash = sim.Flash();
    if (flash.size() < image.size()) {
        result->Failure = "simulated flash smaller than the image";
        return;
    }
    for (std::size_t i = 0; i < image.size(); ++i) {
        if ((i < 28 || i >= 32) && flash[i] != image[i]) {
            char text[80];
            std::snprintf(text, sizeof text, "flash differs from the image at offset 0x%zX", i);
            result->Failure = text;
            return;
        }
    }
    if (!sim.VectorChecksumValid())
        result->Failure = "vector checksum not valid";
}

// --- the console run ---------------------------------------------------------

RunResult RunConsole(const Setup& setup, const std::vector<uint8_t>& image)
{
    RunResult result;
    lpcsim::Simulator sim(SimOptions(setup));
    sim.Start();
    std::string logPath = setup.Folder + "/console.log";
    std::string port = "\\\\.\\COM" + std::to_string(setup.Com);
    result.LoadBefore = LoadAverage();
    Clock::time_point start = Clock::now();
    Child console({setup.Wine, setup.Zozededa, "-NXPARM", "-wipe", "-debug2", "-hex",
                   WindowsPath(setup.Firmware), port, "115200", "14746"},
                  logPath);
    if (!console.Started()) {
        result.Failure = "cannot start " + setup.Wine;
    } else {
        WatchUpdate(sim, start, setup.Limit, [&] { return console.Ended(); }, &result);
        if (!console.WaitEnd(30))
            result.Failure = "zozededa.exe did not end";
        else if (result.Failure.empty() && console.Status() != 0)
            result.Failure = "zozededa.exe ended with status " + std::to_string(console.Status());
        result.CpuSeconds = console.CpuSeconds();
    }
    console.Stop();
    sim.Stop();
    CheckFlash(sim, image, &result);
    if (!result.Failure.empty())
        std::printf("  console log:\n%s\n", TailOf(ReadText(logPath)).c_str());
    return result;
}

// --- the window run ----------------------------------------------------------

// The folder of the prefix's per-user application data (%APPDATA%).
std::string AppDataDir()
{
    std::string users = Env("WINEPREFIX") + "/drive_c/users";
    std::string found;
    if (DIR* dir = opendir(users.c_str())) {
        while (struct dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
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

// A text as the toolkit's settings file stores it: backslashes doubled.
std::string SettingsText(const std::string& text)
{
    std::string stored;
    for (char c : text) {
        if (c == '\\')
            stored += '\\';
        stored += c;
    }
    return stored;
}

// The window's settings: the firmware file and the port, as a user who
// chose them in an earlier sitting left them.
bool WriteWindowSettings(const Setup& setup)
{
    std::string appData = AppDataDir();
    if (appData.empty())
        return false;
    std::string dir = appData + "/dudavovu";
    mkdir(dir.c_str(), 0755);
    std::ofstream out(dir + "/dudavovu.prefs", std::ios::binary);
    out << "; FLTK preferences file format 1.0\n[.]\n\nfile:" << SettingsText(WindowsPath(setup.Firmware))
        << "\ndefdir:" << SettingsText(WindowsPath(setup.Folder)) << "\nport:COM" << setup.Com << "\n";
    return static_cast<bool>(out);
}

unsigned long FindWindow()
{
    std::istringstream ids(Shell("xdotool search --onlyvisible --name '^" + std::string(Title) + "$' 2>/dev/null"));
    unsigned long xid = 0;
    ids >> xid;
    return xid;
}

// Without --sync: it waits for a motion event, which never comes when the
// pointer is already there (every read of the log clicks the same spot).
void ClickAt(unsigned long xid, int x, int y)
{
    Shell("xdotool mousemove --window " + std::to_string(xid) + " " + std::to_string(x) + " " +
          std::to_string(y) + " click 1 2>/dev/null");
}

// The window's whole log, through the clipboard (Ctrl+A, Ctrl+C in the log).
std::string WindowLog(unsigned long xid)
{
    // xclip stays in the background as the clipboard's owner: not on our pipe.
    Shell("printf '' | xclip -selection clipboard >/dev/null 2>&1");
    ClickAt(xid, 5 + 235, 115 + 50);
    Shell("xdotool key --delay 60 ctrl+a ctrl+c 2>/dev/null");
    SleepMs(300);
    std::string text = Shell("xclip -o -selection clipboard 2>/dev/null");
    std::string clean;
    for (char c : text)
        if (c != '\r')
            clean += c;
    return clean;
}

bool EndsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

RunResult RunWindow(const Setup& setup, const std::vector<uint8_t>& image)
{
    RunResult result;
    lpcsim::Simulator sim(SimOptions(setup));
    sim.Start();
    std::string outputPath = setup.Folder + "/roz4400.out";
    if (!WriteWindowSettings(setup)) {
        result.Failure = "no AppData folder in the Wine prefix";
        sim.Stop();
        return result;
    }
    Child window({setup.Wine, setup.Roz4400}, outputPath);
    unsigned long xid = 0;
    Clock::time_point shown = Clock::now();
    while (window.Started() && !window.Ended() && (xid = FindWindow()) == 0 &&
           SecondsBetween(shown, Clock::now()) < 120)
        SleepMs(100);
    if (xid == 0) {
        result.Failure = window.Ended() ? "roz4400.exe ended before its window came up"
                                        : "the window did not come up within 120 s";
    } else {
        std::printf("window: up %.1f s after its start\n", SecondsBetween(shown, Clock::now()));
        SleepMs(1000);  // the first paint and the port list
        result.LoadBefore = LoadAverage();
        Clock::time_point start = Clock::now();
        ClickAt(xid, 315 + 75, 60 + 15);  // "Start Update"
        WatchUpdate(sim, start, setup.Limit, [&] { return window.Ended(); }, &result);
        // The log must end with the outcome "Updated" and hold no error.
        std::string log;
        Clock::time_point waitDone = Clock::now();
        do {
            SleepMs(300);
            log = WindowLog(xid);
        } while (!EndsWith(log, "\nUpdated\n") && !window.Ended() && SecondsBetween(waitDone, Clock::now()) < 60);
        if (result.Failure.empty() && (!EndsWith(log, "\nUpdated\n") || log.find("Error number") != std::string::npos))
            result.Failure = "the window's log shows no clean end";
        if (!result.Failure.empty())
            std::printf("  window log:\n%s\n", TailOf(log).c_str());
        Shell("xdotool windowfocus " + std::to_string(xid) + " key alt+F4 2>/dev/null");
        if (!window.WaitEnd(20) && result.Failure.empty())
            result.Failure = "the window did not close";
        result.CpuSeconds = window.CpuSeconds();
    }
    window.Stop();
    sim.Stop();
    CheckFlash(sim, image, &result);
    if (!result.Failure.empty())
        std::printf("  roz4400.exe output:\n%s\n", TailOf(ReadText(outputPath)).c_str());
    return result;
}

// --- report ------------------------------------------------------------------

double Ratio(const RunResult& r) { return r.WallSeconds > 0 ? r.Stats.boundSeconds / r.WallSeconds : 0; }

std::string Status(const RunResult& r, double slowdown)
{
    if (!r.Failure.empty())
        return "FAIL(" + r.Failure + ")";
    std::string misses;
    if (Ratio(r) < BoundTarget)
        misses += "ratio<0.97";
    if (slowdown > WindowSlowdownLimit)
        misses += std::string(misses.empty() ? "" : ",") + "window/console>1.05";
    return misses.empty() ? "ok" : "miss(" + misses + ")";
}

void PrintDetails(const char* what, const RunResult& r)
{
    std::printf("%s: wall %.3f s, line %.3f s (start-up %.3f s), bound %.3f s (%llu bytes to the part, %llu "
                "back, %.3f s flash time), %d commands, process CPU %.3f s, load %.2f\n",
                what, r.WallSeconds, r.LineSeconds, r.WallSeconds - r.LineSeconds, r.Stats.boundSeconds,
                static_cast<unsigned long long>(r.Stats.bytesFromHost),
                static_cast<unsigned long long>(r.Stats.bytesToHost), r.Stats.flashSeconds, r.Stats.commands,
                r.CpuSeconds, r.LoadBefore);
    std::fflush(stdout);
}

int Usage()
{
    std::fprintf(stderr,
                 "usage: wine_window_bench --wine WINE --roz4400 EXE --zozededa EXE [--kib N] [--com N]\n");
    return 2;
}

}  // namespace

int main(int argc, char* argv[])
{
    Setup setup;
    uint32_t kib = 512;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--wine" && i + 1 < argc) {
            setup.Wine = argv[++i];
        } else if (arg == "--roz4400" && i + 1 < argc) {
            setup.Roz4400 = argv[++i];
        } else if (arg == "--zozededa" && i + 1 < argc) {
            setup.Zozededa = argv[++i];
        } else if (arg == "--kib" && i + 1 < argc) {
            kib = static_cast<uint32_t>(std::atoi(argv[++i]));
            if (kib < 1 || kib > 512)
                return Usage();
        } else if (arg == "--com" && i + 1 < argc) {
            setup.Com = std::atoi(argv[++i]);
            if (setup.Com < 1 || setup.Com > 255)
                return Usage();
        } else {
            return Usage();
        }
    }
    if (setup.Wine.empty() || setup.Roz4400.empty() || setup.Zozededa.empty())
        return Usage();
    if (Env("DISPLAY").empty() || Env("WINEPREFIX").empty()) {
        std::printf("wine_window_bench: needs DISPLAY and WINEPREFIX; bench/wine-window-vs-console.sh sets "
                    "them up\n");
        return 0;
    }
    char folderTemplate[] = "/tmp/wine_window_bench.XXXXXX";
    const char* made = mkdtemp(folderTemplate);
    if (!made) {
        std::perror("wine_window_bench: mkdtemp");
        return 2;
    }
    setup.Folder = made;
    setup.Firmware = setup.Folder + "/main.fw";
    setup.Limit = 60.0 + kib * 0.5;
    std::vector<uint8_t> image = MakeImage(kib * 1024);
    if (!WriteHex(setup.Firmware, image)) {
        std::fprintf(stderr, "wine_window_bench: cannot write %s\n", setup.Firmware.c_str());
        return 2;
    }
    char caseName[64];
    std::snprintf(caseName, sizeof caseName, "lpc1768-%uk-115200", static_cast<unsigned>(kib));
    std::printf("%s under Wine on COM%d: LPC1768, %u KiB image as Intel HEX, 115200 baud, flash timing on; "
                "console = zozededa.exe from its start, window = roz4400.exe from the click\n",
                caseName, setup.Com, static_cast<unsigned>(kib));
    std::fflush(stdout);

    RunResult console = RunConsole(setup, image);
    PrintDetails("console", console);
    RunResult window = RunWindow(setup, image);
    PrintDetails("window", window);

    bool ran = console.Failure.empty() && window.Failure.empty();
    double slowdown = ran && console.WallSeconds > 0 ? window.WallSeconds / console.WallSeconds : 0;
    std::printf("\nsummary (ratio = line-rate bound / wall time; window/console = window / console wall time)\n");
    std::printf("wine-console-%s ratio=%.3f wall=%.2fs line=%.2fs bound=%.2fs load=%.1f status=%s\n", caseName,
                Ratio(console), console.WallSeconds, console.LineSeconds, console.Stats.boundSeconds,
                console.LoadBefore, Status(console, 0).c_str());
    std::printf("wine-window-%s ratio=%.3f window/console=%.3f wall=%.2fs line=%.2fs bound=%.2fs load=%.1f "
                "status=%s\n",
                caseName, Ratio(window), slowdown, window.WallSeconds, window.LineSeconds,
                window.Stats.boundSeconds, window.LoadBefore,
                ran ? Status(window, slowdown).c_str() : Status(window, 0).c_str());
    std::string command = "rm -rf '" + setup.Folder + "'";
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "wine_window_bench: could not remove %s\n", setup.Folder.c_str());
    return ran ? 0 : 1;
}
