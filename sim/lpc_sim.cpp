// Simulated NXP LPC serial ISP boot loader.
//
// How it is built
// ---------------
// The simulator owns a pseudo-terminal; the engine opens its slave side as
// the serial port. One thread serves the master side. Its parts, each in a
// file of its own (see sim_impl.h):
//   sim_line.cpp    the line: pseudo-terminal, pacing, FIFO-sized bursts,
//                   half-duplex echo, the serving loop
//   sim_rom.cpp     the boot ROM's command interpreter: synchronisation,
//                   commands, status answers, echo, uuencoded and raw data
//   sim_memory.cpp  the device's memory: flash sectors and banks, RAM, code
//                   read protection, flash timing, the part table
//   sim_faults.cpp  the fault injection
// This file holds the Simulator class that tests and `lpcsim` use.
//
// Bound
// -----
// Stats.boundSeconds is the time the run would take if the host answered
// instantly: the line time of every byte that crossed the line, with an echo
// counted only where it does not overlap the sending, plus the flash time:
//
//   bound = (H + T - E + L) * 10 / baud  +  F
//
//   H  bytes received from the host (Stats.bytesFromHost)
//   T  bytes sent to the host (Stats.bytesToHost), echoes included
//   E  of those, echo bytes (the boot loader's per-byte echo, the half-duplex
//      line echo), which travel while the host is still sending
//   L  echo tails: one byte per echoed command or checksum line and per raw
//      data write, the echo of the last byte that trails the host's last
//      byte (a uuencoded data line has none: the next line, or the block's
//      checksum, can follow it at once)
//   F  Stats.flashSeconds when Options.flashTiming is set, else 0
//   baud  Options.baud, or 115200 when no line rate is emulated.
#include "sim/lpc_sim.h"
#include "sim/sim_impl.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/prctl.h>

namespace lpcsim {

Simulator::Impl::Impl(const Options& o) : opt(o) {
    InitMemory();
    echo = opt.echo;
    rng = opt.faults.seed ? opt.faults.seed : 1;
    byteTime = opt.baud > 0 ? 10.0 / opt.baud : 0;
    adapterEpoch = Now();
    try {
        OpenPty();
    } catch (...) {
        ClosePty();
        throw;
    }
}

Simulator::Impl::~Impl() { ClosePty(); }

void Simulator::Impl::WriteFiles() {
    std::lock_guard<std::mutex> lock(mu);
    if (!opt.flashOutPath.empty()) {
        FILE* f = fopen(opt.flashOutPath.c_str(), "wb");
        if (f) {
            if (!flash.empty()) fwrite(flash.data(), 1, flash.size(), f);
            fclose(f);
        } else {
            fprintf(stderr, "lpcsim: cannot write %s\n", opt.flashOutPath.c_str());
        }
    }
    if (!opt.transcriptPath.empty()) {
        FILE* f = fopen(opt.transcriptPath.c_str(), "w");
        if (f) {
            for (const std::string& s : transcript) fprintf(f, "%s\n", s.c_str());
            fclose(f);
        } else {
            fprintf(stderr, "lpcsim: cannot write %s\n", opt.transcriptPath.c_str());
        }
    }
}

bool ParseAdapterOption(const std::string& text, Options* options, std::string* error) {
    if (text == "none") {
        options->adapter = Adapter::Direct;
        return true;
    }
    if (text == "usb1ms") {
        options->adapter = Adapter::Usb1ms;
        return true;
    }
    if (text.compare(0, 4, "ftdi") == 0) {
        uint32_t ms = 16;
        if (text.size() > 4) {
            char* end = nullptr;
            unsigned long value = text[4] == ':' ? strtoul(text.c_str() + 5, &end, 10) : 0;
            if (text[4] != ':' || end == text.c_str() + 5 || *end || value < 1 || value > 255) {
                if (error) *error = "bad latency timer in adapter '" + text + "' (1 to 255 ms)";
                return false;
            }
            ms = (uint32_t)value;
        }
        options->adapter = Adapter::Ftdi;
        options->latencyTimerMs = ms;
        return true;
    }
    if (error) *error = "unknown adapter '" + text + "' (none, ftdi, ftdi:MS, usb1ms)";
    return false;
}

Simulator::Simulator(const Options& options) : impl_(new Impl(options)) { impl_->ReadCrp(); }

Simulator::~Simulator() { Stop(); }

void Simulator::Start() {
    if (impl_->running || impl_->stopped) return;
    impl_->running = true;
    impl_->thread = std::thread([this] {
        // Paced bytes are due at exact times; the default 50 us timer slack
        // would make every simulated answer late.
        prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
        impl_->Serve();
    });
}

void Simulator::Stop() {
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->stopRequested = true;
    impl_->Wake();
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_->WriteFiles();
    impl_->ClosePty();
}

void Simulator::Reset() {
    std::unique_lock<std::mutex> lock(impl_->mu);
    if (!impl_->running || impl_->stopped) {
        impl_->DoReset();
        return;
    }
    uint64_t ticket = ++impl_->resetsRequested;
    impl_->Wake();
    impl_->resetCv.wait(lock, [&] { return impl_->resetsDone >= ticket; });
}

const std::string& Simulator::DevicePath() const { return impl_->devicePath; }

const PartInfo& Simulator::Part() const { return impl_->part; }

std::vector<uint8_t> Simulator::Flash() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->flash;
}

void Simulator::SetFlash(const std::vector<uint8_t>& contents) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    std::vector<uint8_t>& f = impl_->flash;
    std::fill(f.begin(), f.end(), 0xFF);
    std::copy(contents.begin(), contents.begin() + std::min(contents.size(), f.size()), f.begin());
    impl_->KeepWornCell();
    impl_->ReadCrp();
}

bool Simulator::VectorChecksumValid() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    const std::vector<uint8_t>& f = impl_->flash;
    if (f.size() < 32) return false;
    uint32_t sum = 0;
    for (int i = 0; i < 8; ++i) {
        uint32_t w;
        memcpy(&w, &f[i * 4], 4);
        sum += w;
    }
    return sum == 0;
}

std::vector<std::string> Simulator::Transcript() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->transcript;
}

Stats Simulator::GetStats() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    Stats s = impl_->stats;
    double rate = impl_->opt.baud > 0 ? impl_->opt.baud / 10.0 : 11520.0;
    double bytes = (double)(s.bytesFromHost + s.bytesToHost - impl_->echoBytes + impl_->echoTails);
    s.boundSeconds = bytes / rate + (impl_->opt.flashTiming ? s.flashSeconds : 0.0);
    s.collisions = impl_->collisions.load();
    s.wakeups = impl_->wakeups.load();
    return s;
}

}  // namespace lpcsim
