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
    // The device goes away (adapter pulled, power lost) once this many bytes
    // have crossed the line, both directions counted: bytes from the host as
    // the simulator takes them in, bytes to the host as they are written.
    // The byte that makes the count is the last one; nothing pending is
    // sent or acted on, and the pseudo-terminal is closed, so the host's
    // port hangs up. -1: never.
    long unplugAfterBytes = -1;
    int noiseBytes = 0;              // random printable bytes injected after "Synchronized"
    uint32_t seed = 1;               // for noise and any random choice
    // A single-wire line (K-Line): every byte the host sends comes back to
    // it as it goes out, before anything the boot loader sends in reply.
    // With a line rate (Options.baud), two senders on the wire at once
    // garble each other: both see the wired-AND of their bytes.
    bool halfDuplexEcho = false;
    bool xoffOnSync = false;         // answer the first "?" with XOFF (0x13) alone, then stay silent
    std::string xoffAfterCommand;    // after answering the first command starting with this, send XOFF for good
    bool application = false;        // not the boot loader: an application that answers with a text line
    bool wrongBaud = false;          // every byte sent reaches the host as a byte that is not text
    bool marginalBaud = false;       // after the first "?", letters reach the boot loader with the wrong case
    // Limits trailingHighBytes to the answers of commands starting with this
    // text (e.g. "G"); empty: after every command answer.
    std::string trailingHighCommand;
    // Flow control in the middle of a data block: with data line
    // xoffPauseLine (0-based, counted over the run) the boot loader sends
    // XOFF, goes on with what it has received, and sends XON xoffPauseMs
    // later, as a device whose receive buffer ran full.
    int xoffPauseLine = -1;
    int xoffPauseMs = 300;
    // Read command: the checksum of this 0-based uuencoded read block
    // (counted over the run) is sent wrong once; the block sent again after
    // the host's RESEND carries the right one.
    int badReadChecksumBlock = -1;
    // A worn flash cell: bit wornCellBit (0 to 7) of the flash byte at
    // address wornCellAddress never takes a 1 again. Erasing leaves it 0,
    // a copy that wants it 1 still answers success, and every read and
    // compare sees the 0. -1: every cell is sound.
    long wornCellAddress = -1;
    int wornCellBit = 0;
};

// Parses one fault option of the `lpcsim` program into `faults`, e.g.
// "silent", "extra-question-marks=2", "bad-echo=U", "drop-echo=J",
// "bad-echo-line=5", "resend=2@0" (k answers "RESEND" from exchange 0),
// "status=C:9", "no-status=W", "trailing-high=2", "trailing-high=2@G",
// "close-after=100", "unplug-after=500", "noise=5", "seed=7", "half-duplex", "loopback" (TX and
// RX bridged, no device: half-duplex and silent), "xoff", "xoff-after=J",
// "application", "wrong-baud", "marginal-baud", "xoff-pause=N[:MS]",
// "read-checksum=K" (read block K's checksum wrong once), "worn-cell=ADDRESS[:BIT]"
// (that flash bit stays 0; BIT 0 when left out).
// Returns false with a message in *error for an unknown or malformed option.
bool ParseFaultOption(const std::string& text, Faults* faults, std::string* error);

struct Options;

// Parses the `lpcsim` program's adapter choice into `options`: "none",
// "ftdi" (16 ms latency timer), "ftdi:MS" (1 to 255 ms) or "usb1ms".
// Returns false with a message in *error otherwise.
bool ParseAdapterOption(const std::string& text, Options* options, std::string* error);

