// update_bench: whole updates against the simulated boot loader, measured
// against the line-rate bound.
//
// Each case writes a pseudo-random firmware image (no sector all 0xFF) into a
// temporary folder, starts the simulated part on a pseudo-terminal with
// line-rate and flash-time emulation on, and runs the console program
// zozededa on it as a child process. The child's CPU time and peak memory
// come from wait4's resource usage, apart from the simulator, which runs in
// this process. The bound is the simulator's own figure (Stats.boundSeconds):
// the time the bytes that crossed the line in that run need at the line rate,
// plus the simulated erase and program times.
//
// Output: a block of figures per case, then one summary line per case:
//   NAME ratio=R cpu=C% rss=M.MMiB wall=W.WWs bound=B.BBs turns=N hostwait=S.SSs load=L
//        status=ok|miss(...)|FAIL(...)
// (turns: how often the simulated part waited for the host, hostwait: how
// long in all; see lpcsim::Stats).
// The exit status is 1 only when an update failed or left the wrong flash
// contents; a missed target is reported, never an error (machines differ).
//
// Options:
//   --case NAME        run only this case (repeatable); --list shows them
//   --zozededa PATH    the console program (default: ../console/zozededa
//                      beside this program's folder)
//   --runner "CMD"     run the engine through this command (e.g. a wrapper);
//                      its words go before the engine program
//   --keep             keep the temporary folder and print its path
//   --link PATH        the simulator also offers its port at PATH (a symlink,
//                      e.g. a Wine prefix's dosdevices/com3)
//   --port-arg TEXT    the port argument passed to the engine instead of the
//                      device path (e.g. \\.\COM3 under Wine)
//   --dos-paths        pass the image path as Z:\... (Wine's view of /)
//   --write-hex NAME PATH  only write case NAME's image as Intel HEX to PATH
//                      (for front ends that take HEX files, e.g. the window)
//   --network-series   instead of the cases: the 64 KiB LPC1768 update through
//                      a real ser2net (rfc2217://) behind a relay that holds
//                      every chunk 0, 50, 250 and 1000 ms each way; one line
//                      per step:
//     network-hold-H wall=W bound=B turns=N rtt=R expected=E ratio=E/W status=...
//                      where expected = bound + turns x round trip (the
//                      relay's 2 x H), the least time the update can take
//                      through that link; target ratio 0.9.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_help.h"
#include "bench/bench_support.h"
#include "sim/lpc_sim.h"
#include "support/delay_relay.h"
#include "support/ser2net_server.h"

namespace {

struct BenchCase {
    const char* Name;
    const char* Part;
    uint32_t ImageBytes;
    uint32_t Baud;
    uint32_t FlashBase;   // target address of the image's first byte
    bool Hex;             // Intel HEX file (needed for a flash base above 0)
    const char* Encoding; // what the line carries, for the report
    // The USB adapter the simulator puts between its UART and the host
    // ("" for none: a UART that hands bytes over at once), as its
    // --adapter option names it.
    const char* Adapter = "";
    double Target = 0;    // ratio aimed at; 0: by the line rate (TargetRatio)
};

const BenchCase Cases[] = {
    {"lpc1768-512k-115200", "LPC1768", 512 * 1024, 115200, 0, false, "uuencoded lines, block checksums", "",
     0.98},
    {"lpc1768-512k-921600", "LPC1768", 512 * 1024, 921600, 0, false, "uuencoded lines, block checksums"},
    {"lpc812-16k-115200", "LPC812M101FDH20", 16 * 1024, 115200, 0, false, "raw transfer with echo"},
    {"lpc4357-64k-460800", "LPC4357", 64 * 1024, 460800, 0x1A000000, true,
     "two-word identification, bank commands"},
    // The first case behind USB adapters: an FTDI chip with its default
    // 16 ms latency timer and with 1 ms, and a chip that sends a packet
    // every 1 ms USB frame (CP210x, CH340, CDC-ACM). What the adapter holds
    // back costs a turn of the dialogue; the line-rate bound is the same.
    {"lpc1768-512k-115200-ftdi16", "LPC1768", 512 * 1024, 115200, 0, false, "uuencoded lines, FTDI 16 ms",
     "ftdi:16", 0.85},
    {"lpc1768-512k-115200-ftdi1", "LPC1768", 512 * 1024, 115200, 0, false, "uuencoded lines, FTDI 1 ms",
     "ftdi:1", 0.96},
    {"lpc1768-512k-115200-usb1ms", "LPC1768", 512 * 1024, 115200, 0, false, "uuencoded lines, 1 ms USB frames",
     "usb1ms", 0.96},
};

double TargetRatio(const BenchCase& bench)
{
    if (bench.Target > 0)
        return bench.Target;
    return bench.Baud <= 115200 ? 0.97 : 0.90;
}

// xorshift: the same image for the same case on every machine.
struct Random {
    uint64_t State;
    uint32_t Next()
    {
        State ^= State << 13;
        State ^= State >> 7;
        State ^= State << 17;
        return static_cast<uint32_t>(State >> 16);
    }
};

// Pseudo-random bytes. Every 1 KiB stretch carries a non-0xFF byte at its
// start, so no sector of any part is all 0xFF (all sectors are at least
// 1 KiB and start on 1 KiB boundaries) and every sector is really written.
std::vector<uint8_t> MakeImage(uint32_t size, uint64_t seed)
{
    Random random{seed * 0x9E3779B97F4A7C15ull + 1};
    std::vector<uint8_t> image(size);
    for (uint32_t i = 0; i < size; ++i)
        image[i] = static_cast<uint8_t>(random.Next());
    for (uint32_t i = 0; i < size; i += 1024)
        if (image[i] == 0xFF)
            image[i] = 0x5A;
    return image;
}

bool WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    return static_cast<bool>(out);
}

