// Simulated NXP LPC serial ISP boot loader.
//
// How it behaves
// --------------
// The simulator owns a pseudo-terminal. The engine opens the slave side as
// its serial port; the simulator reads and writes the master side on one
// thread. It also keeps an fd of its own on the slave (opened before anyone
// else, O_NOCTTY): that keeps the terminal alive between engine runs and lets
// it read the terminal settings the engine chose (XON/XOFF).
//
// Before synchronisation only "?" is answered ("Synchronized\r\n"); the host's
// "Synchronized\r\n" and the crystal line are echoed and answered "OK\r\n".
// Then every command line is echoed byte by byte as it arrives (while echo is
// on, "A 0" / "A 1") and answered with a decimal status line and the command's
// data lines. Commands: U A B K J N P E I W R C M G S. Erase, copy, go and the
// boot-bank command are locked until "U 23130" (or the engine's "U 07673").
// Flash behaves like flash: a copy only clears bits; erase and copy need the
// sectors prepared, and any erase or copy consumes every prepare.
// Write data arrives as uuencoded lines with a decimal block checksum after
// every 20 lines and after the last ("OK" / "RESEND"), on Lpc8xx parts as raw
// echoed bytes. Code read protection is read from flash word 0x2FC at start
// and at Reset(): CRP1/CRP2 refuse with status 19 what the boot ROM refuses,
// CRP3 keeps the boot loader from starting at all (no answer to "?").
//
// Timing
// ------
// With Options.baud > 0 every byte takes 10 / baud seconds on the line in both
// directions: a received byte is acted on only when it would have fully
// arrived (arrivals are serialised at line rate), and every sent byte is
// written to the master when it would have left the wire. With
// Options.flashTiming the answer of an erase or copy is held back by the
// flash operation's time, taken from the typical LPC datasheet figures
// ("erase time, sector or multiple consecutive sectors: 95..105 ms",
// "programming time: 0.95..1.05 ms" per 256-byte row):
//   erase:    100 ms per erase command, however many sectors it names,
//   program:  1 ms per 256 bytes copied.
// Stats.flashSeconds always sums these figures; the delay only happens with
// flashTiming.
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
//   L  echo tails: one byte per echoed line and per raw data block, the echo
//      of the last byte that trails the host's last byte
//   F  Stats.flashSeconds when Options.flashTiming is set, else 0
//   baud  Options.baud, or 115200 when no line rate is emulated.
#include "sim/lpc_sim.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/prctl.h>
#include <stdexcept>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace lpcsim {
namespace {

enum class Family { None = 0, Lpc43xx = 1, Lpc2xxx = 2, Lpc18xx = 3, Lpc17xx = 4, Lpc13xx = 5, Lpc11xx = 6, Lpc8xx = 7 };

struct PartRow {
    uint32_t id;
    uint32_t secondByte;
    bool twoWords;
    const char* name;
    uint32_t flashKiB;
    uint32_t ramKiB;
    uint32_t sectorCount;
    uint32_t copyBlock;
    char layout;
    Family family;
};

const PartRow kParts[] = {
#include "sim/sim_parts.inc"
};
const int kPartCount = sizeof(kParts) / sizeof(kParts[0]);

std::vector<uint32_t> LayoutSizes(char layout) {
    std::vector<uint32_t> v;
    auto add = [&v](int n, uint32_t size) { v.insert(v.end(), n, size); };
    switch (layout) {
    case 'A': add(15, 8192); break;
    case 'B': add(8, 4096); break;
    case 'C': add(8, 8192); break;
    case 'D': add(8, 8192); add(2, 65536); add(7, 8192); break;
    case 'E': add(8, 8192); add(7, 65536); break;
    case 'F': add(8, 4096); add(14, 32768); add(6, 4096); break;
    case 'G': add(32, 4096); break;
    case 'H': add(16, 4096); add(14, 32768); break;
    case 'I': add(16, 1024); break;
    default: break;
    }
    return v;
}

std::string Upper(std::string s) {
    for (char& c : s) c = (char)toupper((unsigned char)c);
    return s;
}

bool ParseU32(const std::string& s, uint32_t* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(s.c_str(), &end, 0);
    if (errno || *end || v > 0xFFFFFFFFull || s[0] == '-') return false;
    *out = (uint32_t)v;
    return true;
}

// Finds the row for a part name or ID words. Among equal matches the highest
// row wins, as with the part search of the engine.
int FindRow(const std::string& text, uint32_t* secondWord) {
    std::string t = Upper(text);
    if (t.compare(0, 3, "LPC") == 0) t = t.substr(3);
    for (int i = kPartCount - 1; i >= 0; --i)
        if (Upper(kParts[i].name) == t) {
            *secondWord = kParts[i].secondByte;
            return i;
        }
    std::string first = text, second;
    size_t slash = text.find('/');
    if (slash != std::string::npos) {
        first = text.substr(0, slash);
        second = text.substr(slash + 1);
    }
    uint32_t id = 0, word = 0;
    if (!ParseU32(first, &id)) return -1;
    bool haveSecond = !second.empty();
    if (haveSecond && !ParseU32(second, &word)) return -1;
    for (int i = kPartCount - 1; i >= 0; --i) {
        if (kParts[i].id != id) continue;
        if (kParts[i].twoWords) {
            uint32_t want = haveSecond ? (word & 0xFF) : 0;
            if (kParts[i].secondByte != want) continue;
            *secondWord = haveSecond ? word : kParts[i].secondByte;
        } else if (haveSecond) {
            continue;
        } else {
            *secondWord = 0;
        }
        return i;
    }
    return -1;
}

double Now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

constexpr double kEraseSeconds = 0.100;
constexpr double kProgramSecondsPer256 = 0.001;

enum Status {
    kSuccess = 0, kInvalidCommand = 1, kSrcAddrError = 2, kDstAddrError = 3, kSrcNotMapped = 4,
    kDstNotMapped = 5, kCountError = 6, kInvalidSector = 7, kSectorNotBlank = 8,
    kNotPrepared = 9, kCompareError = 10, kParamError = 12, kAddrError = 13,
    kAddrNotMapped = 14, kCmdLocked = 15, kInvalidCode = 16, kInvalidBaud = 17,
    kInvalidStopBit = 18, kCrpEnabled = 19
};

char UuChar(uint32_t v) { return v == 0 ? '`' : (char)(v + 0x20); }

std::string UuLine(const uint8_t* data, size_t n) {
    std::string line(1, UuChar((uint32_t)n));
    for (size_t i = 0; i < n; i += 3) {
        uint32_t b0 = data[i], b1 = i + 1 < n ? data[i + 1] : 0, b2 = i + 2 < n ? data[i + 2] : 0;
        uint32_t v = (b0 << 16) | (b1 << 8) | b2;
        line += UuChar((v >> 18) & 63);
        line += UuChar((v >> 12) & 63);
        line += UuChar((v >> 6) & 63);
        line += UuChar(v & 63);
    }
    return line + "\r\n";
}

// Decodes one uuencoded line (without line end); lenient like the boot ROM:
// bad characters just give wrong data, which the block checksum catches.
std::vector<uint8_t> UuDecode(const std::string& line) {
    std::vector<uint8_t> out;
    if (line.empty()) return out;
    size_t n = ((uint8_t)line[0] - 0x20) & 63;
    for (size_t i = 1; out.size() < n; i += 4) {
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k) {
            uint8_t c = i + k < line.size() ? (uint8_t)line[i + k] : '`';
            v = (v << 6) | ((c - 0x20) & 63);
        }
        for (int k = 2; k >= 0 && out.size() < n; --k) out.push_back((uint8_t)(v >> (8 * k)));
    }
    return out;
}

}  // namespace

