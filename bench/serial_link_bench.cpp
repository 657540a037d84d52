// Serial link costs over a pseudo-terminal, printed as figures and ratios:
//  1. the round trip of a 63-byte line and its echo through the link
//     (SerialSend + ReceiveAnswer), against the same round trip done with
//     plain write/poll/read on a raw pseudo-terminal (the peer's and the
//     kernel's own time); the link may add at most 100 us;
//  2. the processor time of an idle ReceiveAnswer with a 5000 ms timeout and
//     nothing arriving; the budget is 2% of one core.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_help.h"
#include "engine/hooks.h"
#include "engine/isp_context.h"
#include "engine/serial/serial.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Pty {
    int Master = -1;
    std::string SlaveName;
};

bool OpenPty(Pty* pty)
{
    pty->Master = posix_openpt(O_RDWR | O_NOCTTY);
    if (pty->Master < 0 || grantpt(pty->Master) != 0 || unlockpt(pty->Master) != 0)
        return false;
    char name[128];
    if (ptsname_r(pty->Master, name, sizeof name) != 0)
        return false;
    pty->SlaveName = name;
    return true;
}

// The target's side: echoes every byte as soon as it arrives.
void EchoPeer(int master, std::atomic<bool>* running)
{
    char buffer[4096];
    while (running->load()) {
        pollfd wait = {master, POLLIN, 0};
        if (poll(&wait, 1, 20) <= 0)
            continue;
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0)
            break;
        ssize_t done = 0;
        while (done < n) {
            ssize_t w = write(master, buffer + done, static_cast<std::size_t>(n - done));
            if (w <= 0)
                return;
            done += w;
        }
    }
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double ThreadCpuSeconds()
{
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double MicrosecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

const int Rounds = 3000;

// The baseline is the same exchange with the same line settings on a second
// pseudo-terminal, without the link: plain write, then poll and read until the
// echo is complete. Baseline and link rounds alternate, so that both see the
// same load on a shared machine; the figure is the median of the per-pair
// differences.
struct RoundTrips {
    double RawMedian, LinkMedian, ExtraMedian, ExtraP25;
    int Incomplete;
};

bool MeasureRoundTrips(const std::string& line, RoundTrips* result)
{
    Pty rawPty, linkPty;
    if (!OpenPty(&rawPty) || !OpenPty(&linkPty))
        return false;
    int fd = open(rawPty.SlaveName.c_str(), O_RDWR | O_NOCTTY);
    termios settings;
    tcgetattr(fd, &settings);
    cfmakeraw(&settings);
    settings.c_iflag |= IXON | IXOFF;  // the link's line settings
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &settings);

    IspContext ctx;
    ctx.SerialPortName = linkPty.SlaveName.c_str();
    ctx.BaudRate = "921600";
    SerialOpen(&ctx);

    std::atomic<bool> running{true};
    std::thread rawPeer(EchoPeer, rawPty.Master, &running);
    std::thread linkPeer(EchoPeer, linkPty.Master, &running);

    std::vector<double> raw, link, extra;
    char buffer[256];
    result->Incomplete = 0;
    for (int round = 0; round < Rounds; ++round) {
        auto start = Clock::now();
        if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            break;
        std::size_t have = 0;
        while (have < line.size()) {
            pollfd wait = {fd, POLLIN, 0};
            if (poll(&wait, 1, 1) <= 0)
                continue;
            ssize_t n = read(fd, buffer + have, sizeof buffer - have);
            if (n > 0)
                have += static_cast<std::size_t>(n);
        }
        raw.push_back(MicrosecondsSince(start));

        start = Clock::now();
        SerialSend(&ctx, line.data(), line.size());
        std::size_t length = 0;
        ReceiveAnswer(&ctx, buffer, 127, &length, 1, 1000);
        link.push_back(MicrosecondsSince(start));
        if (length != line.size())
            ++result->Incomplete;
        extra.push_back(link.back() - raw.back());
    }
    running = false;
    rawPeer.join();
    linkPeer.join();
    SerialClose(&ctx);
    close(fd);
    close(rawPty.Master);
    close(linkPty.Master);
    result->RawMedian = Median(raw);
    result->LinkMedian = Median(link);
    result->ExtraMedian = Median(extra);
    std::sort(extra.begin(), extra.end());
    result->ExtraP25 = extra[extra.size() / 4];
    return true;
}

