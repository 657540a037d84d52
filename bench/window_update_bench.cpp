// window_update_bench: does the window slow the transfer down?
//
// One update through the real window, started in this process on the X
// display (bench/window-vs-console.sh gives it an Xvfb display of its own),
// beside the same update through the engine on a plain thread whose log goes
// to a file the way the console program's standard output does. Both runs use
// the same firmware file, the same engine argument vector (the window's own,
// from BuildEngineArguments) and a fresh simulated LPC1768 each, with
// 115200 baud line-rate emulation and flash timing on.
//
// Window run: the window comes up with the firmware file and the simulator's
// port remembered (a throwaway HOME; the port listed through
// ROZ4400_EXTRA_PORTS), "Start Update" is pressed (its callback, on the GUI
// thread), and the GUI thread runs the event loop as Fl::run does until the
// window has shown the run's end (outcome in the title, widgets active
// again). Wall time runs from the press to that moment.
// Console run: from the start of the thread that calls EngineMain to its
// "Done\n". The console run goes first, then the window run.
//
// Responsiveness: a 50 ms timeout ticks on the GUI thread during the window
// run; the largest gap between two ticks shows how long the window went
// without handling events. Each pass of the event loop where the log view is
// damaged is counted as one redraw of the log. The window's log sink is timed
// from the worker's side (calls, total and longest time inside it).
//
// Output, one line per figure:
//   console-NAME ratio=R cpu=C% wall=W.WWs bound=B.BBs load=L status=...
//   window-NAME ratio=R cpu=C% wall=W.WWs bound=B.BBs load=L status=...
//   window-vs-console ratio=X window=W.WWs console=C.CCs status=ok|miss(ratio>1.05)
//   window-responsiveness max_gap_ms=N ticks=M redraws=R loops=L
//   window-log-sink calls=N total_ms=T max_ms=M
// ratio on the case lines = line-rate bound / wall time (as update_bench);
// cpu = the engine thread's CPU time (for the window: worker plus GUI thread)
// / wall time. Exit status 1 only when an update failed or left the wrong
// flash contents; missed targets are reported, never an error.
//
// Options:
//   --full       the 512 KiB image (about a minute per run) instead of 128 KiB
//   --kib N      an image of N KiB (1..512)
//   --runs N     repeat the pair of runs N times (default 1)
#include "bench/bench_help.h"

static const char WindowBenchUsage[] =
    "usage: window_update_bench [--full] [--kib N] [--runs N]\n"
    "The window's update against the console program's on the same simulated part (needs a display).\n";

#if !defined(ROZ_WINDOW_BENCH)

#include <cstdio>

int main(int argc, char** argv)
{
    if (AskedForHelp(argc, argv, WindowBenchUsage))
        return 0;
    std::printf("window_update_bench: built without the window (no FLTK); nothing to measure\n");
    return 0;
}

#else

#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Output.H>
#include <FL/Fl_Preferences.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Display.H>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/updater_ui.h"
#include "bench/bench_support.h"
#include "engine/engine_main.h"
#include "engine/hooks.h"
#include "sim/lpc_sim.h"

