// gang_bench: roz4400-gang updating 1, 8, 32 and 64 simulated LPC1768 at
// once on pseudo-terminals, then 1, 8, 32 and 64 through one ser2net (RFC
// 2217, a TCP port per device) (64 KiB image, line rate 115200 and flash
// times emulated), and one update through ser2net beside the same update on
// the local port.
//
// For N ports it prints the gang's wall time against N = 1 of the same
// series (target: at most 1.10 on pseudo-terminals and through ser2net up
// to N = 32, at most 1.20 for 64 through ser2net: the ports share nothing
// but the machine), and per port the CPU time of the gang and its engine
// processes (the rusage wait4 gives for roz4400-gang: the gang and every
// engine process it reaped), of the simulated devices (this program's own
// getrusage over the run: the devices are its threads, and the main thread
// only waits) and of ser2net (wait4's rusage at its end). It checks the
// flash of every device and counts the runs that failed to synchronise
// (the record's code 4097, 4098 or 4106); both are shown on the line, and
// a wrong flash or a failed synchronisation fails the case. The network
// line compares the ratio to the line-rate bound (the simulator's own
// figure, Stats.boundSeconds) through ser2net with the local port's
// (target: at least 0.95 of it). The simulated devices run in this
// program's threads, so they load the same two cores.
//
// With an X display (tests/gui/run-under-xvfb.sh build/bench/gang_bench), 8
// ports through the production-line window (--window: Return starts, Escape
// closes once the record holds every run) against 8 through the status
// lines, back to back (target: window wall at most 1.05 times console wall;
// the window's wall runs from Return to the process's end).
//
// Summary lines:
//   gang-N ports=N wall=W.WWs vs1=R.RR cpu/port=C.CCs sim-cpu/port=C.CCs flashes=G/N sync-failed=K load=L
//     status=ok|miss|FAIL(...)
//   gang-rfc2217-N ports=N wall=... vs1=... cpu/port=... ser2net-cpu/port=C.CCs sim-cpu/port=... flashes=...
//     sync-failed=... load=L status=...
//     per port: fastest=F.FFs median=M.MMs slowest=S.SSs; machine busy B%   (under each series line)
//   window-8 ports=8 window=W.WWs console=C.CCs rel=R.RR status=ok|miss|FAIL(...)
//   network-rfc2217 ratio=R local=R rel=R.RR status=ok|miss|FAIL(...)
//   network-rfc2217-chardelay ...   (ser2net's defaults, for comparison)
// Exit status 1 when an update failed or left the wrong flash, or when
// roz4400-gang or ser2net cannot be started.
//
// The cost of verifying: one port, the gang as it runs by default (every
// copy compared on the device) against --no-verify, five runs each in
// turn, the medians compared (target: at most 2 % more); beside it the
// same comparison of the simulator's line-rate bound (Stats.boundSeconds),
// which the machine's load does not move.
//   verify-cost ports=1 verify=W.WWs no-verify=W.WWs cost=P.P% bound-cost=P.P% status=ok|miss|FAIL(...)
//
// The cost of the line database: N ports (the largest of --counts, 64 by
// default), every device with its own unique ID, the gang with --line-db
// and --serial (a number per device, written into its image, and a row per
// run) on SQLite and on a PostgreSQL server of the benchmark's own (initdb
// as the tests start it), beside the same series without; three rounds of
// each in turn, the medians compared (target: at most 1 % more).
//   line-db-cost ports=N none=W.WWs sqlite=W.WWs (+P.P%) postgresql=W.WWs (+P.P%) status=ok|miss|FAIL(...)
//
//   build/bench/gang_bench [--gang PATH] [--ser2net PATH] [--counts 1,8,32,64]
//                          [--network-counts 1,8,32,64] [--baud N] [--ser2net-threads N]
//                          [--series-only] [--keep] [--no-verify] [--verify-cost] [--line-db-cost]
// --no-verify runs every case but the cost's without verifying; --verify-cost
// runs the cost's case alone; --line-db-cost the line database's alone.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_help.h"
#include "bench/bench_support.h"
#include "tests/support/loopback_tcp.h"
#include "tests/support/postgres_server.h"
#include "sim/lpc_sim.h"