std::string HexRecord(uint8_t type, uint16_t address, const uint8_t* data, std::size_t count)
{
    char text[16];
    std::string line = ":";
    unsigned sum = static_cast<unsigned>(count) + (address >> 8) + (address & 0xFF) + type;
    std::snprintf(text, sizeof text, "%02X%04X%02X", static_cast<unsigned>(count), address, type);
    line += text;
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(text, sizeof text, "%02X", data[i]);
        line += text;
        sum += data[i];
    }
    std::snprintf(text, sizeof text, "%02X\r\n", (0x100 - (sum & 0xFF)) & 0xFF);
    line += text;
    return line;
}

std::string MakeHex(const std::vector<uint8_t>& image, uint32_t base)
{
    std::string text;
    uint32_t upper = 0xFFFFFFFFu;
    for (std::size_t offset = 0; offset < image.size(); offset += 32) {
        uint32_t address = base + static_cast<uint32_t>(offset);
        if ((address >> 16) != upper) {
            upper = address >> 16;
            uint8_t words[2] = {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)};
            text += HexRecord(4, 0, words, 2);
        }
        std::size_t count = image.size() - offset < 32 ? image.size() - offset : 32;
        text += HexRecord(0, static_cast<uint16_t>(address & 0xFFFF), image.data() + offset, count);
    }
    // Start address record: the go command needs an address in the flash
    // when the flash does not start at 0.
    uint32_t start = base | 1;
    uint8_t words[4] = {static_cast<uint8_t>(start >> 24), static_cast<uint8_t>(start >> 16),
                        static_cast<uint8_t>(start >> 8), static_cast<uint8_t>(start)};
    text += HexRecord(5, 0, words, 4);
    text += ":00000001FF\r\n";
    return text;
}

std::vector<std::string> SplitWords(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    std::string word;
    while (in >> word)
        words.push_back(word);
    return words;
}

struct Measurement {
    bool Ran = false;
    std::string Failure;        // empty when the update went through
    double WallSeconds = 0;
    double BoundSeconds = 0;
    double FlashSeconds = 0;
    double ChildCpuSeconds = 0; // user + system of the engine's process
    double ChildUserSeconds = 0;
    double ChildSystemSeconds = 0;
    double SimCpuSeconds = 0;   // this process (simulator thread) over the run
    long PeakRssKiB = 0;
    long VoluntarySwitches = 0;
    long InvoluntarySwitches = 0;
    lpcsim::Stats Stats;
    bool Wipe = true;
    bool EraseTimedOut = false; // the whole-flash erase got no answer in time
    double LoadBefore = 0;      // one-minute load average of the machine
    double LoadAfter = 0;
};