// What this machine charges for waking up every millisecond at all: a bare
// loop of 1 ms polls on an idle pseudo-terminal, as a share of one core.
double BarePollShare()
{
    Pty pty;
    OpenPty(&pty);
    int fd = open(pty.SlaveName.c_str(), O_RDWR | O_NOCTTY);
    auto start = Clock::now();
    double cpuStart = ThreadCpuSeconds();
    for (int i = 0; i < 1000; ++i) {
        pollfd wait = {fd, POLLIN, 0};
        poll(&wait, 1, 1);
    }
    double cpu = ThreadCpuSeconds() - cpuStart;
    double wall = MicrosecondsSince(start) / 1e6;
    close(fd);
    close(pty.Master);
    return cpu / wall;
}

void IdleWait(double* wallMs, double* cpuMs)
{
    Pty pty;
    OpenPty(&pty);
    IspContext ctx;
    ctx.SerialPortName = pty.SlaveName.c_str();
    ctx.BaudRate = "115200";
    SerialOpen(&ctx);
    char answer[128];
    std::size_t length = 0;
    auto start = Clock::now();
    double cpuStart = ThreadCpuSeconds();
    ReceiveAnswer(&ctx, answer, 127, &length, 1, 5000);
    *cpuMs = (ThreadCpuSeconds() - cpuStart) * 1000.0;
    *wallMs = MicrosecondsSince(start) / 1000.0;
    SerialClose(&ctx);
    close(pty.Master);
}

}  // namespace

int main(int argc, char** argv)
{
    static const char usage[] =
        "usage: serial_link_bench\n"
        "The serial link's send and receive paths on a pseudo-terminal; no options.\n";
    if (AskedForHelp(argc, argv, usage))
        return 0;
    Verbosity = 2;  // no dumps: production level
    std::string line;
    for (int i = 0; i < 61; ++i)
        line += static_cast<char>('0' + i % 43);
    line += "\r\n";

    try {
        RoundTrips trips;
        if (!MeasureRoundTrips(line, &trips)) {
            std::printf("no pseudo-terminal\n");
            return 1;
        }
        if (trips.Incomplete)
            std::printf("warning: %d of %d answers incomplete\n", trips.Incomplete, Rounds);
        std::printf("round trip of a 63-byte line and its echo, %d alternating rounds: "
                    "plain pty median %.1f us, link median %.1f us\n",
                    Rounds, trips.RawMedian, trips.LinkMedian);
        std::printf("link overhead per round trip: median %.1f us (25th percentile %.1f us), "
                    "budget 100 us: ratio %.2f (%s)\n",
                    trips.ExtraMedian, trips.ExtraP25, trips.ExtraMedian / 100.0,
                    trips.ExtraMedian <= 100.0 ? "within" : "OVER");

        double wallMs = 0, cpuMs = 0;
        IdleWait(&wallMs, &cpuMs);
        double share = wallMs > 0 ? cpuMs / wallMs : 0;
        std::printf("idle ReceiveAnswer, timeout 5000 ms: wall %.0f ms, cpu %.1f ms, %.2f%% of a core, "
                    "budget 2%%: ratio %.2f (%s)\n",
                    wallMs, cpuMs, share * 100.0, share / 0.02, share <= 0.02 ? "within" : "OVER");
        double floor = BarePollShare();
        std::printf("for comparison, a bare loop of 1 ms polls here: %.2f%% of a core; "
                    "the link's idle loop costs %.2f times that\n",
                    floor * 100.0, floor > 0 ? share / floor : 0);
    } catch (const IspFailure& failure) {
        std::printf("serial link failed with code %d\n", failure.Code);
        return 1;
    }
    return 0;
}
