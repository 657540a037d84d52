// The shared half of the serial link over a real pseudo-terminal: answer
// reception with its carry-over, exact reception, half-duplex echo
// collection, write delay, dumps, deadlines across the clock wrap and the
// DTR/RTS target control sequences. A scripted peer thread plays the target
// on the pseudo-terminal's master side.
#include <gtest/gtest.h>

#include <cctype>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/hooks.h"
#include "engine/isp_context.h"
#include "engine/serial/serial.h"
#include "engine/serial/serial_platform.h"
#include "support/log_capture.h"
#include "support/pty_pair.h"
#include "support/read_counter.h"

namespace {

using Clock = std::chrono::steady_clock;

long MillisecondsSince(Clock::time_point start)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// One chunk the peer writes, after a pause. Chunks meant for separate reads
// are a few tens of milliseconds apart.
struct Chunk {
    int DelayMs;
    std::string Bytes;
};

class SerialLinkTest : public OpenPtyLinkTest {
protected:
    void SetUp() override
    {
        OpenPtyLinkTest::SetUp();
        if (HasFatalFailure())
            return;
        log.Clear();
    }

    void TearDown() override
    {
        JoinPeer();
        DrainStores();
        OpenPtyLinkTest::TearDown();
        SetLinkClockOffsetForTest(0);
    }

    // The link's stores are process-wide: leave them empty for the next test.
    void DrainStores()
    {
        int saved = Verbosity.exchange(0);
        ctx.HalfDuplex = true;
        char buffer[300];
        std::size_t got = 0;
        SerialRead(&ctx, buffer, sizeof buffer, &got);
        ctx.HalfDuplex = false;
        for (int i = 0; i < 4; ++i) {
            ReceiveAnswer(&ctx, buffer, 127, &got, 100, 0);
            if (got == 0)
                break;
        }
        Verbosity = saved;
    }

    void RunPeer(std::vector<Chunk> chunks)
    {
        JoinPeer();
        peer = std::thread([this, chunks] {
            for (const Chunk& chunk : chunks) {
                Pause(chunk.DelayMs);
                WriteMaster(chunk.Bytes);
            }
        });
    }

    // Echoes every byte the link sends, up to `limit` bytes, and records what
    // arrived and in how many reads. On "?" it answers instead of echoing.
    void RunEchoPeer(std::size_t limit, std::size_t expected)
    {
        JoinPeer();
        peerReceived.clear();
        peerReads = 0;
        echoed = 0;
        peer = std::thread([this, limit, expected] {
            auto start = Clock::now();
            while (peerReceived.size() < expected && MillisecondsSince(start) < 3000) {
                char buffer[512];
                long n = PollRead(master, buffer, sizeof buffer, 10);
                if (n < 0)
                    break;
                if (n == 0)
                    continue;
                ++peerReads;
                for (long i = 0; i < n; ++i) {
                    peerReceived.push_back(buffer[i]);
                    if (buffer[i] == '?')
                        WriteMaster("Synchronized\r\n");
                    else if (echoed < limit) {
                        WriteMaster(std::string(1, buffer[i]));
                        ++echoed;
                    }
                }
            }
        });
    }

    void JoinPeer()
    {
        if (peer.joinable())
            peer.join();
    }

    std::string Receive(std::size_t maximum, int lines, uint32_t timeout)
    {
        std::vector<char> buffer(maximum + 1 + 16, '\x55');
        std::size_t length = 12345;
        ReceiveAnswer(&ctx, buffer.data(), maximum, &length, lines, timeout);
        EXPECT_LE(length, maximum);
        EXPECT_EQ(buffer[length], '\0');
        for (std::size_t i = maximum + 1; i < buffer.size(); ++i)
            EXPECT_EQ(buffer[i], '\x55') << "written past the end mark at " << i;
        return std::string(buffer.data(), length);
    }

    std::string SerialReadText(std::size_t maximum)
    {
        std::vector<char> buffer(maximum + 1);
        std::size_t got = 999;
        SerialRead(&ctx, buffer.data(), maximum, &got);
        EXPECT_LE(got, maximum);
        return std::string(buffer.data(), got);
    }

