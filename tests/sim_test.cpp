// The simulated boot loader, driven over its pseudo-terminal by a tiny
// scripted client with its own uuencoder (no engine code on either side).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <stdexcept>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "sim/lpc_sim.h"

namespace {

using lpcsim::Options;
using lpcsim::Simulator;

const uint32_t kRam17 = 0x10000200;  // write buffer of Lpc17xx parts (268435968)

class Client {
public:
    explicit Client(const std::string& path, bool xonXoff = false) {
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY);
        if (fd_ < 0) throw std::runtime_error("cannot open " + path);
        termios t{};
        tcgetattr(fd_, &t);
        cfmakeraw(&t);
        if (xonXoff) t.c_iflag |= IXON | IXOFF;
        tcsetattr(fd_, TCSANOW, &t);
    }
    ~Client() { close(fd_); }

    void Send(const std::string& s) {
        size_t done = 0;
        while (done < s.size()) {
            ssize_t w = write(fd_, s.data() + done, s.size() - done);
            if (w <= 0) throw std::runtime_error("write failed");
            done += (size_t)w;
        }
    }

    // Text until `lines` line ends arrived (or `ms` passed).
    std::string Lines(int lines, int ms = 3000) {
        std::string out;
        int seen = 0;
        while (seen < lines) {
            if (pending_.empty() && !Fill(ms)) break;
            char c = pending_[0];
            pending_.erase(0, 1);
            out += c;
            if (c == '\n') ++seen;
        }
        return out;
    }

    std::string Bytes(size_t n, int ms = 3000) {
        while (pending_.size() < n && Fill(ms)) {
        }
        std::string out = pending_.substr(0, n);
        pending_.erase(0, out.size());
        return out;
    }

    // Everything that arrives within `ms`.
    std::string Quiet(int ms = 150) {
        while (Fill(ms)) {
        }
        std::string out;
        out.swap(pending_);
        return out;
    }

    std::string Command(const std::string& cmd, int lines = 2) {
        Send(cmd + "\r\n");
        return Lines(lines);
    }

    bool closed() const { return closed_; }

    // Software flow control of the client's own terminal, as a host sets it.
    void FlowControl(bool on) {
        termios t{};
        tcgetattr(fd_, &t);
        if (on) t.c_iflag |= IXON | IXOFF;
        else t.c_iflag &= ~(tcflag_t)(IXON | IXOFF);
        tcsetattr(fd_, TCSANOW, &t);
    }

    // One write that does not wait: the bytes the terminal took, -1 when it
    // took none (its output is stopped).
    ssize_t TrySend(const std::string& s) {
        int flags = fcntl(fd_, F_GETFL);
        fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
        ssize_t w = write(fd_, s.data(), s.size());
        fcntl(fd_, F_SETFL, flags);
        return w;
    }

    void Sync() {
        Send("?");
        EXPECT_EQ(Lines(1), "Synchronized\r\n");
        EXPECT_EQ(Command("Synchronized"), "Synchronized\r\nOK\r\n");
        EXPECT_EQ(Command("14746"), "14746\r\nOK\r\n");
    }

    void Unlock() { ASSERT_EQ(Command("U 23130"), "U 23130\r\n0\r\n"); }

private:
    bool Fill(int ms) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return false;
        char buf[4096];
        ssize_t r = read(fd_, buf, sizeof buf);
        if (r <= 0) {
            closed_ = true;
            return false;
        }
        pending_.append(buf, (size_t)r);
        return true;
    }

    int fd_ = -1;
    std::string pending_;
    bool closed_ = false;
};

// The client's own uuencoder: 45-byte lines, grave accent for 0.
char Uu(uint32_t v) { return v ? (char)(v + 0x20) : '`'; }

std::string UuLine(const uint8_t* p, size_t n) {
    std::string s(1, Uu((uint32_t)n));
    for (size_t i = 0; i < n; i += 3) {
        uint32_t v = (uint32_t)p[i] << 16 | (i + 1 < n ? p[i + 1] : 0) << 8 | (i + 2 < n ? p[i + 2] : 0);
        for (int k = 18; k >= 0; k -= 6) s += Uu((v >> k) & 63);
    }
    return s + "\r\n";
}

std::vector<uint8_t> UuDecode(const std::string& line) {
    std::vector<uint8_t> out;
    size_t n = (line[0] - 0x20) & 63;
    for (size_t i = 1; out.size() < n; i += 4) {
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) v = v << 6 | ((line[i + k] - 0x20) & 63);
        for (int k = 16; k >= 0 && out.size() < n; k -= 8) out.push_back((uint8_t)(v >> k));
    }
    return out;
}

// Sends `data` after an accepted write command: lines echoed, a checksum
// after every 20 lines and after the last. Returns how many checksums were
// answered "RESEND" (each followed by a resend of the block).
int SendUuData(Client& c, const uint8_t* data, size_t size) {
    int resends = 0;
    for (size_t block = 0; block < size; block += 20 * 45) {
        size_t end = std::min(size, block + 20 * 45);
        for (;;) {
            uint32_t sum = 0;
            for (size_t pos = block; pos < end; pos += 45) {
                size_t n = std::min<size_t>(45, end - pos);
                std::string line = UuLine(data + pos, n);
                for (size_t k = 0; k < n; ++k) sum += data[pos + k];
                c.Send(line);
                EXPECT_EQ(c.Lines(1), line);
            }
            std::string answer = c.Command(std::to_string(sum));
            if (answer == std::to_string(sum) + "\r\nOK\r\n") break;
            EXPECT_EQ(answer, std::to_string(sum) + "\r\nRESEND\r\n");
            if (++resends > 5) return resends;
        }
    }
    return resends;
}

