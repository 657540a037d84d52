// Fault injection of the simulated boot loader: the option parser of the
// `lpcsim` program and the faults the line and the command interpreter
// apply (garbled or missing echoes, wrong or missing status lines, RESEND,
// trailing bytes, noise, extra question marks, an XOFF pause in a data
// block, the device unplugged after n bytes). The line's own mechanics
// (closing, unplugging, the half-duplex echo) live with the line.
#include "sim/sim_impl.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace lpcsim {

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
    } else if (key == "loopback" && value.empty()) {
        f->halfDuplexEcho = true;
        f->silent = true;
    } else if (key == "xoff" && value.empty()) {
        f->xoffOnSync = true;
    } else if (key == "xoff-after") {
        ok = !value.empty();
        f->xoffAfterCommand = value;
    } else if (key == "application" && value.empty()) {
        f->application = true;
    } else if (key == "wrong-baud" && value.empty()) {
        f->wrongBaud = true;
    } else if (key == "marginal-baud" && value.empty()) {
        f->marginalBaud = true;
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
    } else if (key == "unplug-after") {
        ok = number(value, &n);
        f->unplugAfterBytes = n;
    } else if (key == "noise") {
        ok = number(value, &n);
        f->noiseBytes = (int)n;
    } else if (key == "xoff-pause") {
        size_t colon = value.find(':');
        long ms = 300;
        ok = number(value.substr(0, colon), &n) && (colon == std::string::npos || number(value.substr(colon + 1), &ms));
        f->xoffPauseLine = (int)n;
        f->xoffPauseMs = (int)ms;
    } else if (key == "read-checksum") {
        ok = number(value, &n);
        f->badReadChecksumBlock = (int)n;
    } else if (key == "worn-cell") {
        size_t colon = value.find(':');
        long bit = 0;
        ok = number(value.substr(0, colon), &n) && n <= 0xFFFFFFFFL &&
             (colon == std::string::npos || (number(value.substr(colon + 1), &bit) && bit <= 7));
        if (ok) {
            f->wornCellAddress = n;
            f->wornCellBit = (int)bit;
        }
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

uint32_t Simulator::Impl::Random() {
    rng = rng * 1103515245u + 12345u;
    return rng >> 8;
}

std::string Simulator::Impl::NoiseAfterSync() {
    std::string noise;
    for (int i = 0; i < opt.faults.noiseBytes; ++i) noise += (char)('!' + Random() % 94);
    return noise;
}

bool Simulator::Impl::EchoFaultPending() const {
    if (IsCommandMode()) return !opt.faults.badEchoCommand.empty() && !badEchoUsed;
    if (mode == Mode::WriteData) return opt.faults.badEchoDataLine == dataLineIndex;
    return false;
}

std::string Simulator::Impl::Garble(std::string raw, size_t pos) {
    if (pos >= raw.size()) pos = 0;
    char& c = raw[pos];
    if (isalpha((unsigned char)c)) c ^= 0x20;
    else c = c == '#' ? '$' : '#';
    return raw;
}

void Simulator::Impl::EchoHeldLine(const std::string& raw, const std::string& text) {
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

bool Simulator::Impl::AnswerStatusFault(const std::string& text) {
    const Faults& f = opt.faults;
    if (!statusUsed && !f.statusCommand.empty() && (f.status >= 0 || f.noStatusLine) &&
        text.compare(0, f.statusCommand.size(), f.statusCommand) == 0) {
        statusUsed = true;
        if (!f.noStatusLine) SendStatus(f.status);
        FinishAnswer(text);
        return true;
    }
    return false;
}

void Simulator::Impl::FinishAnswer(const std::string& text) {
    const Faults& f = opt.faults;
    if (!xoffAfterUsed && !f.xoffAfterCommand.empty() &&
        text.compare(0, f.xoffAfterCommand.size(), f.xoffAfterCommand) == 0) {
        xoffAfterUsed = true;
        Send("\x13");  // and never an XON
    }
    if (f.trailingHighBytes > 0 &&
        text.compare(0, f.trailingHighCommand.size(), f.trailingHighCommand) == 0) {
        std::string high;
        for (int i = 0; i < f.trailingHighBytes; ++i) high += (char)(0xFF - (i % 128));
        Send(high);
    }
}

// Faults that take the place of the boot loader or change what crosses the
// line; true when the byte was dealt with here.
bool Simulator::Impl::LineFaultTakesByte(uint8_t* b) {
    const Faults& f = opt.faults;
    if (f.application) {
        // An application with a console: each "?" (any line end, too) gets
        // its reply line; the boot loader never runs.
        if (*b == '?' || *b == '\r') Send("ROZ-4400 firmware 2.1 running\r\n");
        return true;
    }
    if (f.xoffOnSync && mode == Mode::Autobaud && *b == '?') {
        if (!mute) Queue("\x13");
        mute = true;  // the rest is silence
        return true;
    }
    if (f.marginalBaud && mode != Mode::Autobaud && isalpha(*b)) *b ^= 0x20;
    return false;
}

// The xoff-pause fault, as data line dataLineIndex (0-based) has arrived:
// XOFF now, XON later (sent by the serving loop at xonAt).
void Simulator::Impl::XoffPauseAtDataLine() {
    if (opt.faults.xoffPauseLine != dataLineIndex) return;
    Send("\x13");
    xonAt = procTime + opt.faults.xoffPauseMs / 1000.0;
}

uint8_t Simulator::Impl::LineFaultOnSentByte(uint8_t c) const {
    // A UART at another rate: what arrives is framing garbage, never text.
    if (opt.faults.wrongBaud) return (uint8_t)(0x80 | ((c * 37u) & 0x7F));
    return c;
}

size_t Simulator::Impl::BytesBeforeUnplug() const {
    long limit = opt.faults.unplugAfterBytes;
    if (limit < 0) return SIZE_MAX;
    return crossed >= (uint64_t)limit ? 0 : (size_t)((uint64_t)limit - crossed);
}

void Simulator::Impl::CountCrossed(size_t n) {
    crossed += n;
    if (opt.faults.unplugAfterBytes >= 0 && BytesBeforeUnplug() == 0) Unplug();
}

}  // namespace lpcsim