    std::thread peer;
    std::string peerReceived;
    int peerReads = 0;
    std::size_t echoed = 0;
};

// ---------------------------------------------------------------------------
// ReceiveAnswer.

struct AnswerCase {
    const char* Name;
    std::vector<Chunk> Chunks;
    std::size_t Maximum;
    int Lines;
    std::string Answer;
    std::string Next;  // what a following receive gets: carry-over, then the port
    const char* Dump;  // expected level-3 dump of the answer, or nullptr
    // Generous for answers that end by their line count, a stop byte or the
    // maximum (they return as soon as that happens, however loaded the
    // machine is); short for the cases that end by the deadline.
    uint32_t Timeout = 5000;
};

TEST_F(SerialLinkTest, ReceiveAnswerCountsLinesCutsAndCarriesOver)
{
    const std::string line127(127, 'x');
    const std::vector<AnswerCase> cases = {
        {"one line in one read", {{5, "Synchronized\r\n"}}, 127, 1, "Synchronized\r\n", "",
         "Answer(Length=14): 'Synchronized(0D)(0A)'\n"},
        {"cut after the last line end of the read", {{5, "0\r\nABC\r\nDE"}}, 127, 1,
         "0\r\nABC\r\n", "DE", "Answer(Length=8): '0(0D)(0A)ABC(0D)(0A)'\n"},
        {"count reached in the first read", {{5, "0\r\n"}, {60, "ABC\r\nDE"}}, 127, 1, "0\r\n",
         "ABC\r\nDE", nullptr},
        {"line feed alone counts nothing", {{5, "OK\n"}}, 127, 1, "OK\n", "", nullptr, 150},
        {"text after a carriage return counts a line", {{5, "A\rB\r\n"}}, 127, 1, "A\rB\r\n", "",
         nullptr},
        {"carriage returns in a row count once", {{5, "X\r\r\r\nY"}}, 127, 1, "X\r\r\r\n", "Y",
         nullptr},
        {"lines over two reads", {{5, "A\r\n"}, {30, "B\r\nC"}}, 127, 2, "A\r\nB\r\n", "C", nullptr},
        {"byte of 128 or more stops after its read", {{5, "AB\xF0" "CD"}, {60, "late\r\n"}}, 127, 1,
         "AB\xF0" "CD", "late\r\n", "Answer(Length=5): 'AB(F0)CD'\n"},
        {"nothing arrives", {}, 127, 1, "", "", "Answer(Length=0): ''\n", 150},
        {"buffer filled without a line end", {{5, line127 + "yy"}}, 127, 1, line127, "yy", nullptr},
        {"small maximum", {{5, "ABCDEFGH"}}, 4, 1, "ABCD", "EFGH", nullptr},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.Name);
        RunPeer(c.Chunks);
        log.Clear();
        EXPECT_EQ(Receive(c.Maximum, c.Lines, c.Timeout), c.Answer);
        if (c.Dump) {
            EXPECT_EQ(log.Text(), c.Dump);
        }
        JoinPeer();
        Pause(20);
        EXPECT_EQ(Receive(127, 9, 60), c.Next);
    }
}

TEST_F(SerialLinkTest, CarryOverLongerThanNextMaximumIsDeliveredInPieces)
{
    RunPeer({{5, "X\r\n0123456789ABCDEFGHIJ"}});
    EXPECT_EQ(Receive(127, 1, 5000), "X\r\n");
    JoinPeer();
    WriteMaster("zz");
    Pause(20);
    // Only what fits; the port is not read while carried text fills the buffer.
    EXPECT_EQ(Receive(8, 1, 0), "01234567");
    // The rest first, then the port.
    EXPECT_EQ(Receive(127, 5, 60), "89ABCDEFGHIJzz");
}

TEST_F(SerialLinkTest, CarryOverKeepsAtMost127Characters)
{
    std::string tail;
    for (int i = 0; i < 200; ++i)
        tail += static_cast<char>('A' + i % 26);
    WriteMaster("A\r\n" + tail);
    Pause(30);
    EXPECT_EQ(Receive(300, 1, 200), "A\r\n");
    EXPECT_EQ(Receive(300, 5, 30), tail.substr(0, 127));
}