void WriteRam(Client& c, uint32_t addr, const std::vector<uint8_t>& data) {
    std::string cmd = "W " + std::to_string(addr) + " " + std::to_string(data.size());
    ASSERT_EQ(c.Command(cmd), cmd + "\r\n0\r\n");
    SendUuData(c, data.data(), data.size());
}

// Reads memory back through "R", acknowledging every block.
std::vector<uint8_t> ReadMemory(Client& c, uint32_t addr, uint32_t count) {
    std::string cmd = "R " + std::to_string(addr) + " " + std::to_string(count);
    EXPECT_EQ(c.Command(cmd), cmd + "\r\n0\r\n");
    std::vector<uint8_t> out;
    while (out.size() < count) {
        uint32_t sum = 0;
        for (int line = 0; line < 20 && out.size() < count; ++line) {
            std::string text = c.Lines(1);
            if (text.empty()) return out;
            for (uint8_t b : UuDecode(text)) {
                out.push_back(b);
                sum += b;
            }
        }
        EXPECT_EQ(c.Lines(1), std::to_string(sum) + "\r\n");
        EXPECT_EQ(c.Command("OK", 1), "OK\r\n");
    }
    return out;
}

std::string Answer(const std::string& cmd, const std::string& rest) { return cmd + "\r\n" + rest; }

Options Part(const std::string& name) {
    Options o;
    o.part = name;
    return o;
}

TEST(SimSync, AnswersOnlyQuestionMarkUntilSynchronised) {
    Simulator sim(Part("LPC1768"));
    sim.Start();
    Client c(sim.DevicePath());
    c.Send("J\r\nSynchronized\r\n");
    EXPECT_EQ(c.Quiet(), "");
    c.Sync();
    EXPECT_EQ(c.Command("J", 3), "J\r\n0\r\n637615927\r\n");
    EXPECT_EQ(c.Command("A 0"), "A 0\r\n0\r\n");  // echoed as it arrives, before it acts
    EXPECT_EQ(c.Command("K", 3), "0\r\n13\r\n4\r\n");
    EXPECT_EQ(c.Command("A 1", 1), "0\r\n");
    EXPECT_EQ(c.Command("K", 4), "K\r\n0\r\n13\r\n4\r\n");
    // Reset: the next run must synchronise again.
    sim.Reset();
    c.Send("?");
    EXPECT_EQ(c.Lines(1), "Synchronized\r\n");
    EXPECT_EQ(sim.Transcript(), (std::vector<std::string>{"Synchronized", "14746", "J", "A 0", "K", "A 1", "K"}));
}

TEST(SimIdentify, PartsByNameOrIdWords) {
    struct Case {
        const char* option;
        const char* answer;  // after "J\r\n0\r\n"
        const char* name;
    } cases[] = {
        {"LPC1768", "637615927\r\n", "1768"},
        {"1768", "637615927\r\n", "1768"},
        {"0x26013F37", "637615927\r\n", "1768"},
        {"lpc812m101fd20", "33057\r\n", "812M101FD20"},
        {"0x0998802B", "160989227\r\n", "11U14(FBD,FET)48/201"},
        {"LPC2148", "67305253\r\n", "2148"},
        {"LPC4315", "2684472127\r\n34\r\n", "4315"},
        {"0xF001D830/0x144", "4026652720\r\n324\r\n", "1853"},
        {"0xF001D830", "4026652720\r\n0\r\n", "1857"},
        // IDs in hex that no row has: a part the tool does not know.
        {"0x1549", "5449\r\n", "unknown"},
        {"0xF001D830/0x22", "4026652720\r\n34\r\n", "unknown"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.option);
        Simulator sim(Part(k.option));
        EXPECT_EQ(sim.Part().name, k.name);
        sim.Start();
        Client c(sim.DevicePath());
        c.Sync();
        std::string expect = std::string("J\r\n0\r\n") + k.answer;
        int lines = 0;
        for (char ch : expect) lines += ch == '\n';
        EXPECT_EQ(c.Command("J", lines), expect);
    }
    // A name no row has, a decimal number (a mistyped name, not an ID), and
    // a second word that is no number are refused.
    for (const char* option : {"LPC9999", "9999", "0x1549/x", "0x"})
        EXPECT_THROW(Simulator(Part(option)), std::invalid_argument) << option;
}

struct Exchange {
    const char* command;
    const char* answer;  // after the echo
};

void RunExchanges(Client& c, const std::vector<Exchange>& list) {
    for (const Exchange& e : list) {
        SCOPED_TRACE(e.command);
        int lines = 0;
        for (const char* p = e.answer; *p; ++p) lines += *p == '\n';
        EXPECT_EQ(c.Command(e.command, lines + 1), Answer(e.command, e.answer));
    }
}

// A part the tool does not know answers what every family answers alike
// and refuses every command on its memory, which is not modelled.
TEST(SimIdentify, UnknownPartAnswersIdentificationAndRefusesMemory) {
    Simulator sim(Part("0x1549"));
    sim.Start();
    Client c(sim.DevicePath());
    c.Sync();
    RunExchanges(c, {{"U 23130", "0\r\n"},
                     {"K", "0\r\n13\r\n4\r\n"},
                     {"N", "0\r\n1515867923\r\n1\r\n305419896\r\n2271560481\r\n"},
                     {"P 0 0", "7\r\n"},
                     {"E 0 0", "7\r\n"},
                     {"W 268435968 4", "14\r\n"},
                     {"R 0 4", "14\r\n"}});
}