double SelfCpuSeconds()
{
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

// Runs the engine on the simulator's device; returns when it has ended.
// How the engine is reached: the program, a runner in front of it, and how
// the port and the image are named to it.
struct EngineSetup {
    std::string Program;
    std::vector<std::string> Runner;
    std::string Link;
    std::string PortArgument;
    bool DosPaths = false;
    int RelayHoldMs = -1;  // >= 0: through ser2net and a relay holding each chunk this long each way
};

std::string DosPath(const std::string& path)
{
    std::string dos = "Z:" + path;
    for (char& c : dos)
        if (c == '/')
            c = '\\';
    return dos;
}

// Cases that differ only in their adapter write the same image.
std::vector<uint8_t> CaseImage(const BenchCase& bench)
{
    return MakeImage(bench.ImageBytes, bench.ImageBytes ^ bench.Baud);
}

Measurement RunCase(const BenchCase& bench, const EngineSetup& setup, const std::string& folder, bool wipe)
{
    Measurement m;
    m.Wipe = wipe;
    m.LoadBefore = LoadAverage();
    std::vector<uint8_t> image = CaseImage(bench);
    std::string imagePath = folder + "/" + bench.Name + (bench.Hex ? ".hex" : ".bin");
    std::string logPath = folder + "/" + bench.Name + ".log";
    bool written = bench.Hex ? WriteFile(imagePath, MakeHex(image, bench.FlashBase))
                             : WriteFile(imagePath, std::string(image.begin(), image.end()));
    if (!written) {
        m.Failure = "cannot write " + imagePath;
        return m;
    }

    lpcsim::Options options;
    options.part = bench.Part;
    options.baud = bench.Baud;
    options.flashTiming = true;
    options.linkPath = setup.Link;
    std::string adapterError;
    if (*bench.Adapter && !lpcsim::ParseAdapterOption(bench.Adapter, &options, &adapterError)) {
        m.Failure = adapterError;
        return m;
    }
    lpcsim::Simulator sim(options);
    sim.Start();
    std::string port = setup.PortArgument.empty() ? sim.DevicePath() : setup.PortArgument;
    std::unique_ptr<Ser2net> server;
    std::unique_ptr<DelayRelay> relay;
    if (setup.RelayHoldMs >= 0) {
        server.reset(new Ser2net(sim.DevicePath(), Ser2net::Rfc2217));
        if (!server->Started()) {
            m.Failure = "ser2net: " + server->Error();
            return m;
        }
        relay.reset(new DelayRelay(server->Port(), setup.RelayHoldMs));
        if (!relay->Started()) {
            m.Failure = "the relay could not listen";
            return m;
        }
        port = relay->Url(server->Url());
    }

    std::string baud = std::to_string(bench.Baud);
    std::vector<std::string> words = setup.Runner;
    words.push_back(setup.Program);
    if (wipe)
        words.push_back("-wipe");
    words.push_back(bench.Hex ? "-hex" : "-bin");
    words.push_back(setup.DosPaths ? DosPath(imagePath) : imagePath);
    words.push_back(port);
    words.push_back(baud);
    words.push_back("12000");
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);

    int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (logFd < 0) {
        m.Failure = "cannot create " + logPath;
        return m;
    }
    double simCpuBefore = SelfCpuSeconds();
    int status = 0;
    rusage usage{};
    double wall = 0;
    if (!RunLogged(argv, logFd, true, &status, &usage, &wall)) {
        m.Failure = "fork failed";
        return m;
    }
    double simCpuAfter = SelfCpuSeconds();
    sim.Stop();

    m.Ran = true;
    m.LoadAfter = LoadAverage();
    m.WallSeconds = wall;
    m.ChildUserSeconds = Seconds(usage.ru_utime);
    m.ChildSystemSeconds = Seconds(usage.ru_stime);
    m.ChildCpuSeconds = m.ChildUserSeconds + m.ChildSystemSeconds;
    m.PeakRssKiB = usage.ru_maxrss;
    m.VoluntarySwitches = usage.ru_nvcsw;
    m.InvoluntarySwitches = usage.ru_nivcsw;
    m.SimCpuSeconds = simCpuAfter - simCpuBefore;
    m.Stats = sim.GetStats();
    m.BoundSeconds = m.Stats.boundSeconds;
    m.FlashSeconds = m.Stats.flashSeconds;

    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        char text[64];
        if (WIFEXITED(status))
            std::snprintf(text, sizeof text, "engine exit status %d", WEXITSTATUS(status));
        else
            std::snprintf(text, sizeof text, "engine killed by signal %d", WTERMSIG(status));
        m.Failure = text;
    } else if (!m.Stats.started) {
        m.Failure = "no go command reached the simulator";
    } else {
        // The flash must hold the image, apart from the vector checksum word
        // the engine patches in (word 7 of the vector table).
        std::vector<uint8_t> flash = sim.Flash();
        uint32_t at = bench.FlashBase - sim.Part().flashBase;
        if (flash.size() < at + image.size()) {
            m.Failure = "simulated flash smaller than the image";
        } else {
            for (std::size_t i = 0; i < image.size(); ++i) {
                if (i >= 28 && i < 32)
                    continue;
                if (flash[at + i] != image[i]) {
                    char text[80];
                    std::snprintf(text, sizeof text, "flash differs from the image at offset 0x%zX", i);
                    m.Failure = text;
                    break;
                }
            }
            if (m.Failure.empty() && !sim.VectorChecksumValid())
                m.Failure = "vector checksum not valid";
        }
    }
    if (!m.Failure.empty()) {
        // Show the end of the engine's log to explain the failure.
        std::ifstream log(logPath);
        std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        // Erase answered later than the engine waits (code 0x1300 + 255).
        m.EraseTimedOut = text.find("Error number 5119 occured!") != std::string::npos;
        if (text.size() > 1500)
            text = "..." + text.substr(text.size() - 1500);
        std::printf("  engine log (%s):\n%s\n", logPath.c_str(), text.c_str());
    }
    return m;
}