TEST_F(SerialLinkTest, ReceiveExactLeavesCarryOverForTheNextAnswer)
{
    RunPeer({{5, "0\r\nDE"}});
    EXPECT_EQ(Receive(127, 1, 5000), "0\r\n");
    JoinPeer();
    RunPeer({{5, "QQ"}});
    char bytes[2];
    EXPECT_EQ(ReceiveExact(&ctx, bytes, 2, 5000), 0);
    EXPECT_EQ(std::string(bytes, 2), "QQ");
    EXPECT_EQ(Receive(127, 1, 30), "DE");
}

TEST_F(SerialLinkTest, PurgeDropsWhatTheLinkStillHolds)
{
    // A run that ended with text after its last answer (the started code's
    // first bytes, say) and a half-duplex echo left unread: the next run's
    // purge must leave neither for its first answer.
    RunPeer({{5, "0\r\n\xFF\xFE"}});
    EXPECT_EQ(Receive(127, 1, 5000), "0\r\n");
    JoinPeer();
    PurgeSerial(&ctx);
    RunPeer({{5, "Synchronized\r\n"}});
    EXPECT_EQ(Receive(127, 1, 5000), "Synchronized\r\n");
    JoinPeer();

    ctx.HalfDuplex = true;
    RunEchoPeer(2, 2);
    SerialSendString(&ctx, "AB");
    JoinPeer();
    ASSERT_EQ(echoed, 2u);
    PurgeSerial(&ctx);
    char byte = 0;
    std::size_t got = 0;
    SerialRead(&ctx, &byte, 1, &got);
    EXPECT_EQ(got, 0u);
    ctx.HalfDuplex = false;
}

// ---------------------------------------------------------------------------
// ReceiveExact.

struct ExactCase {
    const char* Name;
    std::vector<Chunk> Chunks;
    std::size_t Count;
    int Result;
    std::string Bytes;
    std::string Rest;  // what is left on the port afterwards
};

TEST_F(SerialLinkTest, ReceiveExactCollectsTheCountOrReportsShort)
{
    const std::vector<ExactCase> cases = {
        {"all in one read, stops at once", {{5, "ABCDEF"}}, 4, 0, "ABCD", "EF"},
        {"over several reads", {{5, "AB"}, {30, "C"}, {30, "DXY"}}, 4, 0, "ABCD", "XY"},
        {"short", {{5, "ABC"}}, 4, 1, "ABC", ""},
        {"nothing", {}, 4, 1, "", ""},
    };
    for (const ExactCase& c : cases) {
        SCOPED_TRACE(c.Name);
        RunPeer(c.Chunks);
        log.Clear();
        char buffer[8] = {};
        // Complete reads return at once; short ones wait out the deadline.
        EXPECT_EQ(ReceiveExact(&ctx, buffer, c.Count, c.Result == 0 ? 5000 : 200), c.Result);
        EXPECT_EQ(std::string(buffer, c.Bytes.size()), c.Bytes);
        EXPECT_EQ(log.Text(), "Answer(Length=" + std::to_string(c.Bytes.size()) + "): '" + c.Bytes +
                                  "'\n");
        JoinPeer();
        Pause(20);
        char rest[8];
        std::size_t got = 0;
        SerialRead(&ctx, rest, sizeof rest, &got);
        EXPECT_EQ(std::string(rest, got), c.Rest);
    }
}

// ---------------------------------------------------------------------------
// Sending, half-duplex echo, write delay.

TEST_F(SerialLinkTest, HalfDuplexCollectsEchoAndDeliversItBeforeThePort)
{
    ctx.HalfDuplex = true;
    RunEchoPeer(1000, 3);
    SerialSendString(&ctx, "J\r\n");
    JoinPeer();
    EXPECT_EQ(peerReceived, "J\r\n");
    EXPECT_EQ(peerReads, 3) << "each byte is written on its own after the previous echo";
    WriteMaster("Z");
    Pause(20);
    EXPECT_EQ(SerialReadText(2), "J\r");
    EXPECT_EQ(SerialReadText(2), "\n") << "echo bytes are never mixed with port bytes";
    EXPECT_EQ(SerialReadText(8), "Z");
}