// The simulated part as chosen by Options.part.
struct PartInfo {
    std::string name;                // as in the part list, without "LPC"
    uint32_t partId = 0;             // first configuration word ("J")
    uint32_t secondWord = 0;         // second configuration word (dual-word families)
    bool twoWords = false;           // Lpc18xx / Lpc43xx
    int family = 0;                  // 1 Lpc43xx, 2 Lpc2xxx, 3 Lpc18xx, 4 Lpc17xx, 5 Lpc13xx, 6 Lpc11xx, 7 Lpc8xx
    uint32_t flashBase = 0;          // address of flash bank A (0x1A000000 on Lpc18xx/43xx, else 0)
    uint32_t flashBytes = 0;         // size of Flash(): all banks, bank B directly after bank A
    int banks = 0;                   // flash banks (0 for flashless parts)
    std::vector<uint32_t> sectorSizes;  // sectors of one bank, sector 0 first
    uint32_t ramStart = 0;
    uint32_t ramBytes = 0;
    uint32_t ramBuffer = 0;          // first RAM address that write commands may use
    uint32_t bootRomWindow = 0;      // bytes from address 0 that read and compare see as boot ROM
};

// The USB serial adapter between the boot loader's UART and the host, as it
// hands the boot loader's bytes to the host. Ftdi: 62-byte packets; a
// shorter buffer goes to the host when the latency timer fires, every
// latencyTimerMs. Usb1ms: one packet (at most 64 bytes) per 1 ms USB frame,
// as CP210x, CH340 and CDC-ACM adapters do. The host's bytes reach the
// line without delay in every case.
enum class Adapter { Direct, Ftdi, Usb1ms };  // Direct: a UART, no adapter

struct Options {
    std::string part = "LPC1768";    // part name ("LPC1768", "1768", "LPC4357") or ID
                                     // words ("0x26013F37", "0xA001CB3F/0x22")
    uint32_t baud = 0;               // 0: no line-rate emulation; else bytes pace at baud/10 per s
    bool flashTiming = false;        // emulate erase / program times per sector
    bool echo = true;                // initial echo state ("A 0" / "A 1" change it)
    Adapter adapter = Adapter::Direct; // see Adapter
    uint32_t latencyTimerMs = 16;    // Adapter::Ftdi: the latency timer's period
    Faults faults;
    std::string linkPath;            // optional symlink to the device path
    std::string transcriptPath;      // optional: commands received, one a line
    std::string flashOutPath;        // optional: flash contents written at Stop()
    // The four words the unique ID command (N) answers, lowest address
    // first; empty: words made from the part ID.
    std::vector<uint32_t> uid;
    // After an accepted go command, the part runs new code that prints this
    // line (with CR LF) right after the boot loader's answer and then echoes
    // every byte it receives, 0x11 and 0x13 included. Empty: the started
    // code is silent.
    std::string newCodeBanner;
};

struct Stats {
    uint64_t bytesFromHost = 0;      // bytes the engine sent
    uint64_t bytesToHost = 0;        // bytes the simulator sent
    double flashSeconds = 0;         // simulated erase/program time
    double boundSeconds = 0;         // line-rate bound: see lpc_sim.cpp
    int commands = 0;
    bool started = false;            // a go command was accepted
    uint64_t collisions = 0;         // single wire: host bytes sent while the boot loader sent
    // Turns: how often the boot loader had received, done and sent all it
    // had and waited for the host to send again; hostWaitSeconds adds up
    // those waits (from the end of its last byte on the line, or of its
    // flash work, to the start of the host's next byte). They include
    // what the adapter holds back and the host's own reaction time.
    uint64_t turns = 0;
    double hostWaitSeconds = 0;
    double unplugTime = 0;           // steady-clock seconds (its time since epoch) when the
                                     // unplug-after fault pulled the line; 0 while connected
    // How often the line's thread woke up (a timer, the host's bytes, a
    // reset): about once a millisecond while bytes stream at a line rate,
    // never while nothing is due.
    uint64_t wakeups = 0;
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

    // Power-cycles the simulated part into its boot loader again (between two
    // engine runs against one simulator): unsynchronised, locked, echo as in
    // Options, nothing prepared, code read protection taken from flash anew.
    // Flash and statistics stay. Safe from any thread.
    void Reset();
    const PartInfo& Part() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lpcsim