std::string SummaryLine(const BenchCase& bench, const Measurement& m, bool* missed)
{
    char line[512];
    double ratio = m.WallSeconds > 0 ? m.BoundSeconds / m.WallSeconds : 0;
    double cpu = m.WallSeconds > 0 ? 100.0 * m.ChildCpuSeconds / m.WallSeconds : 0;
    double rssMiB = m.PeakRssKiB / 1024.0;
    double rssLimitMiB = 4.0 * bench.ImageBytes / (1024.0 * 1024.0) + 16.0;
    std::string status;
    if (!m.Failure.empty()) {
        status = "FAIL(" + m.Failure + ")";
    } else {
        std::string misses;
        char text[96];
        if (ratio < TargetRatio(bench)) {
            std::snprintf(text, sizeof text, "ratio<%.2f", TargetRatio(bench));
            misses += text;
        }
        if (bench.Baud <= 115200 && cpu >= 5.0)
            misses += std::string(misses.empty() ? "" : ",") + "cpu>=5%";
        if (rssMiB >= rssLimitMiB) {
            std::snprintf(text, sizeof text, "%srss>=%.1fMiB", misses.empty() ? "" : ",", rssLimitMiB);
            misses += text;
        }
        status = misses.empty() ? "ok" : "miss(" + misses + ")";
        if (!misses.empty())
            *missed = true;
    }
    std::snprintf(line, sizeof line,
                  "%s ratio=%.3f cpu=%.2f%% rss=%.1fMiB wall=%.2fs bound=%.2fs turns=%llu hostwait=%.2fs "
                  "load=%.1f%s status=%s",
                  bench.Name, ratio, cpu, rssMiB, m.WallSeconds, m.BoundSeconds,
                  static_cast<unsigned long long>(m.Stats.turns), m.Stats.hostWaitSeconds, m.LoadBefore,
                  m.Wipe ? "" : " no-wipe", status.c_str());
    return line;
}

