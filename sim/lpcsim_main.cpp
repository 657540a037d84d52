// lpcsim: the simulated LPC boot loader as a program.
//
//   lpcsim [--part LPC1768] [--link PATH] [--baud N] [--flash-timing]
//          [--adapter none|ftdi[:MS]|usb1ms] [--flash-out FILE] [--transcript FILE] [--flash-in FILE]
//          [--no-echo] [--uid W0,W1,W2,W3] [--fault F]... [--exit-after-start]
//          [--new-code BANNER]
//
// Prints the device path of the pseudo-terminal on its first line, then serves
// until SIGINT or SIGTERM (or, with --exit-after-start, until a go command has
// started the target, or, with the fault unplug-after=N, until the device went
// away), and writes the flash and transcript files. Its last line on
// standard error gives the run's statistics, among them the turns and the
// time the boot loader spent waiting for the host.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <fcntl.h>
#include <unistd.h>

#include "sim/lpc_sim.h"

namespace {

volatile sig_atomic_t StopSignal = 0;

void OnSignal(int) { StopSignal = 1; }

// Standard input, output or error closed at start get the null device, so
// that the pseudo-terminal opened later never takes their number. (The
// simulator shares no code with the tool, whose programs do the same.)
void OpenMissingStandardFiles() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1)
            continue;
        int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened > 2)
            close(opened);
    }
}

void Usage() {
    fprintf(stderr,
            "usage: lpcsim [--part NAME|0xID[/0xWORD2]] [--link PATH] [--baud N] [--flash-timing]\n"
            "              [--adapter none|ftdi[:MS]|usb1ms]\n"
            "              [--flash-out FILE] [--transcript FILE] [--flash-in FILE] [--no-echo]\n"
            "              [--exit-after-start] [--uid W0,W1,W2,W3] [--fault F]...\n"
            "              [--new-code BANNER]\n"
            "--part: the part to play, by name or ID words; LPC1768 when not given\n"
            "--new-code BANNER: after a go command the part runs new code that prints\n"
            "        BANNER and CR LF, then echoes every byte it receives\n"
            "faults: silent, extra-question-marks=N, bad-echo=CMD, drop-echo=CMD, bad-echo-line=N,\n"
            "        resend=K[@FROM], status=CMD:N, no-status=CMD, trailing-high=N[@CMD],\n"
            "        close-after=N, unplug-after=N, noise=N, seed=N, half-duplex, loopback, xoff,\n"
            "        xoff-after=CMD, application, wrong-baud, marginal-baud, xoff-pause=N[:MS],\n"
            "        read-checksum=K, worn-cell=ADDRESS[:BIT]\n"
            "unplug-after=N: the device goes away (adapter pulled, power lost) once N bytes\n"
            "        have crossed the line, both directions counted; nothing pending is sent,\n"
            "        the host's port hangs up and lpcsim ends\n"
            "worn-cell=ADDRESS[:BIT]: that bit (0 to 7, default 0) of the flash byte at\n"
            "        ADDRESS never takes a 1: erasing leaves it 0, copies still answer success\n");
}

}  // namespace

int main(int argc, char** argv) {
    OpenMissingStandardFiles();
    lpcsim::Options options;
    bool exitAfterStart = false;
    std::string flashIn;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char* name) -> std::string {
            if (i + 1 >= argc) {
                fprintf(stderr, "lpcsim: %s needs a value\n", name);
                exit(2);
            }
            return argv[++i];
        };
        if (a == "--part") options.part = value("--part");
        else if (a == "--link") options.linkPath = value("--link");
        else if (a == "--baud") options.baud = (uint32_t)strtoul(value("--baud").c_str(), nullptr, 10);
        else if (a == "--flash-timing") options.flashTiming = true;
        else if (a == "--adapter") {
            std::string error;
            if (!lpcsim::ParseAdapterOption(value("--adapter"), &options, &error)) {
                fprintf(stderr, "lpcsim: %s\n", error.c_str());
                return 2;
            }
        }
        else if (a == "--flash-out") options.flashOutPath = value("--flash-out");
        else if (a == "--transcript") options.transcriptPath = value("--transcript");
        else if (a == "--flash-in") flashIn = value("--flash-in");
        else if (a == "--no-echo") options.echo = false;
        else if (a == "--uid" || a.compare(0, 6, "--uid=") == 0) {
            std::string words = a == "--uid" ? value("--uid") : a.substr(6);
            options.uid.clear();
            size_t at = 0;
            while (at <= words.size()) {
                size_t comma = words.find(',', at);
                std::string word = words.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
                char* end = nullptr;
                unsigned long long v = strtoull(word.c_str(), &end, 0);
                if (word.empty() || *end || v > 0xFFFFFFFFull) break;
                options.uid.push_back((uint32_t)v);
                if (comma == std::string::npos) break;
                at = comma + 1;
            }
            if (options.uid.size() != 4) {
                fprintf(stderr, "lpcsim: --uid needs four words W0,W1,W2,W3\n");
                return 2;
            }
        }
        else if (a == "--exit-after-start") exitAfterStart = true;
        else if (a == "--new-code") options.newCodeBanner = value("--new-code");
        else if (a == "--fault") {
            std::string error;
            if (!lpcsim::ParseFaultOption(value("--fault"), &options.faults, &error)) {
                fprintf(stderr, "lpcsim: %s\n", error.c_str());
                return 2;
            }
        } else {
            Usage();
            return a == "--help" || a == "-h" ? 0 : 2;
        }
    }
    try {
        lpcsim::Simulator sim(options);
        if (!flashIn.empty()) {
            FILE* f = fopen(flashIn.c_str(), "rb");
            if (!f) {
                fprintf(stderr, "lpcsim: cannot read %s\n", flashIn.c_str());
                return 1;
            }
            std::vector<uint8_t> data(sim.Part().flashBytes);
            size_t n = fread(data.data(), 1, data.size(), f);
            fclose(f);
            data.resize(n);
            sim.SetFlash(data);
        }
        signal(SIGINT, OnSignal);
        signal(SIGTERM, OnSignal);
        sim.Start();
        printf("%s\n", sim.DevicePath().c_str());
        fflush(stdout);
        while (!StopSignal) {
            lpcsim::Stats now = sim.GetStats();
            if (exitAfterStart && now.started) {
                usleep(200000);  // let the go command's answer drain
                break;
            }
            if (now.unplugTime > 0) break;  // the device went away, as its process does
            usleep(20000);
        }
        sim.Stop();
        lpcsim::Stats s = sim.GetStats();
        fprintf(stderr,
                "lpcsim: %d commands, %llu bytes in, %llu bytes out, bound %.3f s, %llu turns, "
                "%.3f s waiting for the host, %llu wake-ups%s%s\n",
                s.commands, (unsigned long long)s.bytesFromHost, (unsigned long long)s.bytesToHost, s.boundSeconds,
                (unsigned long long)s.turns, s.hostWaitSeconds, (unsigned long long)s.wakeups,
                s.started ? ", target started" : "",
                s.unplugTime > 0 ? ", unplugged" : "");
    } catch (const std::exception& e) {
        fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