TEST(SimCommands, LockingAndRefusals) {
    Simulator sim(Part("LPC1768"));
    sim.Start();
    Client c(sim.DevicePath());
    c.Sync();
    RunExchanges(c, {
        {"E 0 0", "15\r\n"},                    // locked before unlock
        {"C 0 268435968 256", "15\r\n"},
        {"G 0 T", "15\r\n"},
        {"P 5 5", "0\r\n"},                     // prepare is not locked
        {"U 1234", "16\r\n"},
        {"U", "12\r\n"},
        {"U 07673", "0\r\n"},
        {"X 1", "1\r\n"},
        {"S 0", "1\r\n"},                       // boot bank only on dual-bank parts
        {"A 2", "12\r\n"},
        {"P 0 0 0", "12\r\n"},                  // no bank argument here
        {"P 3 2", "7\r\n"},
        {"P 0 30", "7\r\n"},
        {"E 1 1", "9\r\n"},                     // not prepared
        {"C 0 268435968 256", "9\r\n"},
        {"P 0 1", "0\r\n"},
        {"C 128 268435968 256", "3\r\n"},
        {"C 0 268435970 256", "2\r\n"},
        {"C 0 268435968 300", "6\r\n"},
        {"C 0 268435968 2048", "6\r\n"},
        {"C 524288 268435968 256", "5\r\n"},
        {"C 0 536870912 256", "4\r\n"},
        {"W 268435969 4", "13\r\n"},
        {"W 268435968 6", "6\r\n"},
        {"W 268435456 4", "14\r\n"},            // the boot loader's own RAM
        {"W 268500992 4", "14\r\n"},            // past the end of RAM
        {"M 0 268435968 6", "6\r\n"},
        {"M 64 268435968 8", "10\r\n0\r\n"},    // erased flash against zero RAM
        {"I 0 29", "0\r\n"},
        {"G 1 T", "13\r\n"},
        {"G 0 A", "12\r\n"},
        {"E 0 1", "0\r\n"},
        {"E 0 0", "9\r\n"},                     // the erase consumed the prepare
    });
}