bool ParseFaultOption(const std::string& text, Faults* f, std::string* error) {
    std::string key = text, value;
    size_t eq = text.find('=');
    if (eq != std::string::npos) {
        key = text.substr(0, eq);
        value = text.substr(eq + 1);
    }
    auto number = [&](const std::string& s, long* out) {
        char* end = nullptr;
        errno = 0;
        long v = strtol(s.c_str(), &end, 0);
        if (s.empty() || *end || errno || v < 0) return false;
        *out = v;
        return true;
    };
    long n = 0;
    bool ok = true;
    if (key == "silent" && value.empty()) {
        f->silent = true;
    } else if (key == "half-duplex" && value.empty()) {
        f->halfDuplexEcho = true;
    } else if (key == "extra-question-marks") {
        ok = number(value, &n);
        f->extraQuestionMarks = (int)n;
    } else if (key == "bad-echo" || key == "drop-echo") {
        ok = !value.empty();
        f->badEchoCommand = value;
        f->dropEcho = key == "drop-echo";
    } else if (key == "bad-echo-line") {
        ok = number(value, &n);
        f->badEchoDataLine = (int)n;
    } else if (key == "resend") {
        size_t at = value.find('@');
        long from = 0;
        ok = number(value.substr(0, at), &n) && (at == std::string::npos || number(value.substr(at + 1), &from));
        f->resendCount = (int)n;
        f->resendAfterBlock = (int)from;
    } else if (key == "status") {
        size_t colon = value.rfind(':');
        ok = colon != std::string::npos && colon > 0 && number(value.substr(colon + 1), &n) && n < 256;
        if (ok) {
            f->statusCommand = value.substr(0, colon);
            f->status = (int)n;
        }
    } else if (key == "no-status") {
        ok = !value.empty();
        f->statusCommand = value;
        f->noStatusLine = true;
    } else if (key == "trailing-high") {
        size_t at = value.find('@');
        ok = number(value.substr(0, at), &n);
        f->trailingHighBytes = (int)n;
        if (at != std::string::npos) f->trailingHighCommand = value.substr(at + 1);
    } else if (key == "close-after") {
        ok = number(value, &n);
        f->closeAfterBytes = n;
    } else if (key == "noise") {
        ok = number(value, &n);
        f->noiseBytes = (int)n;
    } else if (key == "seed") {
        ok = number(value, &n);
        f->seed = (uint32_t)n;
    } else {
        if (error) *error = "unknown fault '" + text + "'";
        return false;
    }
    if (!ok && error) *error = "bad value in fault '" + text + "'";
    return ok;
}

struct Simulator::Impl {
    enum class Mode { Autobaud, AwaitSyncLine, AwaitCrystal, Command, WriteData, WriteChecksum, RawWrite, ReadAck, Started, Closed };

    struct TxByte {
        uint8_t byte;
        bool echo;
        double when;
    };
    struct RxByte {
        uint8_t byte;
        double when;
    };