// A single-wire line: each byte comes back at once (the line), then the
// boot loader's own echo follows. The send keeps the boot loader's echo,
// which is what it received, and never puts the next byte on the wire
// while the boot loader is still answering the previous one.
TEST_F(SerialLinkTest, HalfDuplexSingleWireKeepsTheBootLoadersEchoAndWaitsForIt)
{
    ctx.HalfDuplex = true;
    const std::string sent = "Jx\r\n";
    int collisions = 0;
    std::string received;
    std::thread wire([&] {
        auto start = Clock::now();
        while (received.size() < sent.size() && MillisecondsSince(start) < 3000) {
            char byte;
            if (PollRead(master, &byte, 1, 10) != 1)
                continue;
            received.push_back(byte);
            WriteMaster(std::string(1, byte));  // the line's own echo
            Pause(5);                            // the boot loader takes its time
            char early;
            if (PollRead(master, &early, 1, 0) == 1) {
                ++collisions;
                received.push_back(early);
            }
            char echo = std::isalpha(static_cast<unsigned char>(byte)) ? byte ^ 0x20 : byte;
            WriteMaster(std::string(1, echo));   // the boot loader's echo
        }
    });
    auto start = Clock::now();
    SerialSendString(&ctx, sent.c_str());
    long took = MillisecondsSince(start);
    wire.join();
    EXPECT_EQ(received, sent);
    EXPECT_EQ(collisions, 0) << "a byte was sent while the boot loader still echoed";
    EXPECT_LT(took, 1500);
    WriteMaster("0\r\n");
    EXPECT_EQ(Receive(127, 2, 1000), "jX\r\n0\r\n");
}

TEST_F(SerialLinkTest, HalfDuplexLoneQuestionMarkWaitsForNoEcho)
{
    ctx.HalfDuplex = true;
    RunEchoPeer(0, 1);
    SerialSendString(&ctx, "?");
    JoinPeer();
    // Had the send waited for an echo it would have taken the "S".
    EXPECT_EQ(Receive(127, 1, 300), "Synchronized\r\n");
}

TEST_F(SerialLinkTest, HalfDuplexSendsAtMost256BytesButDumpsAll)
{
    Verbosity = 4;
    ctx.HalfDuplex = true;
    std::string data;
    for (int i = 0; i < 300; ++i)
        data += static_cast<char>('a' + i % 26);
    RunEchoPeer(1000, 256);
    SerialSend(&ctx, data.data(), data.size());
    JoinPeer();
    EXPECT_EQ(peerReceived, data.substr(0, 256));
    EXPECT_EQ(ReadMaster(1, 50), "") << "nothing beyond 256 bytes was sent";
    EXPECT_EQ(log.Text(), "Sending '" + data + "'\n");
    EXPECT_EQ(SerialReadText(300), data.substr(0, 256));
}

TEST_F(SerialLinkTest, HalfDuplexWithoutEchoStopsWaitingAndSendsTheRest)
{
    ctx.HalfDuplex = true;
    const std::string data = "ABCDEFGHIJKLMNOPQRST";
    // Echo of the first byte only: it is kept; the other 19 bytes are sent
    // after one bounded wait, not one wait per byte.
    RunEchoPeer(1, data.size());
    auto start = Clock::now();
    SerialSendString(&ctx, data.c_str());
    long took = MillisecondsSince(start);
    JoinPeer();
    EXPECT_EQ(peerReceived, data);
    EXPECT_LT(took, 1500) << "waited per missing echo byte";
    EXPECT_EQ(SerialReadText(10), "A");
}

TEST_F(SerialLinkTest, HalfDuplexNewSendDiscardsUnreadEcho)
{
    ctx.HalfDuplex = true;
    RunEchoPeer(1000, 2);
    SerialSendString(&ctx, "AB");
    JoinPeer();
    RunEchoPeer(1000, 1);
    SerialSendString(&ctx, "C");
    JoinPeer();
    EXPECT_EQ(SerialReadText(8), "C");
}

TEST_F(SerialLinkTest, FullDuplexSendWritesEverythingAndDumpsAtLevel4)
{
    Verbosity = 4;
    SerialSend(&ctx, "A\r\n", 3);
    EXPECT_EQ(ReadMaster(3, 500), "A\r\n");
    EXPECT_EQ(log.Text(), "Sending 'A(0D)(0A)'\n");
    log.Clear();
    Verbosity = 3;
    SerialSendString(&ctx, "U 23130\r\n");
    EXPECT_EQ(ReadMaster(9, 500), "U 23130\r\n");
    EXPECT_EQ(log.Text(), "");
}