namespace {

const uint32_t ImageBytes = 64 * 1024;
uint32_t Baud = 115200;  // --baud N measures another rate (e.g. 921600 for the capacity note)
std::string AdapterChoice = "none";  // --adapter none|ftdi|usb1ms: the USB adapter in front of every device
bool SeriesCharDelay = false;        // --chardelay: ser2net's default batching in the network series
int Ser2netThreads = 0;  // --ser2net-threads N: ser2net's -t (0: its default, one thread)
bool NoVerify = false;   // --no-verify: the gang's runs without verifying

struct GangResult {
    int Status = -1;
    double Wall = 0;
    double Cpu = 0;  // the gang and every engine process it waited for
};

// roz4400-gang started with `args`, its output into `log`; its pid.
pid_t StartGang(const std::string& gang, const std::vector<std::string>& args, const std::string& log)
{
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(out, 2);
        std::vector<char*> argv = {const_cast<char*>(gang.c_str())};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(gang.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

// The gang's end: wall time since `start`, exit status, and the CPU time of
// the gang and of the engine processes it reaped.
GangResult WaitForGang(pid_t pid, std::chrono::steady_clock::time_point start)
{
    GangResult result;
    int status = 0;
    rusage usage;
    wait4(pid, &status, 0, &usage);
    result.Wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.Cpu = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
    return result;
}

GangResult RunGang(const std::string& gang, std::vector<std::string> args, const std::string& log)
{
    if (NoVerify)
        args.insert(args.begin(), "--no-verify");
    auto start = std::chrono::steady_clock::now();
    pid_t pid = StartGang(gang, args, log);
    return WaitForGang(pid, start);
}

std::string Capture(const std::string& command)
{
    std::string text;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return text;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe))
        text += buffer;
    pclose(pipe);
    return text;
}

std::size_t LineCount(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        return 0;
    std::size_t lines = 0;
    for (int c; (c = std::fgetc(f)) != EOF;)
        lines += c == '\n';
    std::fclose(f);
    return lines;
}

// roz4400-gang --window on the X display: waits for its window, presses
// Return over it, and Escape (the window's close) once `record` holds
// `runs` lines. Wall time from Return to the process's end.
GangResult RunGangWindow(const std::string& gang, std::vector<std::string> args, const std::string& record,
                         std::size_t runs, const std::string& log)
{
    args.insert(args.begin(), {"--window", "--record=" + record});
    pid_t pid = StartGang(gang, args, log);
    std::string window;
    for (int i = 0; i < 300 && window.empty(); ++i) {
        window = Capture("xdotool search --onlyvisible --name 'ROZ-4400 Production Line' 2>/dev/null | head -1");
        while (!window.empty() && (window.back() == '\n' || window.back() == ' '))
            window.pop_back();
        if (window.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (window.empty()) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return GangResult();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the first paint
    auto start = std::chrono::steady_clock::now();
    Capture("xdotool mousemove --window " + window + " 200 200 key Return");
    for (int i = 0; i < 30000 && LineCount(record) < runs; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Capture("xdotool mousemove --window " + window + " 200 200 key Escape");
    return WaitForGang(pid, start);
}

// The image as the LPC1768 must hold it: the vector checksum in 0x1C.
bool FlashHolds(const lpcsim::Simulator& sim, const std::vector<uint8_t>& image)
{
    std::vector<uint8_t> flash = sim.Flash();
    if (flash.size() < image.size() || !sim.VectorChecksumValid())
        return false;
    for (std::size_t i = 0; i < image.size(); ++i)
        if ((i < 0x1C || i > 0x1F) && flash[i] != image[i])
            return false;
    return true;
}

lpcsim::Options Paced()
{
    lpcsim::Options options;
    options.part = "LPC1768";
    options.baud = Baud;
    options.flashTiming = true;
    std::string error;
    lpcsim::ParseAdapterOption(AdapterChoice, &options, &error);
    return options;
}

// One ser2net in front of `devices` (RFC 2217 on 127.0.0.1, one TCP port
// each, into *ports); its pid, or -1.
pid_t StartSer2net(const std::string& program, const std::vector<std::string>& devices, const std::string& folder,
                   bool charDelay, std::vector<int>* ports)
{
    std::string config = folder + "/ser2net.yaml";
    FILE* f = std::fopen(config.c_str(), "w");
    if (!f)
        return -1;
    ports->clear();
    for (std::size_t i = 0; i < devices.size(); ++i) {
        int port = FreeTcpPort();
        for (int tries = 0; tries < 20 && std::find(ports->begin(), ports->end(), port) != ports->end(); ++tries)
            port = FreeTcpPort();
        ports->push_back(port);
        std::fprintf(f, "connection: &sim%zu\n  accepter: telnet(rfc2217),tcp,127.0.0.1,%d\n"
                        "  connector: serialdev,%s,%un81,local\n"
                        "  options:\n    chardelay: %s\n",
                     i, port, devices[i].c_str(), Baud, charDelay ? "true" : "false");
    }
    std::fclose(f);
    pid_t pid = fork();
    if (pid == 0) {
        int out = open((folder + "/ser2net.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(out, 2);
        std::string threads = std::to_string(Ser2netThreads);
        if (Ser2netThreads > 0)
            execl(program.c_str(), program.c_str(), "-n", "-u", "-t", threads.c_str(), "-c", config.c_str(), "-P",
                  (folder + "/ser2net.pid").c_str(), static_cast<char*>(nullptr));
        else
            execl(program.c_str(), program.c_str(), "-n", "-u", "-c", config.c_str(), "-P",
                  (folder + "/ser2net.pid").c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int port : *ports)
        for (int i = 0; i < 500 && !AcceptsOnLoopback(port); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pid;
}

// Ends ser2net; the CPU seconds it used.
double StopSer2net(pid_t pid)
{
    if (pid <= 0)
        return 0;
    kill(pid, SIGTERM);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

// The CPU seconds this program used so far: the simulated devices' threads.
double OwnCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

// The machine's busy and total CPU ticks so far (/proc/stat, every core).
void MachineTicks(double* busy, double* total)
{
    *busy = *total = 0;
    std::ifstream stat("/proc/stat");
    std::string cpu;
    stat >> cpu;
    for (int field = 0; field < 8; ++field) {
        double ticks = 0;
        stat >> ticks;
        *total += ticks;
        if (field != 3 && field != 4)  // idle and iowait
            *busy += ticks;
    }
}

// The per-port seconds of the record's runs, sorted: whether every port
// grew alike or a few waited.
std::vector<double> PortSeconds(const std::string& record)
{
    std::vector<double> seconds;
    std::ifstream file(record);
    for (std::string line; std::getline(file, line);) {
        std::size_t at = line.find("\"seconds\":");
        if (at != std::string::npos)
            seconds.push_back(std::atof(line.c_str() + at + 10));
    }
    std::sort(seconds.begin(), seconds.end());
    return seconds;
}

// The record's runs that failed to synchronise: no answer to "?", no
// confirmation, or no answer within the attempts allowed.
int SyncFailures(const std::string& record)
{
    int failures = 0;
    std::ifstream file(record);
    for (std::string line; std::getline(file, line);) {
        std::size_t at = line.find("\"code\":");
        int code = at == std::string::npos ? 0 : std::atoi(line.c_str() + at + 7);
        failures += code == 0x1001 || code == 0x1002 || code == 0x100A;
    }
    return failures;
}

// The gang's lines about failed ports, for a run that failed.
void ShowFailures(const std::string& log)
{
    std::ifstream file(log);
    for (std::string line; std::getline(file, line);)
        if (line.find("FAIL") != std::string::npos || line.find("cannot") != std::string::npos)
            std::printf("  | %s\n", line.c_str());
}

// ser2net in /usr/sbin (Debian's place) or on the PATH.
std::string FindSer2net()
{
    std::string path = std::string("/usr/sbin:") + (std::getenv("PATH") ? std::getenv("PATH") : "");
    for (std::size_t at = 0; at <= path.size();) {
        std::size_t end = path.find(':', at);
        if (end == std::string::npos)
            end = path.size();
        std::string candidate = path.substr(at, end - at) + "/ser2net";
        if (end > at && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        at = end + 1;
    }
    return "/usr/sbin/ser2net";
}

// The line database's cost at `ports` ports (see the head of this file);
// the failures.
int LineDbCost(const std::string& gang, const std::string& hex, const std::vector<uint8_t>& image, int ports,
               const std::string& folder, std::vector<std::string>* summary)
{
    const uint32_t serialAt = 0x1000;  // inside the image: the number costs no sector of its own
    PostgresServer server;
    std::string postgres = server.Started() && server.CreateDatabase("bench") ? server.Url("bench") : "";
    if (postgres.empty())
        std::printf("line-db-cost: no PostgreSQL server of its own (%s): its rounds are left out\n",
                    server.Error().c_str());
    const char* const kinds[3] = {"none", "sqlite", "postgresql"};
    std::vector<double> walls[3];
    std::string status = "ok";
    for (int round = 0; round < 9; ++round) {
        int kind = round % 3;
        if (kind == 2 && postgres.empty())
            continue;
        std::vector<std::unique_ptr<lpcsim::Simulator>> sims;
        std::vector<std::string> args = {"--baud=" + std::to_string(Baud), hex};
        for (int i = 0; i < ports; ++i) {
            lpcsim::Options options = Paced();
            options.uid = {0x42000000u + static_cast<uint32_t>(i), static_cast<uint32_t>(round), 0x4C444243u,
                           static_cast<uint32_t>(i)};  // a new device every run
            sims.emplace_back(new lpcsim::Simulator(options));
            sims.back()->Start();
            args.push_back(sims.back()->DevicePath());
        }
        if (kind > 0)
            args.insert(args.begin(), {"--line-db=" + (kind == 1 ? "sqlite:" + folder + "/line.sqlite" : postgres),
                                       "--serial=" + std::to_string(serialAt), "--station=bench"});
        setenv("XDG_STATE_HOME", folder.c_str(), 1);
        GangResult run = RunGang(gang, args, folder + "/line-db.log");
        int good = 0;
        for (auto& sim : sims) {
            sim->Stop();
            // The image with the device's own number at serialAt.
            std::vector<uint8_t> held = image;
            std::vector<uint8_t> flash = sim->Flash();
            for (uint32_t i = 0; kind > 0 && i < 4; ++i)
                held[serialAt + i] = flash[serialAt + i];
            good += FlashHolds(*sim, held);
        }
        walls[kind].push_back(run.Wall);
        if (run.Status != 0 || good != ports) {
            status = "FAIL(" + std::string(kinds[kind]) + " status " + std::to_string(run.Status) + ", " +
                     std::to_string(good) + " of " + std::to_string(ports) + " flashes right)";
            ShowFailures(folder + "/line-db.log");
        }
        std::printf("line-db-cost round %d %s wall=%.2fs\n", round / 3 + 1, kinds[kind], run.Wall);
        std::fflush(stdout);
    }
    double medians[3] = {0, 0, 0};
    for (int kind = 0; kind < 3; ++kind) {
        std::sort(walls[kind].begin(), walls[kind].end());
        medians[kind] = walls[kind].empty() ? 0 : walls[kind][walls[kind].size() / 2];
    }
    double costs[3] = {0, 0, 0};
    for (int kind = 1; kind < 3; ++kind) {
        costs[kind] = medians[0] > 0 && medians[kind] > 0 ? 100 * (medians[kind] - medians[0]) / medians[0] : 0;
        if (status == "ok" && costs[kind] > 1.0)
            status = "miss";
    }
    char line[320];
    std::snprintf(line, sizeof line,
                  "line-db-cost ports=%d none=%.2fs sqlite=%.2fs (%+.1f%%) postgresql=%.2fs (%+.1f%%) load=%.2f "
                  "status=%s",
                  ports, medians[0], medians[1], costs[1], medians[2], costs[2], LoadAverage(), status.c_str());
    std::printf("%s\n", line);
    summary->push_back(line);
    return status.compare(0, 4, "FAIL") == 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char* argv[])
{
    static const char usage[] =
        "usage: gang_bench [--gang PATH] [--ser2net PATH] [--counts 1,8,32,64]\n"
        "                  [--network-counts 1,8,32,64] [--baud N] [--ser2net-threads N] [--adapter NAME]\n"
        "                  [--chardelay] [--series-only] [--keep] [--no-verify] [--verify-cost]\n"
        "                  [--line-db-cost]\n"
        "roz4400-gang updating N simulated LPC1768 at once (64 KiB, 115200 baud) on pseudo-terminals and\n"
        "through one ser2net; wall time against one port, CPU per port. Under an X display also 8 ports\n"
        "through the production-line window. --verify-cost: the cost of verifying alone.\n"
        "Each series line: vs1 = wall / wall of 1 port; cpu/port = roz4400-gang and its engine processes\n"
        "(wait4's rusage: the gang and every engine it reaped); sim-cpu/port = the simulated devices (this\n"
        "program's threads: its getrusage over the run); ser2net-cpu/port = ser2net (wait4's rusage at its\n"
        "end); flashes = devices whose flash is right; sync-failed = runs whose record has a\n"
        "synchronisation failure (code 4097, 4098, 4106). A wrong flash or a failed synchronisation fails\n"
        "the case.\n"
        "--line-db-cost: the cost of --line-db and --serial (SQLite, PostgreSQL) at the largest count alone.\n";
    if (AskedForHelp(argc, argv, usage))
        return 0;
    std::string gang = SelfFolder() + "/../gang/roz4400-gang";
    std::string ser2net = FindSer2net();
    std::vector<int> counts = {1, 8, 32, 64};
    std::vector<int> networkCounts = {1, 8, 32, 64};
    bool keep = false;        // --keep: the folder with the records, logs and ser2net's configuration stays
    bool seriesOnly = false;  // --series-only: the two series, without the window and single-line cases
    bool costOnly = false;    // --verify-cost: the cost of verifying alone
    bool lineDbCost = false;  // --line-db-cost: the line database's cost alone
    for (int i = 1; i < argc; ++i) {
        keep = keep || std::string(argv[i]) == "--keep";
        seriesOnly = seriesOnly || std::string(argv[i]) == "--series-only";
        NoVerify = NoVerify || std::string(argv[i]) == "--no-verify";
        costOnly = costOnly || std::string(argv[i]) == "--verify-cost";
        lineDbCost = lineDbCost || std::string(argv[i]) == "--line-db-cost";
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--keep" || option == "--series-only" || option == "--no-verify" ||
            option == "--verify-cost" || option == "--line-db-cost") {
            --i;
            continue;
        }
        if (option == "--gang")
            gang = argv[i + 1];
        else if (option == "--baud")
            Baud = static_cast<uint32_t>(std::atol(argv[i + 1]));
        else if (option == "--ser2net")
            ser2net = argv[i + 1];
        else if (option == "--adapter") {
            AdapterChoice = argv[i + 1];
            lpcsim::Options probe;
            std::string error;
            if (!lpcsim::ParseAdapterOption(AdapterChoice, &probe, &error)) {
                std::fprintf(stderr, "gang_bench: --adapter: %s\n", error.c_str());
                return 2;
            }
        }
        else if (option == "--chardelay")
            SeriesCharDelay = std::string(argv[i + 1]) == "on";
        else if (option == "--ser2net-threads")
            Ser2netThreads = std::atoi(argv[i + 1]);
        else if (option == "--counts" || option == "--network-counts") {
            std::vector<int>& list = option == "--counts" ? counts : networkCounts;
            list.clear();
            for (const char* p = argv[i + 1]; *p;) {
                if (std::atoi(p) > 0)
                    list.push_back(std::atoi(p));
                p = std::strchr(p, ',') ? std::strchr(p, ',') + 1 : p + std::strlen(p);
            }
        }
    }
    // Every program the benchmark runs must be there: a case whose program
    // cannot start measures nothing.
    if (!CanStart("gang_bench", gang) || !CanStart("gang_bench", ser2net))
        return 1;
    char folderTemplate[] = "/tmp/roz-gang-bench-XXXXXX";
    std::string folder = mkdtemp(folderTemplate) ? folderTemplate : "/tmp";
    std::vector<uint8_t> image = MakeImage(ImageBytes);
    std::string hex = folder + "/image.hex";
    WriteHex(hex, image);
    int failures = 0;
    std::vector<std::string> summary;
    if (lineDbCost) {
        failures += LineDbCost(gang, hex, image, counts.empty() ? 32 : *std::max_element(counts.begin(), counts.end()),
                               folder, &summary);
        seriesOnly = costOnly = true;
        counts.clear();
        networkCounts.clear();
    }

    std::printf("roz4400-gang: %u KiB image to N simulated LPC1768 at once, %u baud, flash times on\n",
                ImageBytes / 1024, Baud);
    // Each count on pseudo-terminals, then each through one ser2net (RFC
    // 2217, a TCP port per device); each series against its own N = 1.
    for (int network = 0; network < (costOnly ? 0 : 2); ++network) {
        double wallOne = 0;
        for (int n : network ? networkCounts : counts) {
            std::vector<std::unique_ptr<lpcsim::Simulator>> sims;
            std::vector<std::string> devices;
            for (int i = 0; i < n; ++i) {
                sims.emplace_back(new lpcsim::Simulator(Paced()));
                sims.back()->Start();
                devices.push_back(sims.back()->DevicePath());
            }
            std::string record = folder + "/gang-" + std::to_string(n) + ".jsonl";
            std::remove(record.c_str());
            std::vector<std::string> args = {"--baud=" + std::to_string(Baud), "--record=" + record, hex};
            pid_t server = -1;
            if (network) {
                std::vector<int> ports;
                server = StartSer2net(ser2net, devices, folder, SeriesCharDelay, &ports);
                for (int port : ports)
                    args.push_back("rfc2217://127.0.0.1:" + std::to_string(port));
            } else {
                args.insert(args.end(), devices.begin(), devices.end());
            }
            double load = LoadAverage();
            double simCpuBefore = OwnCpuSeconds();
            double busyBefore, totalBefore, busyAfter, totalAfter;
            MachineTicks(&busyBefore, &totalBefore);
            GangResult run = RunGang(gang, args, folder + "/gang.log");
            MachineTicks(&busyAfter, &totalAfter);
            double simCpu = OwnCpuSeconds() - simCpuBefore;
            double busy = totalAfter > totalBefore ? (busyAfter - busyBefore) / (totalAfter - totalBefore) : 0;
            double serverCpu = StopSer2net(server);
            for (auto& sim : sims)
                sim->Stop();
            int good = 0;
            for (auto& sim : sims)
                good += FlashHolds(*sim, image);
            int syncFailed = SyncFailures(record);
            if (n == 1 || wallOne == 0)
                wallOne = run.Wall;
            double relative = wallOne > 0 ? run.Wall / wallOne : 0;
            double target = network && n > 32 ? 1.20 : 1.10;
            std::string status = run.Status != 0 || good != n || syncFailed > 0
                                     ? "FAIL(status " + std::to_string(run.Status) + ", " + std::to_string(good) +
                                           " of " + std::to_string(n) + " flashes right, " +
                                           std::to_string(syncFailed) + " failed to synchronise)"
                                     : (relative > target ? "miss" : "ok");
            if (status.compare(0, 4, "FAIL") == 0) {
                ++failures;
                ShowFailures(folder + "/gang.log");
            }
            char line[400];
            if (network)
                std::snprintf(line, sizeof line,
                              "gang-rfc2217-%d ports=%d wall=%.2fs vs1=%.2f cpu/port=%.3fs ser2net-cpu/port=%.3fs "
                              "sim-cpu/port=%.3fs flashes=%d/%d sync-failed=%d load=%.2f status=%s",
                              n, n, run.Wall, relative, run.Cpu / n, serverCpu / n, simCpu / n, good, n, syncFailed,
                              load, status.c_str());
            else
                std::snprintf(line, sizeof line,
                              "gang-%d ports=%d wall=%.2fs vs1=%.2f cpu/port=%.3fs sim-cpu/port=%.3fs flashes=%d/%d "
                              "sync-failed=%d load=%.2f status=%s",
                              n, n, run.Wall, relative, run.Cpu / n, simCpu / n, good, n, syncFailed, load,
                              status.c_str());
            std::printf("%s\n", line);
            std::vector<double> seconds = PortSeconds(record);
            if (!seconds.empty())
                std::printf("  per port: fastest=%.2fs median=%.2fs slowest=%.2fs; machine busy %.0f%%\n",
                            seconds.front(), seconds[seconds.size() / 2], seconds.back(), 100 * busy);
            std::fflush(stdout);
            summary.push_back(line);
        }
    }

    // 8 ports through the window against 8 through the status lines.
    if (seriesOnly || costOnly) {
    } else if (std::getenv("DISPLAY")) {
        double walls[2] = {0, 0};
        std::string status = "ok";
        for (int window = 0; window < 2; ++window) {
            std::vector<std::unique_ptr<lpcsim::Simulator>> sims;
            std::vector<std::string> args = {"--baud=" + std::to_string(Baud), hex};
            for (int i = 0; i < 8; ++i) {
                sims.emplace_back(new lpcsim::Simulator(Paced()));
                sims.back()->Start();
                args.push_back(sims.back()->DevicePath());
            }
            std::string record = folder + "/window-" + std::to_string(window) + ".jsonl";
            GangResult run = window ? RunGangWindow(gang, args, record, 8, folder + "/window.log")
                                    : RunGang(gang, args, folder + "/console.log");
            for (auto& sim : sims)
                sim->Stop();
            int good = 0;
            for (auto& sim : sims)
                good += FlashHolds(*sim, image);
            walls[window] = run.Wall;
            if (run.Status != 0 || good != 8)
                status = "FAIL(" + std::string(window ? "window" : "console") + " status " +
                         std::to_string(run.Status) + ", " + std::to_string(good) + " of 8 flashes right)";
        }
        double relative = walls[0] > 0 ? walls[1] / walls[0] : 0;
        if (status == "ok" && relative > 1.05)
            status = "miss";
        if (status.compare(0, 4, "FAIL") == 0)
            ++failures;
        char line[256];
        std::snprintf(line, sizeof line, "window-8 ports=8 window=%.2fs console=%.2fs rel=%.2f status=%s", walls[1],
                      walls[0], relative, status.c_str());
        std::printf("%s\n", line);
        std::fflush(stdout);
        summary.push_back(line);
    } else {
        std::printf("window-8: no X display (run under tests/gui/run-under-xvfb.sh)\n");
    }

    // One device through ser2net beside the same on the local port: ser2net
    // as a line should serve it (chardelay off), and with its defaults
    // (chardelay on: it holds every answer back 1 ms or more).
    const char* const names[3] = {"local", "rfc2217", "rfc2217-chardelay"};
    double ratios[3] = {0, 0, 0};
    std::string statuses[3];
    for (int kind = 0; kind < (seriesOnly || costOnly ? 0 : 3); ++kind) {
        lpcsim::Simulator sim(Paced());
        sim.Start();
        std::string port = sim.DevicePath();
        pid_t server = -1;
        if (kind > 0) {
            std::vector<int> tcp;
            server = StartSer2net(ser2net, {sim.DevicePath()}, folder, kind == 2, &tcp);
            port = "rfc2217://127.0.0.1:" + std::to_string(tcp[0]);
        }
        GangResult run = RunGang(gang, {"--baud=" + std::to_string(Baud), hex, port}, folder + "/line.log");
        sim.Stop();
        StopSer2net(server);
        double bound = sim.GetStats().boundSeconds;
        ratios[kind] = run.Wall > 0 ? bound / run.Wall : 0;
        std::printf("%s port: wall=%.2fs bound=%.2fs ratio=%.3f status=%d\n", names[kind], run.Wall, bound,
                    ratios[kind], run.Status);
        statuses[kind] = run.Status != 0 || !FlashHolds(sim, image) ? "FAIL(update)" : "ok";
        if (statuses[kind] != "ok")
            ++failures;
    }
    for (int kind = 1; kind < (seriesOnly || costOnly ? 0 : 3); ++kind) {
        double relative = ratios[0] > 0 ? ratios[kind] / ratios[0] : 0;
        std::string status = statuses[kind] != "ok" || statuses[0] != "ok" ? "FAIL(update)"
                             : kind == 1 && relative < 0.95        ? "miss"
                                                                   : "ok";
        char line[256];
        std::snprintf(line, sizeof line, "network-%s ratio=%.3f local=%.3f rel=%.2f status=%s", names[kind],
                      ratios[kind], ratios[0], relative, status.c_str());
        std::printf("%s\n", line);
        summary.push_back(line);
    }

    // The cost of verifying: the same device and image, verified (the
    // gang's default) and not, in turn, so that the machine's load falls
    // on both alike.
    if (!seriesOnly && !lineDbCost) {
        std::vector<double> walls[2];
        double bounds[2] = {0, 0};
        std::string status = "ok";
        for (int round = 0; round < 10; ++round) {
            int verify = round % 2 == 0;
            lpcsim::Simulator sim(Paced());
            sim.Start();
            std::vector<std::string> args = {"--baud=" + std::to_string(Baud), hex, sim.DevicePath()};
            if (!verify)
                args.insert(args.begin(), "--no-verify");
            bool saved = NoVerify;
            NoVerify = false;
            GangResult run = RunGang(gang, args, folder + "/verify.log");
            NoVerify = saved;
            sim.Stop();
            walls[verify].push_back(run.Wall);
            bounds[verify] = sim.GetStats().boundSeconds;
            if (run.Status != 0 || !FlashHolds(sim, image))
                status = "FAIL(" + std::string(verify ? "verify" : "no-verify") + " status " +
                         std::to_string(run.Status) + ")";
        }
        for (std::vector<double>& w : walls)
            std::sort(w.begin(), w.end());
        double with = walls[1][2], without = walls[0][2];
        double cost = without > 0 ? 100 * (with - without) / without : 0;
        double boundCost = bounds[0] > 0 ? 100 * (bounds[1] - bounds[0]) / bounds[0] : 0;
        if (status == "ok" && cost > 2.0)
            status = "miss";
        if (status.compare(0, 4, "FAIL") == 0) {
            ++failures;
            ShowFailures(folder + "/verify.log");
        }
        char line[256];
        std::snprintf(line, sizeof line,
                      "verify-cost ports=1 verify=%.2fs no-verify=%.2fs cost=%.1f%% bound-cost=%.1f%% status=%s", with,
                      without, cost, boundCost, status.c_str());
        std::printf("%s\n", line);
        std::fflush(stdout);
        summary.push_back(line);
    }

    std::printf("\nsummary:\n");
    for (const std::string& s : summary)
        std::printf("%s\n", s.c_str());
    std::string clean = "rm -rf '" + folder + "'";
    if (keep)
        std::printf("(kept %s)\n", folder.c_str());
    else if (std::system(clean.c_str()) != 0)
        std::printf("(could not remove %s)\n", folder.c_str());
    return failures ? 1 : 0;
}