namespace {

using Clock = std::chrono::steady_clock;

const double TickSeconds = 0.05;
const double BoundTarget = 0.97;      // update_bench's target at 115200 baud
const double WindowSlowdownLimit = 1.05;

double SecondsSince(Clock::time_point start) { return SecondsBetween(start, Clock::now()); }

double ThreadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

std::string LabelOf(const std::string& devicePath)
{
    return devicePath.compare(0, 5, "/dev/") == 0 ? devicePath.substr(5) : devicePath;
}

lpcsim::Options SimOptions()
{
    lpcsim::Options options;
    options.part = "LPC1768";
    options.baud = 115200;
    options.flashTiming = true;
    return options;
}

struct RunResult {
    std::string Failure;        // empty: the update went through
    double WallSeconds = 0;
    double CpuSeconds = 0;      // engine thread (window: worker + GUI thread)
    double GuiCpuSeconds = 0;
    double LoadBefore = 0;
    lpcsim::Stats Stats;
};

// The run went through to the go command and left the image in the flash.
void CheckFlash(const lpcsim::Simulator& sim, const std::vector<uint8_t>& image, RunResult* result)
{
    result->Stats = sim.GetStats();
    if (!result->Failure.empty())
        return;
    if (!result->Stats.started)
        result->Failure = "no go command reached the simulator";
    else
        result->Failure = FlashMismatch(sim, image);
}

// --- the console run -------------------------------------------------------

FILE* ConsoleLog = nullptr;
double ConsoleThreadCpu = 0;

// The console program's sink: written and flushed as it comes.
void ConsoleSink(const char* text, std::size_t length)
{
    std::fwrite(text, 1, length, ConsoleLog);
    std::fflush(ConsoleLog);
    ConsoleThreadCpu = ThreadCpuSeconds();
}

RunResult RunConsole(const std::string& firmware, const std::string& logPath, const std::vector<uint8_t>& image)
{
    RunResult result;
    lpcsim::Simulator sim(SimOptions());
    sim.Start();
    ConsoleLog = std::fopen(logPath.c_str(), "w");
    if (!ConsoleLog) {
        result.Failure = "cannot create " + logPath;
        return result;
    }
    SetDiagSink(ConsoleSink);

    std::vector<std::string> arguments = BuildEngineArguments(firmware, LabelOf(sim.DevicePath()));
    result.LoadBefore = LoadAverage();
    Clock::time_point start = Clock::now();
    double end = 0;
    std::thread worker([&] {
        UpdateRunning.store(true);
        RunEngineAndReport(arguments);
        UpdateRunning.store(false);
        end = SecondsSince(start);
    });
    worker.join();
    SetDiagSink(nullptr);
    std::fclose(ConsoleLog);
    ConsoleLog = nullptr;
    sim.Stop();

    result.WallSeconds = end;
    result.CpuSeconds = ConsoleThreadCpu;
    std::ifstream in(logPath, std::ios::binary);
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (log.find("Error number") != std::string::npos)
        result.Failure = "the engine reported an error";
    CheckFlash(sim, image, &result);
    if (!result.Failure.empty())
        std::printf("  console log:\n%s\n", TailOf(log).c_str());
    return result;
}

// --- the window run ----------------------------------------------------------

// Ticks on the GUI thread; counted only while a run is being watched.
struct TickRecord {
    bool Watching = false;
    Clock::time_point Last;
    double MaxGap = 0;
    int Ticks = 0;
    int Loops = 0;
    int Redraws = 0;
} Ticks;

void Tick(void*)
{
    Clock::time_point now = Clock::now();
    if (Ticks.Watching) {
        double gap = std::chrono::duration<double>(now - Ticks.Last).count();
        if (gap > Ticks.MaxGap)
            Ticks.MaxGap = gap;
        ++Ticks.Ticks;
    }
    Ticks.Last = now;
    Fl::repeat_timeout(TickSeconds, Tick);
}

// Runs before every wait of the event loop, just before its redraws.
void LoopCheck(void*)
{
    if (!Ticks.Watching)
        return;
    ++Ticks.Loops;
    if (TheUi && TheUi->LogDisplay->damage())
        ++Ticks.Redraws;
}

// The window's log sink, timed from the worker's side.
std::atomic<int> SinkCalls{0};
std::atomic<int64_t> SinkNanos{0};
std::atomic<int64_t> SinkMaxNanos{0};
std::atomic<int64_t> WorkerCpuNanos{0};


int64_t NanosBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
}

// The window's log sink, timed from the worker's side: the time the worker
// spends handing text to the window (the queue and the run log file).
void TimedWindowSink(const char* text, std::size_t length)
{
    Clock::time_point start = Clock::now();
    WindowLogSink(text, length);
    int64_t nanos = NanosBetween(start, Clock::now());
    SinkCalls.fetch_add(1);
    SinkNanos.fetch_add(nanos);
    if (nanos > SinkMaxNanos.load())
        SinkMaxNanos.store(nanos);
    WorkerCpuNanos.store(static_cast<int64_t>(ThreadCpuSeconds() * 1e9));
}

// The window has shown the run's end: its outcome in the title and the log.
bool RunOver() { return !UpdateWorkerActive.load(); }

bool LogEndsWith(const char* tail)
{
    int length = LogBuffer ? LogBuffer->length() : 0;
    int tailLength = static_cast<int>(std::strlen(tail));
    if (length < tailLength)
        return false;
    char* end = LogBuffer->text_range(length - tailLength, length);
    bool same = std::strcmp(end, tail) == 0;
    std::free(end);
    return same;
}

void Pump(double limitSeconds, bool (*done)())
{
    Clock::time_point start = Clock::now();
    while (!done() && SecondsSince(start) < limitSeconds)
        Fl::wait(1.0);
}