TEST_F(SerialLinkTest, WriteDelayPausesAfterEverySend)
{
    ctx.WriteDelay = true;
    for (bool halfDuplex : {false, true}) {
        SCOPED_TRACE(halfDuplex ? "half duplex" : "full duplex");
        ctx.HalfDuplex = halfDuplex;
        if (halfDuplex)
            RunEchoPeer(1000, 2);
        auto start = Clock::now();
        SerialSendString(&ctx, "OK");
        EXPECT_GE(MillisecondsSince(start), 100);
        JoinPeer();
        if (!halfDuplex) {
            EXPECT_EQ(ReadMaster(2, 500), "OK");
        }
    }
}

// ---------------------------------------------------------------------------
// Dumps and raw reads.

TEST_F(SerialLinkTest, DumpFormatsBytesAndTakesThePrefixLiterally)
{
    const unsigned char bytes[] = {'A', 13, 10, 0, 31, 32, 126, 127, 0xFF, '%'};
    DumpBytes(3, bytes, sizeof bytes, "100%s ");
    EXPECT_EQ(log.Text(), "100%s 'A(0D)(0A)(00)(1F) ~(7F)(FF)%'\n");
    log.Clear();
    DumpBytes(4, bytes, sizeof bytes, "Sending ");
    EXPECT_EQ(log.Text(), "");
}

TEST_F(SerialLinkTest, RawReadsAreDumpedAtLevel5AndEmptyReadsTickTheDeadline)
{
    Verbosity = 5;
    WriteMaster("hi");
    Pause(20);
    EXPECT_EQ(SerialReadText(8), "hi");
    ctx.SerialTimeout = 1000;
    EXPECT_EQ(SerialReadText(8), "");
    EXPECT_EQ(ctx.SerialTimeout, 999u);
    EXPECT_EQ(log.Text(), "Read(Length=2): 'hi'\nRead(Length=0): ''\n");
}

// ---------------------------------------------------------------------------
// Deadlines.

TEST_F(SerialLinkTest, DeadlineTickStopsAtZero)
{
    const uint32_t cases[][2] = {{0, 0}, {1, 0}, {2, 1}, {1000, 999}, {0xFFFFFFFFu, 0xFFFFFFFEu}};
    for (const auto& c : cases) {
        ctx.SerialTimeout = c[0];
        DeadlineTick(&ctx);
        EXPECT_EQ(ctx.SerialTimeout, c[1]) << "from " << c[0];
    }
}

TEST_F(SerialLinkTest, DeadlinePassesAfterItsOwnMillisecondAlsoAtTheWrap)
{
    for (uint32_t now : {0x10000u, 0xFFFFFFFFu, 0xFFFFFFFEu, 0x7FFFFFFFu}) {
        SCOPED_TRACE(now);
        bool sameMillisecond = false;
        for (int attempt = 0; attempt < 50 && !sameMillisecond; ++attempt) {
            SetLinkClockOffsetForTest(now - PortMilliseconds());
            uint32_t before = LinkMilliseconds();
            SetDeadline(&ctx, 0);
            bool passed = DeadlinePassed(&ctx);
            sameMillisecond = LinkMilliseconds() == before;
            if (sameMillisecond) {
                EXPECT_EQ(ctx.SerialTimeout, before);
                EXPECT_FALSE(passed);
            }
        }
        ASSERT_TRUE(sameMillisecond);
        Pause(3);
        EXPECT_TRUE(DeadlinePassed(&ctx));
    }
}

