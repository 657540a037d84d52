// read_bench: reading the whole flash (-readflash) from the simulated boot
// loader, measured against the line-rate bound.
//
// Each case fills the simulated part's flash with pseudo-random bytes (no
// sector blank, so every sector is read), paces the line at the case's rate
// and runs the console program zozededa on it as a child process with
// -readflash=FILE. The bound is the simulator's own figure
// (Stats.boundSeconds): the line time of every byte that crossed the line in
// that run, echoes counted only where they do not overlap the sending. For
// the uuencoded read that is, per 45 data bytes, the 61 characters of a line
// and its CR LF (63 bytes), per 20 lines a checksum line and the host's
// "OK" (the ROM's echo of it overlaps), per command its echo and status.
// So the bound is honest about what must cross: about 1.41 line bytes per
// data byte, not the data alone.
//
// Output: a block of figures per case, then one summary line per case:
//   NAME ratio=R cpu=C% rss=M.MMiB wall=W.WWs bound=B.BBs status=ok|miss(...)|FAIL(...)
// The exit status is 1 only when a read failed or its file is wrong; a
// missed target is reported, never an error.
//
//   --case NAME      run only this case (repeatable); --list shows them
//   --zozededa PATH  the console program (default: ../console/zozededa)
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/bench_help.h"
#include "bench/bench_support.h"
#include "sim/lpc_sim.h"

namespace {

struct ReadCase {
    const char* Name;
    const char* Part;
    uint32_t Baud;
    uint32_t Window;  // boot ROM window: not read, 0xFF in the file
    const char* Encoding;
};

const ReadCase Cases[] = {
    {"lpc1768-read-512k-115200", "LPC1768", 115200, 512, "uuencoded lines, block checksums, OK per block"},
    {"lpc812-read-16k-115200", "LPC812M101FDH20", 115200, 512, "raw pieces of 1 KiB"},
};

const double TargetRatio = 0.95;

struct Measurement {
    std::string Failure;
    double WallSeconds = 0;
    double BoundSeconds = 0;
    double CpuSeconds = 0;
    long PeakRssKiB = 0;
    lpcsim::Stats Stats;
    double Load = 0;
};

Measurement RunCase(const ReadCase& c, const std::string& program, const std::string& folder)
{
    Measurement m;
    m.Load = LoadAverage();
    lpcsim::Options options;
    options.part = c.Part;
    options.baud = c.Baud;
    lpcsim::Simulator sim(options);
    std::vector<uint8_t> flash = MakeImage(sim.Part().flashBytes);
    for (int i = 0; i < 4; ++i)
        flash[0x2FC + i] = 0;  // no code read protection
    sim.SetFlash(flash);
    sim.Start();

    std::string file = folder + "/" + c.Name + ".bin";
    std::string log = folder + "/" + c.Name + ".log";
    std::vector<std::string> words = {program, "-readflash=" + file, sim.DevicePath(),
                                      std::to_string(c.Baud), "12000"};
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (logFd < 0) {
        m.Failure = "cannot create " + log;
        return m;
    }
    int status = 0;
    rusage usage{};
    double wall = 0;
    if (!RunLogged(argv, logFd, false, &status, &usage, &wall)) {
        m.Failure = "fork failed";
        return m;
    }
    sim.Stop();
    m.WallSeconds = wall;
    m.CpuSeconds = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
    m.PeakRssKiB = usage.ru_maxrss;
    m.Stats = sim.GetStats();
    m.BoundSeconds = m.Stats.boundSeconds;

    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        m.Failure = "engine exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    } else {
        std::ifstream in(file, std::ios::binary);
        std::vector<uint8_t> read((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<uint8_t> expected = flash;
        std::fill(expected.begin(), expected.begin() + c.Window, 0xFF);
        if (read != expected)
            m.Failure = "the file does not hold the flash";
    }
    if (!m.Failure.empty()) {
        std::ifstream in(log);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::printf("  engine log (%s):\n%s\n", log.c_str(), TailOf(text).c_str());
    }
    std::remove(file.c_str());
    return m;
}

}  // namespace

int main(int argc, char** argv)
{
    static const char usage[] =
        "usage: read_bench [--case NAME]... [--zozededa PATH] [--list]\n"
        "Reads and verifies simulated flash through the console program, against the line-rate bound.\n";
    if (AskedForHelp(argc, argv, usage))
        return 0;
    std::string program = SelfFolder() + "/../console/zozededa";
    std::vector<std::string> only;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--case" && i + 1 < argc) {
            only.push_back(argv[++i]);
        } else if (a == "--zozededa" && i + 1 < argc) {
            program = argv[++i];
        } else if (a == "--list") {
            for (const ReadCase& c : Cases)
                std::printf("%s\n", c.Name);
            return 0;
        } else {
            std::fprintf(stderr, "usage: read_bench [--case NAME]... [--zozededa PATH] [--list]\n");
            return 2;
        }
    }
    if (!CanStart("read_bench", program))
        return 1;
    char folderTemplate[] = "/tmp/roz-read-bench.XXXXXX";
    if (!mkdtemp(folderTemplate)) {
        std::perror("mkdtemp");
        return 1;
    }
    std::string folder = folderTemplate;
    bool failed = false;
    std::vector<std::string> summary;
    for (const ReadCase& c : Cases) {
        bool wanted = only.empty();
        for (const std::string& name : only)
            wanted = wanted || name == c.Name;
        if (!wanted)
            continue;
        Measurement m = RunCase(c, program, folder);
        double ratio = m.WallSeconds > 0 ? m.BoundSeconds / m.WallSeconds : 0;
        double cpu = m.WallSeconds > 0 ? 100.0 * m.CpuSeconds / m.WallSeconds : 0;
        std::printf("%s: %s, whole flash, %u baud, %s\n", c.Name, c.Part, c.Baud, c.Encoding);
        std::printf("  wall time            %9.3f s\n", m.WallSeconds);
        std::printf("  line-rate bound      %9.3f s  (%llu bytes to the part, %llu back)\n", m.BoundSeconds,
                    static_cast<unsigned long long>(m.Stats.bytesFromHost),
                    static_cast<unsigned long long>(m.Stats.bytesToHost));
        std::printf("  bound / wall         %9.3f\n", ratio);
        std::printf("  engine CPU           %9.3f s = %.2f%% of wall\n", m.CpuSeconds, cpu);
        std::printf("  commands             %9d\n", m.Stats.commands);
        std::fflush(stdout);
        std::string status = "ok";
        if (!m.Failure.empty()) {
            status = "FAIL(" + m.Failure + ")";
            failed = true;
        } else if (ratio < TargetRatio) {
            char text[32];
            std::snprintf(text, sizeof text, "miss(ratio<%.2f)", TargetRatio);
            status = text;
        }
        char line[400];
        std::snprintf(line, sizeof line, "%s ratio=%.3f cpu=%.2f%% rss=%.1fMiB wall=%.2fs bound=%.2fs load=%.1f status=%s",
                      c.Name, ratio, cpu, m.PeakRssKiB / 1024.0, m.WallSeconds, m.BoundSeconds, m.Load,
                      status.c_str());
        summary.push_back(line);
    }
    for (const std::string& line : summary)
        std::printf("%s\n", line.c_str());
    rmdir(folder.c_str());
    return failed ? 1 : 0;
}