void PrintDetails(const BenchCase& bench, const Measurement& m)
{
    std::printf("%s: %s, %u KiB image, %u baud, %s, adapter %s\n", bench.Name, bench.Part,
                bench.ImageBytes / 1024, bench.Baud, bench.Encoding, *bench.Adapter ? bench.Adapter : "none");
    if (!m.Ran) {
        std::printf("  not run: %s\n", m.Failure.c_str());
        return;
    }
    std::printf("  wall time            %9.3f s\n", m.WallSeconds);
    std::printf("  line-rate bound      %9.3f s  (%llu bytes to the part, %llu back, %.3f s flash time)\n",
                m.BoundSeconds, static_cast<unsigned long long>(m.Stats.bytesFromHost),
                static_cast<unsigned long long>(m.Stats.bytesToHost), m.FlashSeconds);
    std::printf("  bound / wall         %9.3f\n", m.WallSeconds > 0 ? m.BoundSeconds / m.WallSeconds : 0);
    std::printf("  turns                %9llu  (%.3f s the part waited for the host; %.0f turns per 512 KiB)\n",
                static_cast<unsigned long long>(m.Stats.turns), m.Stats.hostWaitSeconds,
                static_cast<double>(m.Stats.turns) * 512.0 * 1024.0 / bench.ImageBytes);
    std::printf("  engine CPU           %9.3f s  (user %.3f, system %.3f) = %.2f%% of wall\n",
                m.ChildCpuSeconds, m.ChildUserSeconds, m.ChildSystemSeconds,
                m.WallSeconds > 0 ? 100.0 * m.ChildCpuSeconds / m.WallSeconds : 0);
    std::printf("  engine context sw.   %9ld voluntary, %ld involuntary\n", m.VoluntarySwitches,
                m.InvoluntarySwitches);
    std::printf("  engine peak RSS      %9.1f MiB (limit %.1f MiB)\n", m.PeakRssKiB / 1024.0,
                4.0 * bench.ImageBytes / (1024.0 * 1024.0) + 16.0);
    std::printf("  simulator CPU        %9.3f s  (bench process, for comparison)\n", m.SimCpuSeconds);
    std::printf("  commands             %9d%s\n", m.Stats.commands, m.Wipe ? "" : "  (without -wipe)");
    std::printf("  machine load         %9.2f before, %.2f after (1-minute average, %ld cores)\n",
                m.LoadBefore, m.LoadAfter, sysconf(_SC_NPROCESSORS_ONLN));
    std::fflush(stdout);
}

int Usage()
{
    std::fprintf(stderr,
                 "usage: update_bench [--case NAME]... [--zozededa PATH] [--runner \"CMD\"] [--keep] [--list] [--network-series]\n"
                 "                    [--link PATH] [--port-arg TEXT] [--dos-paths] [--write-hex NAME PATH]\n");
    return 2;
}

}  // namespace