    Options opt;
    const PartRow* row = nullptr;
    PartInfo part;
    uint32_t bankStride = 0;     // address distance between flash banks
    uint32_t bankBytes = 0;      // bytes of one bank in Flash()
    std::vector<uint32_t> sectorOffsets;

    int master = -1, slave = -1;
    int wake[2] = {-1, -1};
    std::string devicePath;
    std::thread thread;
    std::atomic<bool> stopRequested{false};
    bool running = false, stopped = false;

    mutable std::mutex mu;  // guards everything below that accessors read
    std::condition_variable resetCv;
    uint64_t resetsRequested = 0, resetsDone = 0;
    std::vector<uint8_t> flash, ram;
    std::vector<std::string> transcript;
    Stats stats;
    uint64_t echoBytes = 0;
    std::atomic<uint64_t> echoTails{0};

    // Boot loader state.
    Mode mode = Mode::Autobaud;
    std::string line;
    bool holdEcho = false;       // the current line's echo waits for its end (echo fault pending)
    bool lineEchoed = false;
    bool echo = true;
    bool unlocked = false;
    int crp = 0;
    std::vector<bool> prepared;  // per bank and sector
    int bootBank = 0;
    // Write to RAM in progress.
    uint32_t wrPos = 0, wrRemaining = 0, wrBlockStart = 0, wrBlockSum = 0;
    int wrBlockLines = 0;
    bool wrDropFlowControl = false;
    // Read memory in progress.
    uint32_t rdNext = 0, rdEnd = 0, rdBlockStart = 0;
    // Fault bookkeeping.
    bool badEchoUsed = false, statusUsed = false;
    long dataLineIndex = 0;
    long checksumIndex = 0;
    uint64_t received = 0;
    bool closing = false;
    uint32_t rng = 1;

    // Line timing.
    double byteTime = 0;
    double lastRxAvail = 0, lastTxEnd = 0, busyUntil = 0, procTime = 0;
    std::deque<RxByte> rx;
    std::deque<TxByte> tx;

    explicit Impl(const Options& o) : opt(o) {
        uint32_t second = 0;
        int index = FindRow(opt.part, &second);
        if (index < 0) throw std::invalid_argument("lpcsim: unknown part '" + opt.part + "'");
        row = &kParts[index];
        BuildPart(second);
        flash.assign(part.flashBytes, 0xFF);
        ram.assign(part.ramBytes, 0);
        prepared.assign(part.banks * part.sectorSizes.size(), false);
        echo = opt.echo;
        rng = opt.faults.seed ? opt.faults.seed : 1;
        byteTime = opt.baud > 0 ? 10.0 / opt.baud : 0;
        try {
            OpenPty();
        } catch (...) {
            ClosePty();
            throw;
        }
    }

    ~Impl() { ClosePty(); }

    void BuildPart(uint32_t second) {
        part.name = row->name;
        part.partId = row->id;
        part.secondWord = second;
        part.twoWords = row->twoWords;
        part.family = (int)row->family;
        std::vector<uint32_t> layout = LayoutSizes(row->layout);
        size_t count = std::min<size_t>(row->sectorCount, layout.size());
        part.sectorSizes.assign(layout.begin(), layout.begin() + count);
        uint32_t sum = 0;
        for (uint32_t s : part.sectorSizes) {
            sectorOffsets.push_back(sum);
            sum += s;
        }
        if (row->twoWords) {
            part.flashBase = 0x1A000000;
            bankStride = 0x01000000;
            bankBytes = sum;
            part.banks = sum == 0 ? 0 : (row->flashKiB * 1024u > sum ? 2 : 1);
        } else {
            part.flashBase = 0;
            bankStride = 0;
            bankBytes = std::max<uint32_t>(row->flashKiB * 1024u, sum);
            part.banks = sum == 0 ? 0 : 1;
        }
        part.flashBytes = part.banks * bankBytes;
        part.ramStart = row->family == Family::Lpc2xxx ? 0x40000000u : 0x10000000u;
        part.ramBytes = row->ramKiB * 1024u;
        uint32_t reserved = 0x200;
        if (row->family == Family::Lpc11xx || row->family == Family::Lpc13xx) reserved = 0x300;
        if (row->family == Family::Lpc8xx) reserved = 0x270;
        part.ramBuffer = part.ramStart + reserved;
    }