// A silent device: the link sleeps in the system until the receive's
// deadline, so waiting about 2 s for an answer costs a few reads, not one
// per millisecond. Both kinds of wait: the command's own (4000 ms, which
// ends after about half of it when nothing comes) and the round trip's
// allowance on the clock (as while synchronising).
TEST_F(SerialLinkTest, AWaitForASilentDeviceSleepsInsteadOfPolling)
{
    const struct {
        const char* Name;
        uint32_t Timeout;
        uint32_t Allowance;
    } cases[] = {{"the command's own wait", 4000, 0}, {"the round trip's allowance", 0, 2000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ReadCounter counter(&ctx);
        ctx.WaitAllowanceMs = c.Allowance;
        EXPECT_EQ(Receive(127, 1, c.Timeout), "");
        ctx.WaitAllowanceMs = 0;
        EXPECT_GE(counter.Reads(), 1);
        EXPECT_LT(counter.Reads(), 50);
    }
}

TEST_F(SerialLinkTest, ReceiveHonoursADeadlineArmedJustBeforeTheClockWraps)
{
    SetLinkClockOffsetForTest(0xFFFFFFFFu - 10 - PortMilliseconds());
    SetDeadline(&ctx, 400);
    EXPECT_LT(ctx.SerialTimeout, 400u) << "the deadline itself lies past the wrap";
    EXPECT_FALSE(DeadlinePassed(&ctx));
    // The answer arrives after the clock has wrapped and before the deadline.
    RunPeer({{40, "OK\r\n"}});
    EXPECT_EQ(Receive(127, 1, 3000), "OK\r\n");
    JoinPeer();
    // With nothing arriving the wait across the wrap still ends.
    SetLinkClockOffsetForTest(0xFFFFFFFFu - 10 - PortMilliseconds());
    auto start = Clock::now();
    EXPECT_EQ(Receive(127, 1, 100), "");
    EXPECT_LT(MillisecondsSince(start), 2000);
}

// ---------------------------------------------------------------------------
// Target control.

struct DriveCase {
    const char* Name;
    bool Lines, Swap, Invert;
    uint32_t BootHold;
    int Mode;
    const char* Log;
    long AtLeastMs;
    bool Purges;
};

TEST_F(SerialLinkTest, DriveTargetRunsTheResetSequences)
{
    const std::vector<DriveCase> cases = {
        {"boot loader", true, false, false, 0, BootLoaderMode,
         "DTR (1), RTS (1)\nDTR (0), RTS (1)\nDTR (0), RTS (0)\n", 700, true},
        {"boot loader, hold", true, false, false, 1, BootLoaderMode,
         "DTR (1), RTS (1)\nDTR (0), RTS (1)\n", 700, true},
        {"boot loader, inverted", true, false, true, 0, BootLoaderMode,
         "DTR (0), RTS (0)\nDTR (1), RTS (0)\nDTR (1), RTS (1)\n", 700, true},
        {"boot loader, swapped", true, true, false, 0, BootLoaderMode,
         "DTR (1), RTS (1)\nDTR (1), RTS (0)\nDTR (0), RTS (0)\n", 700, true},
        {"boot loader, swapped and inverted", true, true, true, 0, BootLoaderMode,
         "DTR (0), RTS (0)\nDTR (0), RTS (1)\nDTR (1), RTS (1)\n", 700, true},
        {"run", true, false, false, 0, RunMode, "DTR (1), RTS (0)\nDTR (0), RTS (0)\n", 300, true},
        {"run, inverted and swapped", true, true, true, 0, RunMode,
         "DTR (1), RTS (0)\nDTR (1), RTS (1)\n", 300, true},
        {"unknown mode", true, false, false, 0, 2, "", 0, false},
        {"lines not driven, boot loader", false, false, false, 0, BootLoaderMode, "", 0, false},
        {"lines not driven, run", false, false, false, 0, RunMode, "", 0, false},
    };
    for (const DriveCase& c : cases) {
        SCOPED_TRACE(c.Name);
        ctx.ControlLines = c.Lines;
        ctx.ControlSwap = c.Swap;
        ctx.ControlInvert = c.Invert;
        ctx.BootHold = c.BootHold;
        WriteMaster("pending");
        Pause(20);
        log.Clear();
        auto start = Clock::now();
        DriveTarget(&ctx, c.Mode);
        long took = MillisecondsSince(start);
        EXPECT_EQ(log.Text(), c.Log);
        EXPECT_GE(took, c.AtLeastMs);
        EXPECT_LT(took, c.AtLeastMs + 3000);
        EXPECT_EQ(SerialReadText(16), c.Purges ? "" : "pending");
        PurgeSerial(&ctx);
    }
}

}  // namespace