// While the boot loader runs, read and compare see the boot ROM in each
// family's window at address 0, and the flash past it; the unique ID, the
// Lpc8xx CRC command, and the commands a family does not have.
TEST(SimCommands, BootRomWindowUniqueIdAndCrc) {
    struct Case {
        const char* part;
        uint32_t window;
        std::vector<Exchange> exchanges;  // flash all zero, RAM buffer zero
    } cases[] = {
        {"LPC2148", 64, {{"M 60 1073742336 4", "10\r\n0\r\n"}, {"M 64 1073742336 4", "0\r\n"},
                         {"N", "1\r\n"}, {"S 0 4", "1\r\n"}}},
        {"LPC1768", 512, {{"M 508 268435968 4", "10\r\n0\r\n"}, {"M 512 268435968 4", "0\r\n"},
                          {"N", "0\r\n7\r\n4294967295\r\n0\r\n305419896\r\n"}, {"S 0 4", "1\r\n"}}},
        {"LPC1788", 0, {{"M 0 268435968 4", "0\r\n"}}},
        {"LPC1114.../302", 512, {{"M 508 268436224 4", "10\r\n0\r\n"}, {"M 512 268436224 4", "0\r\n"}}},
        // CRC-32 of four zero bytes 0x2144DF1C; in the window the ROM's.
        {"LPC812M101FDH20", 512, {{"M 508 268436080 4", "10\r\n0\r\n"}, {"S 512 4", "0\r\n558161692\r\n"},
                                  {"S 2 4", "13\r\n"}, {"S 512 6", "6\r\n"}}},
        {"LPC4357", 0, {{"M 436207616 268435968 4", "0\r\n"}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.part);
        Options o = Part(k.part);
        o.uid = {7, 0xFFFFFFFF, 0, 305419896};
        Simulator sim(o);
        EXPECT_EQ(sim.Part().bootRomWindow, k.window);
        sim.SetFlash(std::vector<uint8_t>(8192, 0));
        sim.Start();
        Client c(sim.DevicePath());
        c.Sync();
        RunExchanges(c, k.exchanges);
    }
}

TEST(SimCommands, DualBankParts) {
    Simulator sim(Part("LPC4357"));
    EXPECT_EQ(sim.Part().banks, 2);
    EXPECT_EQ(sim.Part().flashBytes, 1024u * 1024u);
    sim.Start();
    Client c(sim.DevicePath());
    c.Sync();
    c.Unlock();
    RunExchanges(c, {
        {"P 0 0", "12\r\n"},                    // bank argument required
        {"P 0 14 2", "12\r\n"},
        {"P 0 15 0", "7\r\n"},
        {"P 0 14 1", "0\r\n"},
        {"E 0 14 0", "9\r\n"},                  // bank A was not prepared
        {"E 0 14 1", "0\r\n"},
        {"S 1", "0\r\n"},
        {"S 2", "12\r\n"},
        {"P 0 0 0", "0\r\n"},
        {"C 0 268435968 512", "5\r\n"},         // flash lives at 0x1A000000
        {"C 436207616 268435968 512", "0\r\n"},
    });
}

// The copy command takes the byte counts and destination boundary of each
// family's boot ROM.
TEST(SimCommands, CopySizesPerFamily) {
    struct Case {
        const char* part;
        std::vector<Exchange> exchanges;
    } cases[] = {
        {"LPC812M101FDH20", {{"P 0 15", "0\r\n"}, {"C 64 268436080 64", "0\r\n"}, {"P 0 15", "0\r\n"},
                             {"C 1024 268436080 1024", "0\r\n"}, {"P 0 15", "0\r\n"},
                             {"C 4096 268436080 4096", "6\r\n"}, {"C 32 268436080 64", "3\r\n"}}},
        {"LPC1768", {{"P 0 1", "0\r\n"}, {"C 4096 268435968 8192", "6\r\n"}, {"C 0 268435968 64", "6\r\n"},
                     {"C 256 268435968 256", "0\r\n"}}},
        {"LPC1857", {{"P 0 1 0", "0\r\n"}, {"C 436207616 268435968 8192", "6\r\n"},
                     {"C 436207616 268435968 256", "6\r\n"}, {"C 436207872 268435968 512", "3\r\n"},
                     {"C 436207616 268435968 4096", "0\r\n"}}},
        {"LPC2106", {{"P 0 1", "0\r\n"}, {"C 0 1073742336 8192", "0\r\n"}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.part);
        Simulator sim(Part(k.part));
        sim.Start();
        Client c(sim.DevicePath());
        c.Sync();
        c.Unlock();
        RunExchanges(c, k.exchanges);
    }
}

TEST(SimFlash, CopyOnlyClearsBitsAndCompareFindsIt) {
    Simulator sim(Part("LPC1768"));
    sim.Start();
    Client c(sim.DevicePath());
    c.Sync();
    c.Unlock();
    WriteRam(c, kRam17, std::vector<uint8_t>(256, 0x0F));
    RunExchanges(c, {{"P 1 1", "0\r\n"}, {"C 4096 268435968 256", "0\r\n"}, {"C 4096 268435968 256", "9\r\n"}});
    WriteRam(c, kRam17, std::vector<uint8_t>(256, 0xF3));
    RunExchanges(c, {{"P 1 1", "0\r\n"},
                     {"C 4096 268435968 256", "0\r\n"},
                     {"M 4096 268435968 256", "10\r\n0\r\n"},
                     {"I 1 1", "8\r\n4096\r\n50529027\r\n"}});  // 0x03030303 at the sector's start
    std::vector<uint8_t> flash = sim.Flash();
    EXPECT_EQ(flash[4096], 0x03);
    EXPECT_EQ(flash[4096 + 255], 0x03);
    EXPECT_EQ(flash[4096 + 256], 0xFF);
}

// A worn cell (bit 2 of flash byte 0x1005): erasing leaves it 0, the
// copy that wants it 1 still answers success, and compare, blank check and
// read-back see the 0; the compare names the word's offset.
TEST(SimFlash, WornCellStaysZeroWhileTheCopySucceeds) {
    Options options = Part("LPC1768");
    std::string error;
    EXPECT_FALSE(lpcsim::ParseFaultOption("worn-cell=0x1005:8", &options.faults, &error));
    ASSERT_TRUE(lpcsim::ParseFaultOption("worn-cell=0x1005:2", &options.faults, &error)) << error;
    Simulator sim(options);
    sim.Start();
    Client c(sim.DevicePath());
    c.Sync();
    c.Unlock();
    RunExchanges(c, {{"P 1 1", "0\r\n"}, {"E 1 1", "0\r\n"}, {"I 1 1", "8\r\n4100\r\n4294966271\r\n"}});
    WriteRam(c, kRam17, std::vector<uint8_t>(256, 0xFF));
    RunExchanges(c, {{"P 1 1", "0\r\n"},
                     {"C 4096 268435968 256", "0\r\n"},
                     {"M 4096 268435968 256", "10\r\n4\r\n"}});
    EXPECT_EQ(sim.Flash()[0x1005], 0xFB);
}

TEST(SimFlash, CodeReadProtection) {
    struct Case {
        uint32_t word;
        std::vector<Exchange> exchanges;
    } cases[] = {
        {0x12345678, {{"R 0 4", "19\r\n"}, {"I 1 1", "19\r\n"}, {"M 4096 268435968 4", "19\r\n"}, {"P 0 0", "19\r\n"}, {"P 1 1", "0\r\n"},
                      {"W 268435968 0", "0\r\n"}, {"P 0 29", "0\r\n"}, {"C 0 268435968 256", "19\r\n"},
                      {"G 0 T", "19\r\n"}, {"E 0 29", "0\r\n"}}},
        {0x87654321, {{"W 268435968 4", "19\r\n"}, {"P 1 1", "19\r\n"}, {"P 0 29", "0\r\n"},
                      {"C 4096 268435968 256", "19\r\n"}, {"E 0 29", "0\r\n"}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.word);
        Simulator sim(Part("LPC1768"));
        std::vector<uint8_t> image(0x300, 0);
        memcpy(&image[0x2FC], &k.word, 4);
        sim.SetFlash(image);
        sim.Start();
        Client c(sim.DevicePath());
        c.Sync();
        c.Unlock();
        RunExchanges(c, k.exchanges);
    }
    // CRP3: the boot loader never starts.
    Simulator sim(Part("LPC1768"));
    std::vector<uint8_t> image(0x300, 0);
    uint32_t crp3 = 0x43218765;
    memcpy(&image[0x2FC], &crp3, 4);
    sim.SetFlash(image);
    sim.Start();
    Client c(sim.DevicePath());
    c.Send("?");
    EXPECT_EQ(c.Quiet(), "");
}

// The LPC84x boot loader keeps the RAM below 0x10000600 for itself: writes
// there are refused (under CRP1 with the protection's status, as its manual
// puts it), from 0x10000600 on they are taken. The other later LPC8xx parts
// keep the LPC81x's 0x10000270.
TEST(SimCommands, Lpc84xRefusesWritesIntoItsBootLoadersRam) {
    for (uint32_t crpWord : {0u, 0x12345678u}) {
        SCOPED_TRACE(crpWord);
        const char* refused = crpWord ? "19\r\n" : "14\r\n";
        for (const char* id : {"0x8441", "0x8443", "0x8451", "0x8454"}) {
            SCOPED_TRACE(id);
            Simulator sim(Part(id));
            EXPECT_EQ(sim.Part().ramBuffer, 0x10000600u);
            std::vector<uint8_t> image(0x300, 0);
            memcpy(&image[0x2FC], &crpWord, 4);
            sim.SetFlash(image);
            sim.Start();
            Client c(sim.DevicePath());
            c.Sync();
            c.Unlock();
            RunExchanges(c, {{"W 268436080 4", refused},    // 0x10000270, the LPC81x's buffer
                             {"W 268436988 4", refused},    // 0x100005FC
                             {"W 268436992 0", "0\r\n"}});  // 0x10000600
        }
    }
    for (const char* id : {"0x8221", "0x8241", "0x8322", "0x8341", "0x8021", "0x8044"}) {
        SCOPED_TRACE(id);
        Simulator sim(Part(id));
        EXPECT_EQ(sim.Part().ramBuffer, 0x10000270u);
        sim.Start();
        Client c(sim.DevicePath());
        c.Sync();
        c.Unlock();
        RunExchanges(c, {{"W 268436076 4", "14\r\n"}, {"W 268436080 0", "0\r\n"}});
    }
}

// A whole flash written sector by sector, read back, and found in Flash().
TEST(SimFlash, FullFlashRoundTrip) {
    Options o = Part("LPC1768");
    o.flashOutPath = testing::TempDir() + "sim_test_flash.bin";
    o.transcriptPath = testing::TempDir() + "sim_test_transcript.txt";
    Simulator sim(o);
    const lpcsim::PartInfo& part = sim.Part();
    ASSERT_EQ(part.flashBytes, 512u * 1024u);
    std::mt19937 rng(7);
    std::vector<uint8_t> image(part.flashBytes);
    for (uint8_t& b : image) b = (uint8_t)rng();
    image[100] = 0x11;  // flow-control bytes travel fine uuencoded
    uint32_t sum = 0, w;
    for (int i = 0; i < 7; ++i) {
        memcpy(&w, &image[i * 4], 4);
        sum += w;
    }
    w = 0 - sum;
    memcpy(&image[28], &w, 4);
    for (int i = 0; i < 4; ++i) image[0x2FC + i] = 0;  // no code read protection

    sim.Start();
    Client c(sim.DevicePath());
    c.Sync();
    c.Unlock();
    RunExchanges(c, {{"P 0 29", "0\r\n"}, {"E 0 29", "0\r\n"}});
    for (uint32_t addr = 0; addr < image.size(); addr += 4096) {
        std::vector<uint8_t> piece(image.begin() + addr, image.begin() + addr + 4096);
        WriteRam(c, kRam17, piece);
        uint32_t sector = addr < 65536 ? addr / 4096 : 16 + (addr - 65536) / 32768;
        std::string prep = "P " + std::to_string(sector) + " " + std::to_string(sector);
        std::string copy = "C " + std::to_string(addr) + " 268435968 4096";
        ASSERT_EQ(c.Command(prep), prep + "\r\n0\r\n");
        ASSERT_EQ(c.Command(copy), copy + "\r\n0\r\n");
    }
    EXPECT_TRUE(sim.VectorChecksumValid());
    EXPECT_TRUE(sim.Flash() == image);
    // Past the boot ROM window the read gives the flash; inside it, the ROM.
    EXPECT_TRUE(ReadMemory(c, 512, (uint32_t)image.size() - 512) ==
                std::vector<uint8_t>(image.begin() + 512, image.end()));
    EXPECT_FALSE(ReadMemory(c, 0, 512) == std::vector<uint8_t>(image.begin(), image.begin() + 512));
    EXPECT_EQ(c.Command("G 0 T"), "G 0 T\r\n0\r\n");
    c.Send("J\r\n");
    EXPECT_EQ(c.Quiet(), "");  // the target runs: the boot loader is silent
    EXPECT_TRUE(sim.GetStats().started);

    lpcsim::Stats s = sim.GetStats();
    double all = (s.bytesFromHost + s.bytesToHost) * 10 / 115200.0;
    double sent = s.bytesFromHost * 10 / 115200.0;
    EXPECT_LT(s.boundSeconds, all);   // echoes overlap the sending
    EXPECT_GT(s.boundSeconds, sent);
    EXPECT_NEAR(s.flashSeconds, 0.1 + 128 * 16 * 0.001, 1e-9);  // one erase, 2048 rows

    sim.Stop();
    FILE* f = fopen(o.flashOutPath.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> out(image.size() + 1);
    EXPECT_EQ(fread(out.data(), 1, out.size(), f), image.size());
    fclose(f);
    out.resize(image.size());
    EXPECT_TRUE(out == image);
    f = fopen(o.transcriptPath.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char first[64] = {0}, second[64] = {0}, third[64] = {0};
    EXPECT_TRUE(fgets(first, sizeof first, f) && fgets(second, sizeof second, f) && fgets(third, sizeof third, f));
    fclose(f);
    EXPECT_STREQ(third, "U 23130\n");
    EXPECT_EQ(sim.Transcript().back(), "G 0 T");
}

TEST(SimFlash, RawDataOnLpc8xxAndXonXoff) {
    Simulator sim(Part("LPC812M101FDH20"));
    EXPECT_EQ(sim.Part().ramBuffer, 0x10000270u);
    sim.Start();
    // A 1 KiB block full of XON and XOFF bytes, from a client that switched
    // flow control off: every byte is echoed, lands in RAM and in flash.
    std::string data;
    for (int i = 0; i < 1024; ++i) data += (char)(i % 3 == 0 ? 0x11 : i % 3 == 1 ? 0x13 : i);
    {
        Client c(sim.DevicePath());
        c.Sync();
        c.Unlock();
        ASSERT_EQ(c.Command("W 268436080 1024"), "W 268436080 1024\r\n0\r\n");
        c.Send(data);
        EXPECT_EQ(c.Bytes(1024), data);
        RunExchanges(c, {{"P 0 15", "0\r\n"}, {"E 0 15", "0\r\n"}, {"P 2 2", "0\r\n"},
                         {"C 2048 268436080 1024", "0\r\n"}});
        ASSERT_EQ(c.Command("R 2048 1024"), "R 2048 1024\r\n0\r\n");
        EXPECT_EQ(c.Bytes(1024), data);
    }
    std::vector<uint8_t> flash = sim.Flash();
    EXPECT_EQ(std::string(flash.begin() + 2048, flash.begin() + 3072), data);
    sim.Reset();

    // A client that leaves XON/XOFF on: the boot loader still takes every
    // byte, but the client's own terminal swallows the echoed 0x11 and 0x13,
    // and the echoed 0x13 stops the client's output.
    Client c(sim.DevicePath(), true);
    c.Sync();
    std::string flow("ab\x11" "cd\x13" "ef", 8);
    ASSERT_EQ(c.Command("W 268436080 8"), "W 268436080 8\r\n0\r\n");
    c.Send(flow);
    EXPECT_EQ(c.Quiet(), "abcdef");
    EXPECT_EQ(c.TrySend("R 268436080 8\r\n"), -1);  // stopped by the echoed XOFF
    EXPECT_EQ(c.Quiet(), "");
    // Switching flow control off lets the client talk again, and the RAM
    // holds all eight bytes.
    c.FlowControl(false);
    EXPECT_EQ(c.Command("R 268436080 8"), "R 268436080 8\r\n0\r\n");
    EXPECT_EQ(c.Bytes(8), flow);
}

TEST(SimData, ChecksumRejectionsAndResend) {
    Options o = Part("LPC1768");
    o.faults.resendCount = 2;
    o.faults.resendAfterBlock = 1;
    Simulator sim(o);
    sim.Start();
    Client c(sim.DevicePath());
    c.Sync();
    c.Unlock();
    std::vector<uint8_t> data(1080);
    for (size_t i = 0; i < data.size(); ++i) data[i] = (uint8_t)(i * 7);
    ASSERT_EQ(c.Command("W 268435968 1080"), "W 268435968 1080\r\n0\r\n");
    EXPECT_EQ(SendUuData(c, data.data(), data.size()), 2);  // exchanges 1 and 2 refused
    EXPECT_TRUE(ReadMemory(c, kRam17, 1080) == data);
    // A wrong sum is refused and the block taken again.
    ASSERT_EQ(c.Command("W 268435968 48"), "W 268435968 48\r\n0\r\n");
    for (std::string line : {UuLine(data.data(), 45), UuLine(data.data() + 45, 3)}) {
        c.Send(line);
        EXPECT_EQ(c.Lines(1), line);
    }
    EXPECT_EQ(c.Command("1"), "1\r\nRESEND\r\n");
    EXPECT_EQ(SendUuData(c, data.data() + 48, 48), 0);
    EXPECT_TRUE(ReadMemory(c, kRam17, 48) == std::vector<uint8_t>(data.begin() + 48, data.begin() + 96));
}

TEST(SimFaults, AnswersAsConfigured) {
    struct Case {
        const char* name;
        void (*set)(lpcsim::Faults&);
        std::string send;    // after synchronisation, unless it starts with "?"
        std::string expect;  // everything that comes back within a short quiet time
    } cases[] = {
        {"silent", [](lpcsim::Faults& f) { f.silent = true; }, "?", ""},
        {"extra ?", [](lpcsim::Faults& f) { f.extraQuestionMarks = 2; }, "?", "??Synchronized\r\n"},
        {"half duplex", [](lpcsim::Faults& f) { f.halfDuplexEcho = true; }, "?", "?Synchronized\r\n"},
        {"bad echo", [](lpcsim::Faults& f) { f.badEchoCommand = "U"; }, "U 23130\r\nU 23130\r\n",
         "u 23130\r\n0\r\nU 23130\r\n0\r\n"},
        {"drop echo", [](lpcsim::Faults& f) { f.badEchoCommand = "J"; f.dropEcho = true; }, "J\r\n",
         "0\r\n637615927\r\n"},
        {"status", [](lpcsim::Faults& f) { f.statusCommand = "K"; f.status = 5; }, "K\r\nK\r\n",
         "K\r\n5\r\nK\r\n0\r\n13\r\n4\r\n"},
        {"no status", [](lpcsim::Faults& f) { f.statusCommand = "U"; f.noStatusLine = true; }, "U 23130\r\n",
         "U 23130\r\n"},
        {"trailing", [](lpcsim::Faults& f) { f.trailingHighBytes = 2; f.trailingHighCommand = "G"; },
         "U 23130\r\nG 0 T\r\n", "U 23130\r\n0\r\nG 0 T\r\n0\r\n\xFF\xFE"},
        {"bad data echo", [](lpcsim::Faults& f) { f.badEchoDataLine = 0; },
         "W 268435968 4\r\n$`````\r\n", "W 268435968 4\r\n0\r\n#`````\r\n"},
        {"loopback", [](lpcsim::Faults& f) { f.halfDuplexEcho = f.silent = true; }, "?J\r\n", "?J\r\n"},
        {"xoff, then silence", [](lpcsim::Faults& f) { f.xoffOnSync = true; }, "??Synchronized\r\n", "\x13"},
        {"xoff after a command", [](lpcsim::Faults& f) { f.xoffAfterCommand = "J"; }, "K\r\nJ\r\n",
         "K\r\n0\r\n13\r\n4\r\nJ\r\n0\r\n637615927\r\n\x13"},
        {"application", [](lpcsim::Faults& f) { f.application = true; }, "?U 23130\r\n",
         "ROZ-4400 firmware 2.1 running\r\nROZ-4400 firmware 2.1 running\r\n"},
        {"marginal baud", [](lpcsim::Faults& f) { f.marginalBaud = true; }, "?Synchronized\r\n",
         "Synchronized\r\nsYNCHRONIZED\r\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Options o = Part("LPC1768");
        k.set(o.faults);
        Simulator sim(o);
        sim.Start();
        Client c(sim.DevicePath());
        if (k.send[0] != '?') c.Sync();
        c.Send(k.send);
        EXPECT_EQ(c.Quiet(), k.expect);
    }
}

// A UART at a rate the device cannot match: nothing that arrives is text.
TEST(SimFaults, WrongBaudSendsNoText) {
    Options o = Part("LPC1768");
    o.faults.wrongBaud = true;
    Simulator sim(o);
    sim.Start();
    Client c(sim.DevicePath());
    c.Send("?");
    std::string got = c.Quiet();
    EXPECT_EQ(got.size(), 14u);
    for (char ch : got) EXPECT_GE((unsigned char)ch, 0x80u);
}

// The single wire of a half-duplex adapter: the host's byte comes back at
// once, the boot loader's echo one character later. A host that sends its
// next byte while that echo is on the wire garbles both; one that waits for
// the echo never does.
TEST(SimFaults, SingleWireCollisionsGarbleBothSenders) {
    for (bool lockStep : {true, false}) {
        SCOPED_TRACE(lockStep ? "lock-step" : "all at once");
        Options o = Part("LPC1768");
        o.baud = 9600;
        o.faults.halfDuplexEcho = true;
        Simulator sim(o);
        sim.Start();
        Client c(sim.DevicePath());
        c.Send("?");
        EXPECT_EQ(c.Lines(1), "?Synchronized\r\n");
        const std::string line = "Synchronized\r\n";
        std::string back;
        if (lockStep) {
            for (char ch : line) {
                c.Send(std::string(1, ch));
                back += c.Bytes(2);
            }
        } else {
            c.Send(line);
        }
        back += c.Quiet(300);
        if (lockStep) {
            EXPECT_EQ(back, "SSyynncchhrroonniizzeedd\r\r\n\nOK\r\n");
            EXPECT_EQ(sim.GetStats().collisions, 0u);
        } else {
            EXPECT_GT(sim.GetStats().collisions, 0u);
            EXPECT_EQ(back.find("OK"), std::string::npos) << back;
        }
    }
}

TEST(SimFaults, BadDataLineEchoAndNoiseAndClosedLine) {
    {
        Options o = Part("LPC1768");
        o.faults.badEchoDataLine = 1;
        Simulator sim(o);
        sim.Start();
        Client c(sim.DevicePath());
        c.Sync();
        ASSERT_EQ(c.Command("W 268435968 180"), "W 268435968 180\r\n0\r\n");
        std::vector<uint8_t> data(180, 0);
        std::string line = UuLine(data.data(), 45);
        c.Send(line);
        EXPECT_EQ(c.Lines(1), line);
        c.Send(line);
        std::string echo = c.Lines(1);
        EXPECT_EQ(echo.size(), line.size());
        EXPECT_NE(echo, line);
    }
    {
        Options o = Part("LPC1768");
        o.faults.noiseBytes = 5;
        Simulator sim(o);
        sim.Start();
        Client c(sim.DevicePath());
        c.Send("?");
        std::string got = c.Quiet();
        ASSERT_EQ(got.size(), 19u);
        EXPECT_EQ(got.substr(0, 14), "Synchronized\r\n");
        for (char ch : got.substr(14)) EXPECT_TRUE(ch > ' ' && ch < 127);
    }
    {
        Options o = Part("LPC1768");
        o.faults.closeAfterBytes = 3;
        Simulator sim(o);
        sim.Start();
        Client c(sim.DevicePath());
        c.Send("?");
        EXPECT_EQ(c.Lines(1), "Synchronized\r\n");
        c.Send("Synchronized\r\n");
        c.Quiet();
        EXPECT_TRUE(c.closed());
    }
}

TEST(SimAdapter, OptionForms) {
    struct Case {
        const char* text;
        bool ok;
        lpcsim::Adapter adapter;
        uint32_t ms;
    };
    const Case cases[] = {
        {"ftdi", true, lpcsim::Adapter::Ftdi, 16},     {"ftdi:1", true, lpcsim::Adapter::Ftdi, 1},
        {"ftdi:255", true, lpcsim::Adapter::Ftdi, 255}, {"usb1ms", true, lpcsim::Adapter::Usb1ms, 16},
        {"none", true, lpcsim::Adapter::Direct, 16},    {"ftdi:0", false, lpcsim::Adapter::Direct, 16},
        {"ftdi:256", false, lpcsim::Adapter::Direct, 16}, {"ftdi:", false, lpcsim::Adapter::Direct, 16},
        {"ftdi16", false, lpcsim::Adapter::Direct, 16}, {"cp2102", false, lpcsim::Adapter::Direct, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Options o;
        std::string error;
        EXPECT_EQ(lpcsim::ParseAdapterOption(c.text, &o, &error), c.ok);
        EXPECT_EQ(o.adapter, c.adapter);
        EXPECT_EQ(o.latencyTimerMs, c.ms);
        EXPECT_EQ(error.empty(), c.ok);
    }
}

long MsSince(std::chrono::steady_clock::time_point start) {
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

// Behind an FTDI chip every short answer waits for the latency timer, so a
// dialogue of short turns locks to it, while full 62-byte packets go at
// once; a 1 ms-frame adapter hands over one packet per frame. The boot
// loader's waiting shows in its statistics.
TEST(SimAdapter, FtdiPacketsAndLatencyTimerAndUsbFrames) {
    Options o = Part("LPC1768");
    ASSERT_TRUE(lpcsim::ParseAdapterOption("ftdi:100", &o, nullptr));
    Simulator sim(o);
    sim.Start();
    Client c(sim.DevicePath());
    c.Sync();
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c.Command("J", 3), "J\r\n0\r\n637615927\r\n");
    long ms = MsSince(start);
    EXPECT_GE(ms, 200);  // the first answer waits up to a period, each later one a whole period
    EXPECT_LT(ms, 600);
    // Right after the timer fired: 150 characters and the line end come
    // back, then status 1: 155 bytes, two packets at once, the rest at the
    // next firing.
    std::string line = "X" + std::string(149, '-') + "\r\n";
    start = std::chrono::steady_clock::now();
    c.Send(line);
    EXPECT_EQ(c.Bytes(200, 40).size(), 124u);
    std::string rest = c.Bytes(31, 300);
    EXPECT_EQ(rest.substr(rest.size() - 3), "1\r\n");
    EXPECT_GE(MsSince(start), 80);
    lpcsim::Stats s = sim.GetStats();
    EXPECT_GE(s.turns, 5u);  // the sync steps, three commands and the long line
    EXPECT_GT(s.hostWaitSeconds, 0.2);

    Options u = Part("LPC1768");
    ASSERT_TRUE(lpcsim::ParseAdapterOption("usb1ms", &u, nullptr));
    Simulator usb(u);
    usb.Start();
    Client d(usb.DevicePath());
    d.Sync();
    start = std::chrono::steady_clock::now();
    d.Send(line);
    EXPECT_EQ(d.Bytes(155, 500).size(), 155u);
    EXPECT_GE(MsSince(start), 2);  // three packets: three frames
}

// Line-rate and flash-time emulation change only when bytes go out.
TEST(SimTiming, PacedLineAndFlashTimesKeepTheDialogue) {
    Options o = Part("LPC1768");
    o.baud = 460800;
    o.flashTiming = true;
    Simulator sim(o);
    sim.Start();
    Client c(sim.DevicePath());
    c.Sync();
    c.Unlock();
    RunExchanges(c, {{"P 0 1", "0\r\n"}, {"E 0 1", "0\r\n"}, {"J", "0\r\n637615927\r\n"}});
    lpcsim::Stats s = sim.GetStats();
    EXPECT_DOUBLE_EQ(s.flashSeconds, 0.1);
    EXPECT_GT(s.boundSeconds, 0.1);
}

// A block streamed as the engine sends it (20 lines and the sum back to
// back) at 115200 baud, every byte echoed; the data must arrive whole.
// Returns the line thread's wake-ups meanwhile, and in *lineMs the line
// time of the bytes (both ways at once).
uint64_t StreamedBlockWakeups(const Options& o, double* lineMs) {
    Simulator sim(o);
    sim.Start();
    Client c(sim.DevicePath());
    c.Sync();
    c.Unlock();
    std::vector<uint8_t> data(900);
    for (size_t i = 0; i < data.size(); ++i) data[i] = (uint8_t)(i * 13 + 5);
    EXPECT_EQ(c.Command("W 268435968 900"), "W 268435968 900\r\n0\r\n");
    std::string block;
    uint32_t sum = 0;
    for (size_t at = 0; at < data.size(); at += 45) block += UuLine(data.data() + at, 45);
    for (uint8_t b : data) sum += b;
    block += std::to_string(sum) + "\r\n";
    lpcsim::Stats before = sim.GetStats();
    c.Send(block);
    EXPECT_EQ(c.Lines(22), block + "OK\r\n");
    lpcsim::Stats after = sim.GetStats();
    uint64_t bytes = after.bytesFromHost + after.bytesToHost - before.bytesFromHost - before.bytesToHost;
    *lineMs = bytes * 10.0 / 115200 * 1000 / 2;
    EXPECT_TRUE(ReadMemory(c, kRam17, 900) == data);
    return after.wakeups - before.wakeups;
}

// On a plain UART the echo goes back a whole line at a time, when the
// line's LF is due: the thread wakes about once a line (22 here).
TEST(SimTiming, StreamedBlockWakesAboutOnceALine) {
    Options o = Part("LPC1768");
    o.baud = 115200;
    double lineMs = 0;
    uint64_t wakeups = StreamedBlockWakeups(o, &lineMs);
    EXPECT_LE(wakeups, 2u * 22 + 10) << lineMs << " ms of line time";
}

// Where a fault counts every byte at its time (here: a device that goes
// away after a million bytes), the output goes in bursts of the UART's
// FIFO: about once a millisecond of line time, not once a byte.
TEST(SimTiming, StreamedBlockWakesAboutOnceAMillisecond) {
    Options o = Part("LPC1768");
    o.baud = 115200;
    o.faults.unplugAfterBytes = 1000000;
    double lineMs = 0;
    uint64_t wakeups = StreamedBlockWakeups(o, &lineMs);
    EXPECT_LE((double)wakeups, 2 * lineMs + 10);
    EXPECT_GT(wakeups, 2u * 22 + 10);  // not a line at a time
}

}  // namespace