    void OpenPty() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            throw std::runtime_error("lpcsim: cannot create a pseudo-terminal");
        const char* name = ptsname(master);
        if (!name) throw std::runtime_error("lpcsim: ptsname failed");
        devicePath = name;
        slave = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (slave < 0) throw std::runtime_error("lpcsim: cannot open " + devicePath);
        termios t{};
        if (tcgetattr(slave, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(slave, TCSANOW, &t);
        }
        if (tcgetattr(master, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(master, TCSANOW, &t);
        }
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        if (pipe(wake) != 0) throw std::runtime_error("lpcsim: pipe failed");
        fcntl(wake[0], F_SETFL, O_NONBLOCK);
        fcntl(wake[1], F_SETFL, O_NONBLOCK);
        if (!opt.linkPath.empty()) {
            unlink(opt.linkPath.c_str());
            if (symlink(devicePath.c_str(), opt.linkPath.c_str()) != 0)
                fprintf(stderr, "lpcsim: cannot link %s: %s\n", opt.linkPath.c_str(), strerror(errno));
        }
    }

    void CloseLine() {
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
        master = slave = -1;
    }

    void ClosePty() {
        CloseLine();
        for (int& fd : wake)
            if (fd >= 0) {
                close(fd);
                fd = -1;
            }
        if (!opt.linkPath.empty()) {
            char target[512];
            ssize_t n = readlink(opt.linkPath.c_str(), target, sizeof target - 1);
            if (n > 0) {
                target[n] = 0;
                if (devicePath == target) unlink(opt.linkPath.c_str());
            }
        }
    }

    void Wake() {
        if (wake[1] >= 0) {
            char c = 1;
            ssize_t r = write(wake[1], &c, 1);
            (void)r;
        }
    }

    // ---- memory ----

    uint32_t CrpWord() const {
        if (flash.size() < 0x300) return 0;
        return flash[0x2FC] | flash[0x2FD] << 8 | flash[0x2FE] << 16 | (uint32_t)flash[0x2FF] << 24;
    }

    void ReadCrp() {
        switch (CrpWord()) {
        case 0x12345678: crp = 1; break;
        case 0x87654321: crp = 2; break;
        case 0x43218765: crp = 3; break;
        default: crp = 0; break;
        }
    }

    // Index into flash of [addr, addr+len) when it lies in one bank, else -1.
    long FlashIndex(uint32_t addr, uint32_t len) const {
        for (int b = 0; b < part.banks; ++b) {
            uint64_t base = (uint64_t)part.flashBase + (uint64_t)b * bankStride;
            if (addr >= base && (uint64_t)addr + len <= base + bankBytes) return (long)(b * bankBytes + (addr - base));
        }
        return -1;
    }

    long RamIndex(uint32_t addr, uint32_t len) const {
        if (addr >= part.ramStart && (uint64_t)addr + len <= (uint64_t)part.ramStart + part.ramBytes)
            return (long)(addr - part.ramStart);
        return -1;
    }

    uint8_t* Memory(uint32_t addr, uint32_t len) {
        long i = FlashIndex(addr, len);
        if (i >= 0) return flash.data() + i;
        i = RamIndex(addr, len);
        if (i >= 0) return ram.data() + i;
        return nullptr;
    }

    // Sector of a byte offset within a bank (sectors cover the bank's start).
    int SectorOf(uint32_t offset) const {
        for (size_t s = 0; s < sectorOffsets.size(); ++s)
            if (offset < sectorOffsets[s] + part.sectorSizes[s]) return (int)s;
        return -1;
    }

    // ---- output ----

    void Queue(const std::string& s, bool isEcho = false, bool force = false) {
        if ((opt.faults.silent || crp == 3) && !force) return;
        if (mode == Mode::Closed) return;
        for (char c : s) {
            double when = std::max(procTime, lastTxEnd) + byteTime;
            lastTxEnd = when;
            tx.push_back({(uint8_t)c, isEcho, when});
        }
    }

    void Echo(const std::string& s) {
        if (!echo || s.empty()) return;
        Queue(s, true);
        lineEchoed = true;
    }

    void Send(const std::string& s) { Queue(s); }

    void SendStatus(int status) { Send(std::to_string(status) + "\r\n"); }

    uint32_t Random() {
        rng = rng * 1103515245u + 12345u;
        return rng >> 8;
    }

    // ---- input ----

    void OnByte(uint8_t b) {
        switch (mode) {
        case Mode::Autobaud:
            if (b == '?') AnswerQuestionMark();
            return;
        case Mode::Started:
        case Mode::Closed:
            return;
        case Mode::RawWrite:
            OnRawByte(b);
            return;
        default:
            break;
        }
        if (mode == Mode::AwaitSyncLine && line.empty() && b == '?') {
            AnswerQuestionMark();  // the host missed the first answer and asks again
            return;
        }
        if (line.empty()) {
            lineEchoed = false;
            holdEcho = EchoFaultPending();
        }
        if (line.size() < 4096) line += (char)b;
        if (!holdEcho) Echo(std::string(1, (char)b));
        if (b != '\n') return;
        std::string raw;
        raw.swap(line);
        std::string text = raw;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (holdEcho) EchoHeldLine(raw, text);
        if (lineEchoed) ++echoTails;
        OnLine(text);
    }

    bool IsCommandMode() const {
        return mode == Mode::AwaitSyncLine || mode == Mode::AwaitCrystal || mode == Mode::Command;
    }

    bool EchoFaultPending() const {
        if (IsCommandMode()) return !opt.faults.badEchoCommand.empty() && !badEchoUsed;
        if (mode == Mode::WriteData) return opt.faults.badEchoDataLine == dataLineIndex;
        return false;
    }

    static std::string Garble(std::string raw, size_t pos) {
        if (pos >= raw.size()) pos = 0;
        char& c = raw[pos];
        if (isalpha((unsigned char)c)) c ^= 0x20;
        else c = c == '#' ? '$' : '#';
        return raw;
    }

    void EchoHeldLine(const std::string& raw, const std::string& text) {
        if (IsCommandMode()) {
            if (text.compare(0, opt.faults.badEchoCommand.size(), opt.faults.badEchoCommand) == 0) {
                badEchoUsed = true;
                if (!opt.faults.dropEcho) Echo(Garble(raw, 0));
                return;
            }
            Echo(raw);
            return;
        }
        if (opt.faults.dropEcho) return;
        Echo(Garble(raw, 30));  // a data line: spoil a character in its middle
    }

    void OnLine(const std::string& text) {
        switch (mode) {
        case Mode::AwaitSyncLine:
            Record(text);
            if (text == "Synchronized") {
                Send("OK\r\n");
                mode = Mode::AwaitCrystal;
            } else {
                mode = Mode::Autobaud;
            }
            return;
        case Mode::AwaitCrystal: {
            Record(text);
            bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
            if (digits) {
                Send("OK\r\n");
                mode = Mode::Command;
            } else {
                mode = Mode::Autobaud;
            }
            return;
        }
        case Mode::Command:
            if (text.empty()) return;
            Record(text);
            {
                std::lock_guard<std::mutex> lock(mu);
                stats.commands++;
            }
            RunCommand(text);
            return;
        case Mode::WriteData:
            OnDataLine(text);
            return;
        case Mode::WriteChecksum:
            OnChecksumLine(text);
            return;
        case Mode::ReadAck:
            OnReadAck(text);
            return;
        default:
            return;
        }
    }

    void Record(const std::string& text) {
        std::lock_guard<std::mutex> lock(mu);
        transcript.push_back(text);
    }

    void AnswerQuestionMark() {
        Send(std::string(opt.faults.extraQuestionMarks, '?') + "Synchronized\r\n");
        std::string noise;
        for (int i = 0; i < opt.faults.noiseBytes; ++i) noise += (char)('!' + Random() % 94);
        Send(noise);
        mode = Mode::AwaitSyncLine;
        line.clear();
    }

    // ---- write to RAM data ----

    void OnDataLine(const std::string& text) {
        ++dataLineIndex;
        std::vector<uint8_t> bytes = UuDecode(text);
        size_t n = std::min<size_t>(bytes.size(), wrRemaining);
        {
            std::lock_guard<std::mutex> lock(mu);
            for (size_t i = 0; i < n; ++i) {
                ram[wrPos - part.ramStart + i] = bytes[i];
                wrBlockSum += bytes[i];
            }
        }
        wrPos += (uint32_t)n;
        wrRemaining -= (uint32_t)n;
        if (++wrBlockLines == 20 || wrRemaining == 0) mode = Mode::WriteChecksum;
    }

    void OnChecksumLine(const std::string& text) {
        long index = checksumIndex++;
        uint32_t sum = 0;
        bool parsed = ParseDecimal(text, &sum);
        bool forced = index >= opt.faults.resendAfterBlock && index < (long)opt.faults.resendAfterBlock + opt.faults.resendCount;
        if (parsed && sum == wrBlockSum && !forced) {
            Send("OK\r\n");
            wrBlockStart = wrPos;
            mode = wrRemaining == 0 ? Mode::Command : Mode::WriteData;
        } else {
            Send("RESEND\r\n");
            wrRemaining += wrPos - wrBlockStart;
            wrPos = wrBlockStart;
            mode = Mode::WriteData;
        }
        wrBlockSum = 0;
        wrBlockLines = 0;
    }

    void OnRawByte(uint8_t b) {
        if (wrDropFlowControl && (b == 0x11 || b == 0x13)) return;  // taken by the host's XON/XOFF
        {
            std::lock_guard<std::mutex> lock(mu);
            ram[wrPos - part.ramStart] = b;
        }
        wrPos++;
        lineEchoed = false;
        Echo(std::string(1, (char)b));
        if (--wrRemaining == 0) {
            if (echo) ++echoTails;
            mode = Mode::Command;
        }
    }

    // ---- read memory data ----

    void SendReadBlock() {
        rdBlockStart = rdNext;
        uint32_t sum = 0;
        std::string out;
        uint8_t* mem = Memory(rdBlockStart, rdEnd - rdBlockStart);
        for (int lineNo = 0; lineNo < 20 && rdNext < rdEnd; ++lineNo) {
            uint32_t n = std::min<uint32_t>(45, rdEnd - rdNext);
            const uint8_t* p = mem + (rdNext - rdBlockStart);
            for (uint32_t i = 0; i < n; ++i) sum += p[i];
            out += UuLine(p, n);
            rdNext += n;
        }
        Send(out + std::to_string(sum) + "\r\n");
        mode = Mode::ReadAck;
    }

    void OnReadAck(const std::string& text) {
        if (text == "OK") {
            if (rdNext >= rdEnd) {
                mode = Mode::Command;
                return;
            }
        } else {
            rdNext = rdBlockStart;
        }
        SendReadBlock();
    }

    // ---- commands ----

    static bool ParseDecimal(const std::string& s, uint32_t* out) {
        if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos) return false;
        unsigned long long v = strtoull(s.c_str(), nullptr, 10);
        if (v > 0xFFFFFFFFull) return false;
        *out = (uint32_t)v;
        return true;
    }

