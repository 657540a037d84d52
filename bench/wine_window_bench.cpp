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
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_help.h"
#include "bench/bench_support.h"
#include "sim/lpc_sim.h"
#include "tests/windows/wine_host.h"  // processes, the prefix, the window through the X server

namespace {

using Clock = std::chrono::steady_clock;

const char Title[] = "ROZ-4400 Update Tool";
const double BoundTarget = 0.97;
const double WindowSlowdownLimit = 1.05;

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

// The run left the image in the flash.
void CheckFlash(const lpcsim::Simulator& sim, const std::vector<uint8_t>& image, RunResult* result)
{
    result->Stats = sim.GetStats();
    if (result->Failure.empty())
        result->Failure = FlashMismatch(sim, image);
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
    if (!console.Running()) {
        result.Failure = "cannot start " + setup.Wine;
    } else {
        WatchUpdate(sim, start, setup.Limit, [&] { return console.Wait(0) >= 0; }, &result);
        if (console.Wait(30000) < 0)
            result.Failure = "zozededa.exe did not end";
        else if (result.Failure.empty() && console.Wait(0) != 0)
            result.Failure = "zozededa.exe ended with status " + std::to_string(console.Wait(0));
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

// The window's log pane, where a click, Ctrl+A and Ctrl+C copy the log.
const int LogX = 5 + 235, LogY = 115 + 50;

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
    // The window's settings: the firmware file and the port, as a user who
    // chose them in an earlier sitting left them.
    if (!WritePrefs(WindowsPath(setup.Firmware), WindowsPath(setup.Folder), "COM" + std::to_string(setup.Com))) {
        result.Failure = "no AppData folder in the Wine prefix";
        sim.Stop();
        return result;
    }
    Child window({setup.Wine, setup.Roz4400}, outputPath);
    unsigned long xid = 0;
    Clock::time_point shown = Clock::now();
    while (window.Wait(0) < 0 && window.Running() && (xid = FindShownWindow(Title)) == 0 &&
           SecondsBetween(shown, Clock::now()) < 120)
        SleepMs(100);
    if (xid == 0) {
        result.Failure = window.Wait(0) >= 0 ? "roz4400.exe ended before its window came up"
                                        : "the window did not come up within 120 s";
    } else {
        std::printf("window: up %.1f s after its start\n", SecondsBetween(shown, Clock::now()));
        SleepMs(1000);  // the first paint and the port list
        result.LoadBefore = LoadAverage();
        Clock::time_point start = Clock::now();
        ClickInWindow(xid, 315 + 75, 60 + 15);  // "Start Update"
        WatchUpdate(sim, start, setup.Limit, [&] { return window.Wait(0) >= 0; }, &result);
        // The log must end with the outcome "Updated" and hold no error.
        std::string log;
        Clock::time_point waitDone = Clock::now();
        do {
            SleepMs(300);
            log = TextThroughClipboard(xid, LogX, LogY);
        } while (!EndsWith(log, "\nUpdated\n") && window.Wait(0) < 0 && SecondsBetween(waitDone, Clock::now()) < 60);
        if (result.Failure.empty() && (!EndsWith(log, "\nUpdated\n") || log.find("Error number") != std::string::npos))
            result.Failure = "the window's log shows no clean end";
        if (!result.Failure.empty())
            std::printf("  window log:\n%s\n", TailOf(log).c_str());
        Shell("xdotool windowfocus " + std::to_string(xid) + " key alt+F4 2>/dev/null");
        if (window.Wait(20000) < 0 && result.Failure.empty())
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
    static const char usage[] =
        "usage: wine_window_bench --wine WINE --roz4400 EXE --zozededa EXE [--kib N] [--com N]\n"
        "The Windows window's update against the Windows console program's, under Wine.\n";
    if (AskedForHelp(argc, argv, usage))
        return 0;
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