RunResult RunWindow(const std::string& firmware, const std::string& folder, const std::vector<uint8_t>& image,
                    double limitSeconds)
{
    RunResult result;
    lpcsim::Simulator sim(SimOptions());
    sim.Start();
    std::string label = LabelOf(sim.DevicePath());
    setenv("ROZ4400_EXTRA_PORTS", sim.DevicePath().c_str(), 1);
    {
        Fl_Preferences prefs(Fl_Preferences::USER, "dudavovu", "dudavovu");
        prefs.set("file", firmware.c_str());
        prefs.set("defdir", folder.c_str());
        prefs.set("port", label.c_str());
    }

    static char name[] = "roz4400";
    char* argv[] = {name, nullptr};
    StartUpdaterApp(1, argv);
    Pump(30, [] { return TheUi->MainWindow->visible() != 0; });
    Clock::time_point settle = Clock::now();
    while (SecondsSince(settle) < 0.3)
        Fl::wait(0.02);
    if (!TheUi->MainWindow->visible() || firmware != TheUi->FileField->value() || !TheUi->PortChoice->text() ||
        label != TheUi->PortChoice->text()) {
        result.Failure = "the window did not come up with the file and the port chosen";
    } else {
        SetDiagSink(TimedWindowSink);
        SinkCalls = 0;
        SinkNanos = 0;
        SinkMaxNanos = 0;
        WorkerCpuNanos = 0;
        Fl::add_timeout(TickSeconds, Tick);
        Fl::add_check(LoopCheck);
        Ticks = TickRecord();

        result.LoadBefore = LoadAverage();
        double guiCpuStart = ThreadCpuSeconds();
        Clock::time_point start = Clock::now();
        Ticks.Last = start;
        Ticks.Watching = true;
        TheUi->StartButton->do_callback();  // "Start Update" pressed
        Pump(limitSeconds, RunOver);
        result.WallSeconds = SecondsSince(start);
        Ticks.Watching = false;
        result.GuiCpuSeconds = ThreadCpuSeconds() - guiCpuStart;
        result.CpuSeconds = result.GuiCpuSeconds + WorkerCpuNanos.load() / 1e9;

        Pump(30, RunOver);
        Fl::remove_timeout(Tick);
        Fl::remove_check(LoopCheck);
        char* text = LogBuffer->text();
        std::string log = text;
        std::free(text);
        if (UpdateWorkerActive.load())
            result.Failure = "the update did not finish in time";
        else if (log.find("Error number") != std::string::npos || !LogEndsWith("\nUpdated\n"))
            result.Failure = "the engine reported an error";
        if (!result.Failure.empty())
            std::printf("  window log:\n%s\n", TailOf(log).c_str());
    }
    if (UpdateWorkerActive.load()) {
        // A worker still running keeps pointers into the window: leave it up.
        std::printf("window_update_bench: the worker does not end; giving up\n");
        std::fflush(stdout);
        std::_Exit(1);
    }
    EndUpdaterApp();
    Fl::unlock();
    Fl::flush();
    unsetenv("ROZ4400_EXTRA_PORTS");
    sim.Stop();
    CheckFlash(sim, image, &result);
    return result;
}

std::string CaseLine(const std::string& name, const RunResult& r)
{
    double ratio = r.WallSeconds > 0 ? r.Stats.boundSeconds / r.WallSeconds : 0;
    std::string status = !r.Failure.empty() ? "FAIL(" + r.Failure + ")" : ratio < BoundTarget ? "miss(ratio<0.97)" : "ok";
    char line[400];
    std::snprintf(line, sizeof line, "%s ratio=%.3f cpu=%.2f%% wall=%.2fs bound=%.2fs load=%.1f status=%s",
                  name.c_str(), ratio, r.WallSeconds > 0 ? 100.0 * r.CpuSeconds / r.WallSeconds : 0,
                  r.WallSeconds, r.Stats.boundSeconds, r.LoadBefore, status.c_str());
    return line;
}

void PrintDetails(const char* what, const RunResult& r)
{
    std::printf("%s: wall %.3f s, bound %.3f s (%llu bytes to the part, %llu back, %.3f s flash time), "
                "%d commands, engine CPU %.3f s\n",
                what, r.WallSeconds, r.Stats.boundSeconds, static_cast<unsigned long long>(r.Stats.bytesFromHost),
                static_cast<unsigned long long>(r.Stats.bytesToHost), r.Stats.flashSeconds, r.Stats.commands,
                r.CpuSeconds);
    std::fflush(stdout);
}