    bool DualBank() const { return row->twoWords; }

    void FinishAnswer(const std::string& text) {
        const Faults& f = opt.faults;
        if (f.trailingHighBytes > 0 &&
            text.compare(0, f.trailingHighCommand.size(), f.trailingHighCommand) == 0) {
            std::string high;
            for (int i = 0; i < f.trailingHighBytes; ++i) high += (char)(0xFF - (i % 128));
            Send(high);
        }
    }

    void RunCommand(const std::string& text) {
        const Faults& f = opt.faults;
        if (!statusUsed && !f.statusCommand.empty() && (f.status >= 0 || f.noStatusLine) &&
            text.compare(0, f.statusCommand.size(), f.statusCommand) == 0) {
            statusUsed = true;
            if (!f.noStatusLine) SendStatus(f.status);
            FinishAnswer(text);
            return;
        }
        std::vector<std::string> words;
        size_t i = 0;
        while (i < text.size()) {
            while (i < text.size() && text[i] == ' ') ++i;
            size_t j = i;
            while (j < text.size() && text[j] != ' ') ++j;
            if (j > i) words.push_back(text.substr(i, j - i));
            i = j;
        }
        std::vector<uint32_t> args;
        bool numeric = true;
        for (size_t k = 1; k < words.size(); ++k) {
            uint32_t v = 0;
            if (words[0] == "G" && k == 2) break;  // the mode letter
            if (!ParseDecimal(words[k], &v)) numeric = false;
            args.push_back(v);
        }
        int status = Execute(words, args, numeric);
        if (status >= 0) SendStatus(status);
        FinishAnswer(text);
    }

