// Simulated NXP LPC serial ISP boot loader on a pseudo-terminal.
//
// A test oracle for the engine: it shares no protocol code with it (its own
// part facts, uuencode decoder and status handling). Tests run it on a thread
// through this class; the `lpcsim` program runs it stand-alone.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace lpcsim {

// Faults injected into one run. Everything off by default.
struct Faults {
    bool silent = false;             // never answer anything, not even "?"
    int extraQuestionMarks = 0;      // "?" characters sent before "Synchronized"
    // Echo faults on commands: the first command whose text starts with
    // badEchoCommand (e.g. "U", "J", "W", "C 0") gets a garbled echo, or no
    // echo at all when dropEcho is set.
    std::string badEchoCommand;
    bool dropEcho = false;
    int badEchoDataLine = -1;        // 0-based data line (counted over the run) echoed wrong
    int resendCount = 0;             // answer the next k block checksums "RESEND"
    int resendAfterBlock = 0;        // ... starting at this 0-based checksum exchange
    // Status faults: the first command whose text starts with statusCommand is
    // answered with status `status` (its echo stays right); with noStatusLine
    // the status line is left out.
    std::string statusCommand;
    int status = -1;
    bool noStatusLine = false;
    int trailingHighBytes = 0;       // bytes 0xFF.. appended after every answer
    long closeAfterBytes = -1;       // close the line after this many received bytes
    int noiseBytes = 0;              // random printable bytes injected after "Synchronized"
    uint32_t seed = 1;               // for noise and any random choice
    bool halfDuplexEcho = false;     // echo every received byte at once (K-Line)
};

struct Options {
    std::string part = "LPC1768";    // part name ("LPC1768", "1768", "LPC4357") or ID
                                     // words ("0x26013F37", "0xA001CB3F/0x22")
    uint32_t baud = 0;               // 0: no line-rate emulation; else bytes pace at baud/10 per s
    bool flashTiming = false;        // emulate erase / program times per sector
    bool echo = true;                // initial echo state ("A 0" / "A 1" change it)
    Faults faults;
    std::string linkPath;            // optional symlink to the device path
    std::string transcriptPath;      // optional: commands received, one a line
    std::string flashOutPath;        // optional: flash contents written at Stop()
};

struct Stats {
    uint64_t bytesFromHost = 0;      // bytes the engine sent
    uint64_t bytesToHost = 0;        // bytes the simulator sent
    double flashSeconds = 0;         // simulated erase/program time
    double boundSeconds = 0;         // line-rate bound: see lpc_sim.cpp
    int commands = 0;
    bool started = false;            // a go command was accepted
};

class Simulator {
public:
    explicit Simulator(const Options& options);
    ~Simulator();                    // stops the thread, closes the pty
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    void Start();                    // serve on a background thread
    void Stop();                     // end the thread (idempotent)

    const std::string& DevicePath() const;  // the pty slave, e.g. /dev/pts/7

    // Flash contents (erased bytes are 0xFF), whole part flash.
    std::vector<uint8_t> Flash() const;
    void SetFlash(const std::vector<uint8_t>& contents);  // before Start()
    // True when the first 8 words of flash sum to 0 (the boot ROM would run it).
    bool VectorChecksumValid() const;
    std::vector<std::string> Transcript() const;  // command lines received, CR/LF removed
    Stats GetStats() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lpcsim