int Usage()
{
    std::fprintf(stderr, "usage: window_update_bench [--full | --kib N] [--runs N]\n");
    return 2;
}

}  // namespace

int main(int argc, char* argv[])
{
    if (AskedForHelp(argc, argv, WindowBenchUsage))
        return 0;
    uint32_t kib = 128;
    int runs = 1;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--full") {
            kib = 512;
        } else if (arg == "--kib" && i + 1 < argc) {
            kib = static_cast<uint32_t>(std::atoi(argv[++i]));
            if (kib < 1 || kib > 512)
                return Usage();
        } else if (arg == "--runs" && i + 1 < argc) {
            runs = std::atoi(argv[++i]);
            if (runs < 1)
                return Usage();
        } else {
            return Usage();
        }
    }
    if (!std::getenv("DISPLAY")) {
        std::printf("window_update_bench: no X display; bench/window-vs-console.sh runs it under Xvfb\n");
        return 0;
    }

    // A throwaway home: the window's settings never touch the user's own.
    char folderTemplate[] = "/tmp/window_update_bench.XXXXXX";
    const char* made = mkdtemp(folderTemplate);
    if (!made) {
        std::perror("window_update_bench: mkdtemp");
        return 2;
    }
    std::string folder = made;
    setenv("HOME", folder.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (folder + "/.config").c_str(), 1);
    setenv("XDG_DATA_HOME", (folder + "/.local/share").c_str(), 1);

    std::vector<uint8_t> image = MakeImage(kib * 1024);
    std::string firmware = folder + "/main.fw";
    if (!WriteHex(firmware, image)) {
        std::fprintf(stderr, "window_update_bench: cannot write %s\n", firmware.c_str());
        return 2;
    }
    char caseName[64];
    std::snprintf(caseName, sizeof caseName, "lpc1768-%uk-115200", static_cast<unsigned>(kib));
    std::printf("%s: LPC1768, %u KiB image as Intel HEX, 115200 baud, flash timing on; "
                "console = EngineMain on a thread, log to a file\n",
                caseName, static_cast<unsigned>(kib));
    std::fflush(stdout);

    bool failed = false;
    std::vector<std::string> summary;
    double limit = 60.0 + kib * 0.5;  // a guard against a hang, not a timing check
    for (int run = 0; run < runs; ++run) {
        RunResult console = RunConsole(firmware, folder + "/console.log", image);
        PrintDetails("console", console);
        RunResult window = RunWindow(firmware, folder, image, limit);
        PrintDetails("window", window);
        std::printf("window: GUI thread CPU %.3f s, log sink %d calls\n", window.GuiCpuSeconds, SinkCalls.load());

        summary.push_back(CaseLine(std::string("console-") + caseName, console));
        summary.push_back(CaseLine(std::string("window-") + caseName, window));
        bool ran = console.Failure.empty() && window.Failure.empty();
        failed = failed || !ran;
        double slowdown = ran && console.WallSeconds > 0 ? window.WallSeconds / console.WallSeconds : 0;
        char line[300];
        std::snprintf(line, sizeof line, "window-vs-console ratio=%.3f window=%.2fs console=%.2fs status=%s", slowdown,
                      window.WallSeconds, console.WallSeconds,
                      !ran ? "FAIL" : slowdown <= WindowSlowdownLimit ? "ok" : "miss(ratio>1.05)");
        summary.push_back(line);
        std::snprintf(line, sizeof line, "window-responsiveness max_gap_ms=%.0f ticks=%d redraws=%d loops=%d",
                      Ticks.MaxGap * 1000, Ticks.Ticks, Ticks.Redraws, Ticks.Loops);
        summary.push_back(line);
        std::snprintf(line, sizeof line, "window-log-sink calls=%d total_ms=%.1f max_ms=%.2f", SinkCalls.load(),
                      SinkNanos.load() / 1e6, SinkMaxNanos.load() / 1e6);
        summary.push_back(line);
    }

    std::printf("\nsummary (ratio = line-rate bound / wall time; window-vs-console = window / console wall time)\n");
    for (const std::string& line : summary)
        std::printf("%s\n", line.c_str());
    std::string command = "rm -rf '" + folder + "'";
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "window_update_bench: could not remove %s\n", folder.c_str());
    return failed ? 1 : 0;
}

#endif
