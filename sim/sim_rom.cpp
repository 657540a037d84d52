// The simulated boot ROM's command interpreter.
//
// Before synchronisation only "?" is answered ("Synchronized\r\n"); the host's
// "Synchronized\r\n" and the crystal line are echoed and answered "OK\r\n".
// Then every command line is echoed byte by byte as it arrives (while echo is
// on, "A 0" / "A 1") and answered with a decimal status line and the command's
// data lines. Commands: U A B K J N P E I W R C M G S. Erase, copy, go and the
// boot-bank command are locked until "U 23130" (or the engine's "U 07673").
// Write data arrives as uuencoded lines with a decimal block checksum after
// every 20 lines and after the last ("OK" / "RESEND"), on Lpc8xx parts as raw
// echoed bytes. CRP1/CRP2 refuse with status 19 what the boot ROM refuses,
// CRP3 keeps the boot loader from starting at all (no answer to "?").
#include "sim/sim_impl.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace lpcsim {
namespace {

// Plays the boot loader's side of the serial conversation as a state machine driven by one input
// byte at a time. OnByte gathers and echoes a line, OnLine hands it to whatever the current mode
// expects, and in command mode RunCommand splits it and Execute picks the handler. A handler
// returns a status number for RunCommand to send, or -1. Write and read commands leave a data mode
// behind, so later input bypasses Execute until the last block is through. Flash changes need the
// unlock code first, then prepared sectors, and a copy takes its bytes from RAM written earlier.
enum Status {
    kSuccess = 0, kInvalidCommand = 1, kSrcAddrError = 2, kDstAddrError = 3, kSrcNotMapped = 4,
    kDstNotMapped = 5, kCountError = 6, kInvalidSector = 7, kSectorNotBlank = 8,
    kNotPrepared = 9, kCompareError = 10, kParamError = 12, kAddrError = 13,
    kAddrNotMapped = 14, kCmdLocked = 15, kInvalidCode = 16, kInvalidBaud = 17,
    kInvalidStopBit = 18, kCrpEnabled = 19
};

// The copy command's byte counts and destination boundary as each family's
// boot ROM takes them (the NXP user manuals' ISP chapters).
bool CopyCountAccepted(Family family, uint32_t count) {
    // Only Lpc2xxx takes 8192 bytes and only Lpc8xx takes 64 or 128. Zero is refused for every
    // family, which CopyCommand relies on when it computes the last byte's offset.
    switch (family) {
    case Family::Lpc8xx: return count == 64 || count == 128 || count == 256 || count == 512 || count == 1024;
    case Family::Lpc18xx:
    case Family::Lpc43xx: return count == 512 || count == 1024 || count == 4096;
    case Family::Lpc2xxx: return count == 256 || count == 512 || count == 1024 || count == 4096 || count == 8192;
    default: return count == 256 || count == 512 || count == 1024 || count == 4096;
    }
}

// CopyCommand uses the result as a modulus: destination 0x100 passes with 64 and 256 but fails
// with 512.
uint32_t CopyBoundary(Family family) {
    if (family == Family::Lpc8xx) return 64;
    if (family == Family::Lpc18xx || family == Family::Lpc43xx) return 512;
    return 256;
}

// Takes values 0 to 63. Zero becomes a backquote instead of a space; UuDecode's mask maps both
// back to zero.
char UuChar(uint32_t v) { return v == 0 ? '`' : (char)(v + 0x20); }

// The first character carries the count of real bytes, so the zero padding of the last group can
// be told from data. A full line of 45 bytes starts with "M" and has 60 characters after it.
std::string UuLine(const uint8_t* data, size_t n) {
    std::string line(1, UuChar((uint32_t)n));
    for (size_t i = 0; i < n; i += 3) {
        uint32_t b0 = data[i], b1 = i + 1 < n ? data[i + 1] : 0, b2 = i + 2 < n ? data[i + 2] : 0;
        // Three bytes become four groups of six bits, highest first: 0x43 0x61 0x74 gives 16, 54,
        // 5, 52, sent as "0V%T".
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
    // Runs until the announced number of bytes is out, not until the text ends. A line cut short
    // therefore still yields its full length, with zeros for the absent characters, and surplus
    // characters are ignored.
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

void Simulator::Impl::Echo(const std::string& s) {
    if (!echo || s.empty()) return;
    Queue(s, true);
    lineEchoed = true;
}

void Simulator::Impl::Send(const std::string& s) { Queue(s); }

void Simulator::Impl::SendStatus(int status) { Send(std::to_string(status) + "\r\n"); }

void Simulator::Impl::OnByte(uint8_t b) {
    // A true result ends the byte's way here: it is neither echoed nor added to the line.
    if (LineFaultTakesByte(&b)) return;
    switch (mode) {
    case Mode::Autobaud:
        if (b == '?') AnswerQuestionMark();
        return;
    case Mode::Started:
        // Sent without Echo, so the "A 0" setting has no influence once the new code runs. Without
        // a banner the new code stays silent.
        if (!opt.newCodeBanner.empty()) Send(std::string(1, (char)b));  // the new code's echo
        return;
    case Mode::Closed:
        return;
    case Mode::RawWrite:
        OnRawByte(b);
        return;
    default:
        break;
    }
    // Only a question mark at the start of a line counts as a new request; later in the line it is
    // ordinary text.
    if (mode == Mode::AwaitSyncLine && line.empty() && b == '?') {
        AnswerQuestionMark();  // the host missed the first answer and asks again
        return;
    }
    // The first byte settles for the whole line whether its echo goes out byte by byte or is held
    // back until the line is complete.
    if (line.empty()) {
        lineEchoed = false;
        holdEcho = EchoFaultPending();
    }
    // Bytes beyond 4096 are dropped from the line but still echoed. The line end is tested on the
    // byte itself, so an overlong line still finishes.
    if (line.size() < 4096) line += (char)b;
    if (!holdEcho) Echo(std::string(1, (char)b));
    if (b != '\n') return;
    std::string raw;
    // Empties the member before any handler runs, so the next byte starts a new line. The raw copy
    // keeps its line end for the held echo.
    raw.swap(line);
    std::string text = raw;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (holdEcho) EchoHeldLine(raw, text);
    // A data line's echo may trail while the host already sends the next
    // line: only the echoes the host must wait for count in the bound.
    if (lineEchoed && mode != Mode::WriteData) ++echoTails;
    // Must come after the echo and its count: the handler queues the answer, which belongs behind
    // the echo, and may change the mode tested just above.
    OnLine(text);
}

bool Simulator::Impl::IsCommandMode() const {
    return mode == Mode::AwaitSyncLine || mode == Mode::AwaitCrystal || mode == Mode::Command;
}

void Simulator::Impl::OnLine(const std::string& text) {
    switch (mode) {
    case Mode::AwaitSyncLine:
        // Recorded before it is judged, so a wrong line shows up in the transcript too.
        Record(text);
        if (text == "Synchronized") {
            Send("OK\r\n");
            mode = Mode::AwaitCrystal;
        } else {
            // A wrong line gets no answer; the host has to start over with "?".
            mode = Mode::Autobaud;
        }
        return;
    case Mode::AwaitCrystal: {
        Record(text);
        // The empty test is needed because find_first_not_of also returns npos for an empty
        // string. The number's value is not used.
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
            // The lock ends with this block, before RunCommand: handlers such as GoCommand take
            // the same non-recursive mutex themselves.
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

void Simulator::Impl::Record(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu);
    transcript.push_back(text);
}

void Simulator::Impl::AnswerQuestionMark() {
    Send(std::string(opt.faults.extraQuestionMarks, '?') + "Synchronized\r\n");
    Send(NoiseAfterSync());
    mode = Mode::AwaitSyncLine;
    line.clear();
}

void Simulator::Impl::OnDataLine(const std::string& text) {
    XoffPauseAtDataLine();
    ++dataLineIndex;
    std::vector<uint8_t> bytes = UuDecode(text);
    // Bytes beyond the announced count are dropped. This keeps wrPos inside the range WriteCommand
    // checked and wrRemaining from wrapping below zero.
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
    // A block ends after 20 lines or with the last byte. 1000 bytes in lines of 45 make a block of
    // 900 and one of 100, each with its own checksum. A line that decodes to nothing still counts
    // as a line.
    if (++wrBlockLines == 20 || wrRemaining == 0) mode = Mode::WriteChecksum;
}

void Simulator::Impl::OnChecksumLine(const std::string& text) {
    long index = checksumIndex++;
    uint32_t sum = 0;
    bool parsed = ParseDecimal(text, &sum);
    // The index counts checksum lines, repeats included, and WriteCommand does not reset it. With
    // resendAfterBlock 2 and resendCount 1 the third checksum is refused even if right, and the
    // repeated block passes as index 3.
    bool forced = index >= opt.faults.resendAfterBlock && index < (long)opt.faults.resendAfterBlock + opt.faults.resendCount;
    if (parsed && sum == wrBlockSum && !forced) {
        Send("OK\r\n");
        // Moves on only after a good checksum, so it marks where a refused block has to begin
        // again.
        wrBlockStart = wrPos;
        mode = wrRemaining == 0 ? Mode::Command : Mode::WriteData;
    } else {
        Send("RESEND\r\n");
        // Must precede the reset of wrPos, since the difference is the number of bytes to take
        // back: after a refused block of 900 bytes, 900 are outstanding again.
        wrRemaining += wrPos - wrBlockStart;
        wrPos = wrBlockStart;
        mode = Mode::WriteData;
    }
    wrBlockSum = 0;
    wrBlockLines = 0;
}

// Expects wrRemaining above zero, or the decrement would wrap; WriteCommand never enters this mode
// for a count of zero. No checksum follows, so the last byte returns straight to command mode.
void Simulator::Impl::OnRawByte(uint8_t b) {
    {
        std::lock_guard<std::mutex> lock(mu);
        ram[wrPos - part.ramStart] = b;
    }
    wrPos++;
    lineEchoed = false;
    Echo(std::string(1, (char)b));
    if (--wrRemaining == 0) {
        // The whole raw transfer counts as one echo to wait for, not one per byte.
        if (echo) ++echoTails;
        mode = Mode::Command;
    }
}

void Simulator::Impl::SendReadBlock() {
    // Kept so that OnReadAck can send the same block again.
    rdBlockStart = rdNext;
    uint32_t sum = 0;
    std::string out;
    for (int lineNo = 0; lineNo < 20 && rdNext < rdEnd; ++lineNo) {
        uint32_t n = std::min<uint32_t>(45, rdEnd - rdNext);
        // The buffer's first byte belongs to address rdEnd minus its size. For 1000 bytes from
        // address 512, rdEnd is 1512, and rdNext 1412 in the second block gives offset 900.
        const uint8_t* p = rdData.data() + (rdNext - (rdEnd - (uint32_t)rdData.size()));
        for (uint32_t i = 0; i < n; ++i) sum += p[i];
        out += UuLine(p, n);
        rdNext += n;
    }
    // The index advances with each block sent, repeats included, whether or not the fault applies.
    if (readBlockIndex++ == opt.faults.badReadChecksumBlock && !badReadChecksumUsed) {
        badReadChecksumUsed = true;
        sum += 1;  // the checksum fault: this block's sum goes out wrong, once
    }
    Send(out + std::to_string(sum) + "\r\n");
    mode = Mode::ReadAck;
}

// Anything but "OK" repeats the block just sent. The "OK" after the last block gets no answer and
// only reopens command mode.
void Simulator::Impl::OnReadAck(const std::string& text) {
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

bool Simulator::Impl::ParseDecimal(const std::string& s, uint32_t* out) {
    // At most ten digits keeps strtoull from overflowing, but 4294967296 also has ten, hence the
    // range check below. On failure the output is left untouched.
    if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    unsigned long long v = strtoull(s.c_str(), nullptr, 10);
    if (v > 0xFFFFFFFFull) return false;
    *out = (uint32_t)v;
    return true;
}

void Simulator::Impl::RunCommand(const std::string& text) {
    if (AnswerStatusFault(text)) return;
    std::vector<std::string> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        size_t j = i;
        while (j < text.size() && text[j] != ' ') ++j;
        // Runs of spaces count as one separator. A line of spaces gives no words at all, which
        // Execute answers with status 1.
        if (j > i) words.push_back(text.substr(i, j - i));
        i = j;
    }
    std::vector<uint32_t> args;
    bool numeric = true;
    for (size_t k = 1; k < words.size(); ++k) {
        uint32_t v = 0;
        if (words[0] == "G" && k == 2) break;  // the mode letter
        // A bad word still adds an argument of zero, but Execute refuses the command before any
        // handler sees it.
        if (!ParseDecimal(words[k], &v)) numeric = false;
        args.push_back(v);
    }
    int status = Execute(words, args, numeric);
    if (status >= 0) SendStatus(status);
    FinishAnswer(text);
}

// Returns the status to send, or -1 when the command sent its answer itself.
int Simulator::Impl::Execute(const std::vector<std::string>& w, const std::vector<uint32_t>& a, bool numeric) {
    if (w.empty() || w[0].size() != 1) return kInvalidCommand;
    char cmd = w[0][0];
    if (!strchr("UABKJNPEIWRCMGS", cmd)) return kInvalidCommand;
    if (cmd == 'S' && !DualBank() && row->family != Family::Lpc8xx) return kInvalidCommand;
    if (cmd == 'N' && row->family == Family::Lpc2xxx) return kInvalidCommand;  // not in the ARM7 boot loaders
    // Comes before the handlers' own checks, so "E x 1" gets status 12 even while erase is locked.
    if (!numeric) return kParamError;
    size_t n = a.size();
    switch (cmd) {
    case 'U':
        if (n != 1) return kParamError;
        // The second code is compared as text because its leading zero matters: "7673" is refused.
        if (a[0] != 23130 && w[1] != "07673") return kInvalidCode;
        unlocked = true;
        return kSuccess;
    case 'A':
        if (n != 1 || a[0] > 1) return kParamError;
        // The command's own echo has already been queued under the old setting; the new one
        // applies from the next byte.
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
    case 'N': {
        if (n) return kParamError;
        std::vector<uint32_t> words = opt.uid;
        // An id option without exactly four words is replaced by one made from the part and the
        // seed, so equal settings give equal answers.
        if (words.size() != 4) words = {part.partId ^ 0x5A5A5A5Au, opt.faults.seed, 305419896u, 2271560481u};
        std::string answer = "0\r\n";
        for (uint32_t word : words) answer += std::to_string(word) + "\r\n";
        Send(answer);
        return -1;
    }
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
        if (!DualBank()) return CrcCommand(a);
        if (!unlocked) return kCmdLocked;
        if (n != 1 || (int)a[0] >= std::max(part.banks, 1)) return kParamError;
        bootBank = (int)a[0];
        return kSuccess;
    }
    // Reached by a zero byte as the command, because strchr also finds the string's terminator.
    return kInvalidCommand;
}

int Simulator::Impl::SectorCommand(char cmd, const std::vector<uint32_t>& a) {
    if (cmd == 'E' && !unlocked) return kCmdLocked;
    // Dual-bank parts take the bank as a third argument, as in "E 0 3 1".
    size_t want = DualBank() ? 3 : 2;
    if (a.size() != want) return kParamError;
    uint32_t first = a[0], last = a[1], bank = DualBank() ? a[2] : 0;
    if (DualBank() && (int)bank >= std::max(part.banks, 1)) return kParamError;
    size_t count = part.sectorSizes.size();
    if (part.banks == 0 || first > last || last >= count) return kInvalidSector;
    bool all = first == 0 && last == count - 1;
    if (cmd == 'I' && crp >= 1) return kCrpEnabled;  // blank check is a read
    if (cmd != 'I' && (crp == 2 && !all)) return kCrpEnabled;
    // Under CRP1 sector 0 of the first bank goes only with the whole bank: "E 0 3" is refused
    // where "E 1 3" goes on, unless 0 to 3 is all there is.
    if (cmd != 'I' && crp == 1 && first == 0 && !all && bank == 0) return kCrpEnabled;
    if (cmd == 'P') {
        // The flags of all banks lie in one row: with 15 sectors a bank, sector 2 of bank 1 is
        // entry 17.
        for (uint32_t s = first; s <= last; ++s) prepared[bank * count + s] = true;
        return kSuccess;
    }
    if (cmd == 'E') {
        // Every sector is checked before the first is erased, so a refusal leaves the flash as it
        // was.
        for (uint32_t s = first; s <= last; ++s)
            if (!prepared[bank * count + s]) return kNotPrepared;
        EraseSectors(bank, first, last);
        return kSuccess;
    }
    // Blank check.
    for (uint32_t s = first; s <= last; ++s) {
        uint32_t offset = 0, word = 0;
        if (FirstNonBlankWord(bank, s, &offset, &word)) {
            Send("8\r\n" + std::to_string(offset) + "\r\n" + std::to_string(word) + "\r\n");
            return -1;
        }
    }
    return kSuccess;
}

int Simulator::Impl::WriteCommand(const std::vector<uint32_t>& a) {
    if (a.size() != 2) return kParamError;
    uint32_t addr = a[0], count = a[1];
    if (crp >= 2) return kCrpEnabled;
    if (addr % 4) return kAddrError;
    if (count % 4) return kCountError;
    // Checks the whole range at once; the data handlers then store into ram without checking
    // again.
    if (RamIndex(addr, count) < 0) return kAddrNotMapped;
    if (addr < part.ramBuffer) return crp == 1 ? kCrpEnabled : kAddrNotMapped;
    SendStatus(kSuccess);
    if (count == 0) return -1;
    wrPos = wrBlockStart = addr;
    wrRemaining = count;
    wrBlockSum = 0;
    wrBlockLines = 0;
    if (row->family == Family::Lpc8xx) {
        mode = Mode::RawWrite;
    } else {
        mode = Mode::WriteData;
    }
    return -1;
}

int Simulator::Impl::ReadCommand(const std::vector<uint32_t>& a) {
    if (a.size() != 2) return kParamError;
    uint32_t addr = a[0], count = a[1];
    if (crp >= 1) return kCrpEnabled;
    if (addr % 4) return kAddrError;
    if (count % 4) return kCountError;
    // Fetches the whole range up front, so all blocks and their repeats come from this one copy.
    if (!ReadView(addr, count, &rdData)) return kAddrNotMapped;
    SendStatus(kSuccess);
    if (count == 0) return -1;
    // These parts get the bare bytes, with no checksum and no acknowledgement, so the mode stays
    // as it is.
    if (row->family == Family::Lpc8xx) {
        Send(std::string(rdData.begin(), rdData.end()));
        return -1;
    }
    rdNext = addr;
    rdEnd = addr + count;
    SendReadBlock();
    return -1;
}

int Simulator::Impl::CopyCommand(const std::vector<uint32_t>& a) {
    if (!unlocked) return kCmdLocked;
    if (a.size() != 3) return kParamError;
    uint32_t dst = a[0], src = a[1], count = a[2];
    if (crp >= 2) return kCrpEnabled;
    if (dst % CopyBoundary(row->family)) return kDstAddrError;
    if (src % 4) return kSrcAddrError;
    if (!CopyCountAccepted(row->family, count)) return kCountError;
    long fi = FlashIndex(dst, count);
    if (fi < 0) return kDstNotMapped;
    long ri = RamIndex(src, count);
    if (ri < 0) return kSrcNotMapped;
    // Splits the flat flash index: with banks of 0x80000 bytes, 0x80100 is offset 0x100 in bank 1.
    uint32_t bank = (uint32_t)fi / bankBytes, off = (uint32_t)fi % bankBytes;
    int firstSector = SectorOf(off), lastSector = SectorOf(off + count - 1);
    if (firstSector < 0 || lastSector < 0) return kDstNotMapped;
    if (crp == 1 && bank == 0 && firstSector == 0) return kCrpEnabled;
    size_t nsec = part.sectorSizes.size();
    for (int s = firstSector; s <= lastSector; ++s)
        if (!prepared[bank * nsec + s]) return kNotPrepared;
    ProgramFlash(fi, ri, count);
    return kSuccess;
}

int Simulator::Impl::CompareCommand(const std::vector<uint32_t>& a) {
    if (a.size() != 3) return kParamError;
    uint32_t first = a[0], second = a[1], count = a[2];
    if (crp >= 1) return kCrpEnabled;
    if (first % 4) return kSrcAddrError;
    if (second % 4) return kDstAddrError;
    if (count % 4) return kCountError;
    std::vector<uint8_t> p, q;
    if (!ReadView(first, count, &p)) return kSrcNotMapped;
    if (!ReadView(second, count, &q)) return kDstNotMapped;
    for (uint32_t k = 0; k < count; ++k)
        if (p[k] != q[k]) {
            // The offset of the differing byte is rounded down to its word: a difference at 766 is
            // reported as 764.
            Send("10\r\n" + std::to_string(k & ~3u) + "\r\n");
            return -1;
        }
    return kSuccess;
}

// Lpc8xx "S address count": the CRC-32 of the bytes as the boot ROM reads
// them, one decimal line after the status (the reflected CRC-32 whose check
// value 0xCBF43926 the manual's example shows).
int Simulator::Impl::CrcCommand(const std::vector<uint32_t>& a) {
    if (a.size() != 2) return kParamError;
    uint32_t addr = a[0], count = a[1];
    if (crp >= 1) return kCrpEnabled;
    if (addr % 4) return kAddrError;
    if (count % 4) return kCountError;
    std::vector<uint8_t> bytes;
    if (!ReadView(addr, count, &bytes)) return kAddrNotMapped;
    // Starting from all ones and inverting at the end cancel out when there are no bytes, which
    // gives 0.
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    Send("0\r\n" + std::to_string(crc ^ 0xFFFFFFFFu) + "\r\n");
    return -1;
}

int Simulator::Impl::GoCommand(const std::vector<std::string>& w, const std::vector<uint32_t>& a) {
    if (!unlocked) return kCmdLocked;
    if (w.size() != 3 || a.size() != 1 || (w[2] != "T" && w[2] != "A")) return kParamError;
    bool arm = w[2] == "A";
    if (arm && row->family != Family::Lpc2xxx) return kParamError;
    if (crp >= 1) return kCrpEnabled;
    uint32_t addr = a[0];
    // Thumb code needs an even address, ARM code a multiple of four: 0x102 passes with "T" and
    // fails with "A".
    if (arm ? addr % 4 : addr % 2) return kAddrError;
    if (!Memory(addr, 4)) return kAddrNotMapped;
    SendStatus(kSuccess);
    {
        std::lock_guard<std::mutex> lock(mu);
        stats.started = true;
    }
    mode = Mode::Started;
    if (!opt.newCodeBanner.empty()) Send(opt.newCodeBanner + "\r\n");
    return -1;
}

// Called with mu held.
void Simulator::Impl::DoReset() {
    mode = Mode::Autobaud;
    line.clear();
    echo = opt.echo;
    unlocked = false;
    // Clears the flags but keeps their number, which the sector commands index by bank and sector.
    prepared.assign(prepared.size(), false);
    rx.clear();
    ReadCrp();
}

}  // namespace lpcsim