    // Returns the status to send, or -1 when the command sent its answer itself.
    int Execute(const std::vector<std::string>& w, const std::vector<uint32_t>& a, bool numeric) {
        if (w.empty() || w[0].size() != 1) return kInvalidCommand;
        char cmd = w[0][0];
        if (!strchr("UABKJNPEIWRCMGS", cmd)) return kInvalidCommand;
        if (cmd == 'S' && !DualBank()) return kInvalidCommand;
        if (!numeric) return kParamError;
        size_t n = a.size();
        switch (cmd) {
        case 'U':
            if (n != 1) return kParamError;
            if (a[0] != 23130 && w[1] != "07673") return kInvalidCode;
            unlocked = true;
            return kSuccess;
        case 'A':
            if (n != 1 || a[0] > 1) return kParamError;
            echo = a[0] == 1;
            return kSuccess;
        case 'B': {
            if (n != 2) return kParamError;
            static const uint32_t rates[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
            if (std::find(std::begin(rates), std::end(rates), a[0]) == std::end(rates)) return kInvalidBaud;
            if (a[1] != 1 && a[1] != 2) return kInvalidStopBit;
            return kSuccess;
        }
        case 'K':
            if (n) return kParamError;
            Send("0\r\n13\r\n4\r\n");
            return -1;
        case 'J':
            if (n) return kParamError;
            Send("0\r\n" + std::to_string(part.partId) + "\r\n");
            if (part.twoWords) Send(std::to_string(part.secondWord) + "\r\n");
            return -1;
        case 'N':
            if (n) return kParamError;
            Send("0\r\n" + std::to_string(part.partId ^ 0x5A5A5A5A) + "\r\n" + std::to_string(opt.faults.seed) +
                 "\r\n305419896\r\n2271560481\r\n");
            return -1;
        case 'P':
        case 'E':
        case 'I':
            return SectorCommand(cmd, a);
        case 'W':
            return WriteCommand(a);
        case 'R':
            return ReadCommand(a);
        case 'C':
            return CopyCommand(a);
        case 'M':
            return CompareCommand(a);
        case 'G':
            return GoCommand(w, a);
        case 'S':
            if (!unlocked) return kCmdLocked;
            if (n != 1 || (int)a[0] >= std::max(part.banks, 1)) return kParamError;
            bootBank = (int)a[0];
            return kSuccess;
        }
        return kInvalidCommand;
    }

    int SectorCommand(char cmd, const std::vector<uint32_t>& a) {
        if (cmd == 'E' && !unlocked) return kCmdLocked;
        size_t want = DualBank() ? 3 : 2;
        if (a.size() != want) return kParamError;
        uint32_t first = a[0], last = a[1], bank = DualBank() ? a[2] : 0;
        if (DualBank() && (int)bank >= std::max(part.banks, 1)) return kParamError;
        size_t count = part.sectorSizes.size();
        if (part.banks == 0 || first > last || last >= count) return kInvalidSector;
        bool all = first == 0 && last == count - 1;
        if (cmd != 'I' && (crp == 2 && !all)) return kCrpEnabled;
        if (cmd != 'I' && crp == 1 && first == 0 && !all && bank == 0) return kCrpEnabled;
        if (cmd == 'P') {
            for (uint32_t s = first; s <= last; ++s) prepared[bank * count + s] = true;
            return kSuccess;
        }
        if (cmd == 'E') {
            for (uint32_t s = first; s <= last; ++s)
                if (!prepared[bank * count + s]) return kNotPrepared;
            {
                std::lock_guard<std::mutex> lock(mu);
                uint32_t from = bank * bankBytes + sectorOffsets[first];
                uint32_t to = bank * bankBytes + sectorOffsets[last] + part.sectorSizes[last];
                std::fill(flash.begin() + from, flash.begin() + to, 0xFF);
            }
            prepared.assign(prepared.size(), false);
            FlashTime(kEraseSeconds);
            return kSuccess;
        }
        // Blank check.
        for (uint32_t s = first; s <= last; ++s) {
            uint32_t from = bank * bankBytes + sectorOffsets[s];
            for (uint32_t k = 0; k < part.sectorSizes[s]; k += 4) {
                uint32_t word;
                memcpy(&word, &flash[from + k], 4);
                if (word != 0xFFFFFFFFu) {
                    Send("8\r\n" + std::to_string(sectorOffsets[s] + k) + "\r\n" + std::to_string(word) + "\r\n");
                    return -1;
                }
            }
        }
        return kSuccess;
    }

    void FlashTime(double seconds) {
        {
            std::lock_guard<std::mutex> lock(mu);
            stats.flashSeconds += seconds;
        }
        if (opt.flashTiming) {
            busyUntil = std::max(busyUntil, procTime) + seconds;
            procTime = busyUntil;
        }
    }

    int WriteCommand(const std::vector<uint32_t>& a) {
        if (a.size() != 2) return kParamError;
        uint32_t addr = a[0], count = a[1];
        if (crp >= 2) return kCrpEnabled;
        if (addr % 4) return kAddrError;
        if (count % 4) return kCountError;
        if (RamIndex(addr, count) < 0) return kAddrNotMapped;
        if (addr < part.ramBuffer) return crp == 1 ? kCrpEnabled : kAddrNotMapped;
        SendStatus(kSuccess);
        if (count == 0) return -1;
        wrPos = wrBlockStart = addr;
        wrRemaining = count;
        wrBlockSum = 0;
        wrBlockLines = 0;
        if (row->family == Family::Lpc8xx) {
            termios t{};
            wrDropFlowControl = tcgetattr(slave, &t) == 0 && (t.c_iflag & IXON);
            mode = Mode::RawWrite;
        } else {
            mode = Mode::WriteData;
        }
        return -1;
    }

    int ReadCommand(const std::vector<uint32_t>& a) {
        if (a.size() != 2) return kParamError;
        uint32_t addr = a[0], count = a[1];
        if (crp >= 1) return kCrpEnabled;
        if (addr % 4) return kAddrError;
        if (count % 4) return kCountError;
        uint8_t* mem = Memory(addr, count);
        if (!mem) return kAddrNotMapped;
        SendStatus(kSuccess);
        if (count == 0) return -1;
        if (row->family == Family::Lpc8xx) {
            Send(std::string((const char*)mem, count));
            return -1;
        }
        rdNext = addr;
        rdEnd = addr + count;
        SendReadBlock();
        return -1;
    }

    int CopyCommand(const std::vector<uint32_t>& a) {
        if (!unlocked) return kCmdLocked;
        if (a.size() != 3) return kParamError;
        uint32_t dst = a[0], src = a[1], count = a[2];
        if (crp >= 2) return kCrpEnabled;
        if (dst % 256) return kDstAddrError;
        if (src % 4) return kSrcAddrError;
        if (count != 256 && count != 512 && count != 1024 && count != 4096 && count != 8192) return kCountError;
        long fi = FlashIndex(dst, count);
        if (fi < 0) return kDstNotMapped;
        long ri = RamIndex(src, count);
        if (ri < 0) return kSrcNotMapped;
        uint32_t bank = (uint32_t)fi / bankBytes, off = (uint32_t)fi % bankBytes;
        int firstSector = SectorOf(off), lastSector = SectorOf(off + count - 1);
        if (firstSector < 0 || lastSector < 0) return kDstNotMapped;
        if (crp == 1 && bank == 0 && firstSector == 0) return kCrpEnabled;
        size_t nsec = part.sectorSizes.size();
        for (int s = firstSector; s <= lastSector; ++s)
            if (!prepared[bank * nsec + s]) return kNotPrepared;
        {
            std::lock_guard<std::mutex> lock(mu);
            for (uint32_t k = 0; k < count; ++k) flash[fi + k] &= ram[ri + k];
        }
        prepared.assign(prepared.size(), false);
        FlashTime(count / 256 * kProgramSecondsPer256);
        return kSuccess;
    }

    int CompareCommand(const std::vector<uint32_t>& a) {
        if (a.size() != 3) return kParamError;
        uint32_t first = a[0], second = a[1], count = a[2];
        if (crp >= 1) return kCrpEnabled;
        if (first % 4) return kSrcAddrError;
        if (second % 4) return kDstAddrError;
        if (count % 4) return kCountError;
        const uint8_t* p = Memory(first, count);
        if (!p) return kSrcNotMapped;
        const uint8_t* q = Memory(second, count);
        if (!q) return kDstNotMapped;
        for (uint32_t k = 0; k < count; ++k)
            if (p[k] != q[k]) {
                Send("10\r\n" + std::to_string(k & ~3u) + "\r\n");
                return -1;
            }
        return kSuccess;
    }

    int GoCommand(const std::vector<std::string>& w, const std::vector<uint32_t>& a) {
        if (!unlocked) return kCmdLocked;
        if (w.size() != 3 || a.size() != 1 || (w[2] != "T" && w[2] != "A")) return kParamError;
        bool arm = w[2] == "A";
        if (arm && row->family != Family::Lpc2xxx) return kParamError;
        if (crp >= 1) return kCrpEnabled;
        uint32_t addr = a[0];
        if (arm ? addr % 4 : addr % 2) return kAddrError;
        if (!Memory(addr, 4)) return kAddrNotMapped;
        SendStatus(kSuccess);
        {
            std::lock_guard<std::mutex> lock(mu);
            stats.started = true;
        }
        mode = Mode::Started;
        return -1;
    }

    // ---- the serving loop ----

    // Called with mu held.
    void DoReset() {
        mode = Mode::Autobaud;
        line.clear();
        echo = opt.echo;
        unlocked = false;
        prepared.assign(prepared.size(), false);
        rx.clear();
        ReadCrp();
    }

    void ReadInput() {
        uint8_t buf[4096];
        for (;;) {
            ssize_t r = read(master, buf, sizeof buf);
            if (r <= 0) return;
            double now = Now();
            for (ssize_t i = 0; i < r; ++i) {
                if (opt.faults.closeAfterBytes >= 0 && (long)received >= opt.faults.closeAfterBytes) {
                    closing = true;
                    return;
                }
                ++received;
                {
                    std::lock_guard<std::mutex> lock(mu);
                    stats.bytesFromHost++;
                }
                double when = std::max(now, lastRxAvail) + byteTime;
                lastRxAvail = when;
                rx.push_back({buf[i], when});
                if (opt.faults.halfDuplexEcho) {
                    double saved = procTime;
                    procTime = when;
                    Queue(std::string(1, (char)buf[i]), true, true);
                    procTime = saved;
                }
            }
            if (opt.faults.closeAfterBytes >= 0 && (long)received >= opt.faults.closeAfterBytes) closing = true;
        }
    }

    // Writes every byte that is due; returns false when the master is full.
    bool FlushOutput(double now, bool all) {
        while (!tx.empty() && (all || tx.front().when <= now)) {
            uint8_t buf[1024];
            size_t n = 0;
            while (n < tx.size() && n < sizeof buf && (all || tx[n].when <= now)) {
                buf[n] = tx[n].byte;
                ++n;
            }
            ssize_t w = write(master, buf, n);
            if (w <= 0) return false;
            size_t e = 0;
            for (ssize_t k = 0; k < w; ++k) e += tx[k].echo;
            tx.erase(tx.begin(), tx.begin() + w);
            std::lock_guard<std::mutex> lock(mu);
            stats.bytesToHost += (uint64_t)w;
            echoBytes += e;
        }
        return true;
    }

    // A 16550-style receive FIFO hands bytes over at a trigger level of 14;
    // USB adapters send at least every millisecond.
    double FifoHoldSeconds() const { return std::min(0.001, 14 * byteTime); }

    void Serve() {
        while (!stopRequested) {
            {
                std::lock_guard<std::mutex> lock(mu);
                if (resetsDone < resetsRequested) {
                    DoReset();
                    resetsDone = resetsRequested;
                    resetCv.notify_all();
                }
            }
            double now = Now();
            while (!rx.empty() && rx.front().when <= now && busyUntil <= now && mode != Mode::Closed) {
                RxByte b = rx.front();
                rx.pop_front();
                procTime = std::max(b.when, busyUntil);
                OnByte(b.byte);
            }
            now = Now();
            // Like a UART's receive FIFO or a USB adapter's packets, paced
            // output reaches the host in small bursts rather than byte by
            // byte: due bytes wait up to FifoHoldSeconds() while more are on the
            // way, and the last byte of a burst goes out exactly when due, so
            // the host sees the end of every answer on time.
            bool hold = false;
            if (!tx.empty() && !closing && opt.baud > 0) {
                bool moreComing = !rx.empty() || tx.back().when > now;
                hold = moreComing && now < tx.front().when + FifoHoldSeconds();
            }
            bool writable = master >= 0 && (hold || FlushOutput(now, closing));
            if (closing && mode != Mode::Closed) {
                mode = Mode::Closed;
                rx.clear();
                tx.clear();
                CloseLine();
            }
            double next = -1;
            if (!tx.empty() && writable)
                next = hold ? std::min(tx.front().when + FifoHoldSeconds(), tx.back().when) : tx.front().when;
            if (!rx.empty() && mode != Mode::Closed) {
                double t = std::max(rx.front().when, busyUntil);
                if (next < 0 || t < next) next = t;
            }
            // Wait exactly until the next byte is due: rounding the wait up
            // to whole milliseconds would delay every paced answer and make
            // the simulated line slower than the real one.
            timespec wait{};
            timespec* timeout = nullptr;
            if (next >= 0) {
                double seconds = std::max(0.0, next - Now());
                wait.tv_sec = static_cast<time_t>(seconds);
                wait.tv_nsec = static_cast<long>((seconds - static_cast<double>(wait.tv_sec)) * 1e9);
                timeout = &wait;
            }
            if (!writable) {
                wait = timespec{0, 5000000};
                timeout = &wait;
            }
            pollfd fds[2] = {{wake[0], POLLIN, 0}, {master, POLLIN, 0}};
            int nfds = master >= 0 ? 2 : 1;
            int r = ppoll(fds, nfds, timeout, nullptr);
            if (r < 0 && errno != EINTR) break;
            if (fds[0].revents & POLLIN) {
                char drain[64];
                while (read(wake[0], drain, sizeof drain) > 0) {
                }
            }
            if (nfds == 2 && (fds[1].revents & POLLIN)) ReadInput();
            if (nfds == 2 && (fds[1].revents & (POLLHUP | POLLERR)) && !(fds[1].revents & POLLIN))
                usleep(5000);  // nobody holds the slave: wait for the next open
        }
        if (master >= 0) FlushOutput(Now(), true);
    }

    void WriteFiles() {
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
};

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
    return s;
}

}  // namespace lpcsim