int main(int argc, char* argv[])
{
    static const char usage[] =
        "usage: update_bench [--case NAME]... [--zozededa PATH] [--runner \"CMD\"] [--keep] [--list] [--network-series]\n"
        "                    [--link PATH] [--port-arg TEXT] [--dos-paths] [--write-hex NAME PATH]\n"
        "Updates simulated parts through the console program against the line-rate bound;\n"
        "--network-series: the LPC1768 update through ser2net behind a relay holding 0, 50, 250, 1000 ms.\n";
    if (AskedForHelp(argc, argv, usage))
        return 0;
    std::vector<std::string> only;
    EngineSetup setup;
    setup.Program = SelfFolder() + "/../console/zozededa";
    bool keep = false;
    bool networkSeries = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--case" && i + 1 < argc) {
            only.push_back(argv[++i]);
        } else if (arg == "--zozededa" && i + 1 < argc) {
            setup.Program = argv[++i];
        } else if (arg == "--runner" && i + 1 < argc) {
            setup.Runner = SplitWords(argv[++i]);
        } else if (arg == "--link" && i + 1 < argc) {
            setup.Link = argv[++i];
        } else if (arg == "--port-arg" && i + 1 < argc) {
            setup.PortArgument = argv[++i];
        } else if (arg == "--dos-paths") {
            setup.DosPaths = true;
        } else if (arg == "--write-hex" && i + 2 < argc) {
            std::string name = argv[++i];
            std::string path = argv[++i];
            for (const BenchCase& c : Cases) {
                if (name == c.Name)
                    return WriteFile(path, MakeHex(CaseImage(c), c.FlashBase)) ? 0 : 1;
            }
            std::fprintf(stderr, "update_bench: unknown case %s (see --list)\n", name.c_str());
            return 2;
        } else if (arg == "--network-series") {
            networkSeries = true;
        } else if (arg == "--keep") {
            keep = true;
        } else if (arg == "--list") {
            for (const BenchCase& c : Cases)
                std::printf("%s\n", c.Name);
            return 0;
        } else {
            return Usage();
        }
    }
    for (const std::string& name : only) {
        bool known = false;
        for (const BenchCase& c : Cases)
            known = known || name == c.Name;
        if (!known) {
            std::fprintf(stderr, "update_bench: unknown case %s (see --list)\n", name.c_str());
            return 2;
        }
    }
    if (access(setup.Program.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "update_bench: engine program %s not found\n", setup.Program.c_str());
        return 2;
    }
    char folderTemplate[] = "/tmp/update_bench.XXXXXX";
    const char* folder = mkdtemp(folderTemplate);
    if (!folder) {
        std::perror("update_bench: mkdtemp");
        return 2;
    }

    std::vector<std::string> summary;
    bool failed = false;
    bool missed = false;
    if (networkSeries) {
        // 64 KiB through rfc2217:// at the line rate of 115200, the link
        // slower step by step: the time grows with the turns, not the bytes.
        const BenchCase network = {"lpc1768-64k-115200-network", "LPC1768", 64 * 1024, 115200, 0, false,
                                   "uuencoded lines through ser2net and a delaying relay"};
        for (int hold : {0, 50, 250, 1000}) {
            EngineSetup through = setup;
            through.RelayHoldMs = hold;
            Measurement m = RunCase(network, through, folder, true);
            PrintDetails(network, m);
            failed = failed || !m.Failure.empty();
            double rtt = 2 * hold / 1000.0;
            double expected = m.BoundSeconds + static_cast<double>(m.Stats.turns) * rtt;
            double ratio = m.WallSeconds > 0 ? expected / m.WallSeconds : 0;
            bool miss = m.Failure.empty() && ratio < 0.9;
            missed = missed || miss;
            char line[320];
            std::snprintf(line, sizeof line,
                          "network-hold-%d wall=%.2fs bound=%.2fs turns=%llu rtt=%.2fs expected=%.2fs ratio=%.3f "
                          "load=%.1f status=%s",
                          hold, m.WallSeconds, m.BoundSeconds, static_cast<unsigned long long>(m.Stats.turns), rtt,
                          expected, ratio, m.LoadBefore,
                          !m.Failure.empty() ? ("FAIL(" + m.Failure + ")").c_str() : miss ? "miss(ratio<0.90)" : "ok");
            summary.push_back(line);
        }
    }
    for (const BenchCase& c : Cases) {
        if (networkSeries)
            break;
        bool wanted = only.empty();
        for (const std::string& name : only)
            wanted = wanted || name == c.Name;
        if (!wanted)
            continue;
        Measurement m = RunCase(c, setup, folder, true);
        if (m.EraseTimedOut) {
            // The simulated whole-flash erase takes longer than the engine
            // waits for its answer: measure the transfer with per-sector
            // erases instead, and say so.
            std::printf("%s: the whole-flash erase was not answered in time; measuring without -wipe\n",
                        c.Name);
            m = RunCase(c, setup, folder, false);
        }
        PrintDetails(c, m);
        if (!m.Failure.empty())
            failed = true;
        summary.push_back(SummaryLine(c, m, &missed));
    }

    std::printf("\nsummary (ratio = line-rate bound / wall time; cpu = engine CPU / wall time)\n");
    for (const std::string& line : summary)
        std::printf("%s\n", line.c_str());
    if (keep) {
        std::printf("files kept in %s\n", folder);
    } else {
        std::string command = std::string("rm -rf '") + folder + "'";
        if (std::system(command.c_str()) != 0)
            std::fprintf(stderr, "update_bench: could not remove %s\n", folder);
    }
    if (missed)
        std::printf("some targets missed (reported only; timing depends on the machine)\n");
    return failed ? 1 : 0;
}
