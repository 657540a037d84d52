// The RAM buffer transfer as it streams, against a scripted boot loader on
// a pseudo-terminal's master side. The peer answers nothing until a whole
// block and its sum have arrived (raw: it echoes only what it is told to),
// so a host that waited for each echo would stall here. Checked: the bytes
// and their order, the echo check and its message, RESEND, and the raw
// window and deadline.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/hooks.h"
#include "engine/isp_context.h"
#include "engine/nxp/ram_transfer.h"
#include "engine/serial/serial.h"
#include "engine/serial/serial_platform.h"
#include "support/pty_pair.h"
#include "support/read_counter.h"

namespace {

// A signal that only ends the engine's wait in the system (poll returns
// early), so that it reads the clock again.
void Nothing(int) {}

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<uint8_t> Pattern(size_t length)
{
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<uint8_t>((i * 7 + 3) ^ (i >> 8));
    return bytes;
}

class RamTransferTest : public OpenPtyLinkTest {
protected:
    void SetUp() override
    {
        OpenPtyLinkTest::SetUp();
        if (HasFatalFailure())
            return;
        Verbosity = 2;
    }

    void TearDown() override
    {
        if (peer.joinable())
            peer.join();
        std::free(ctx.BinaryContent);
        ctx.BinaryContent = nullptr;
        SetLinkClockOffsetForTest(0);
        OpenPtyLinkTest::TearDown();
    }

    void SetImage(const std::vector<uint8_t>& image)
    {
        ctx.BinaryContent = static_cast<uint8_t*>(std::malloc(image.size()));
        std::memcpy(ctx.BinaryContent, image.data(), image.size());
        ctx.BinaryLength = static_cast<uint32_t>(image.size());
    }

    // Reads lines from the host until `count` line ends arrived or 2 s
    // passed; the lines go to *lines without their CR LF.
    bool ReadLines(size_t count, std::vector<std::string>* lines)
    {
        auto start = Clock::now();
        while (lines->size() < count && SecondsSince(start) < 2.0) {
            size_t end = pending.find("\r\n");
            if (end != std::string::npos) {
                lines->push_back(pending.substr(0, end));
                pending.erase(0, end + 2);
                continue;
            }
            char buffer[512];
            long n = PollRead(master, buffer, sizeof buffer, 50);
            if (n < 0)
                return false;
            pending.append(buffer, static_cast<size_t>(n > 0 ? n : 0));
        }
        return lines->size() == count;
    }

    // What a failed transfer left unread goes, so that the next case starts
    // on a quiet line with nothing carried over.
    void Drain()
    {
        int saved = Verbosity.exchange(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        PurgeSerial(&ctx);
        char answer[128];
        std::size_t length = 0;
        ReceiveAnswer(&ctx, answer, sizeof answer - 1, &length, 1, 10);
        Verbosity = saved;
    }

    std::thread peer;
    std::string pending;  // host bytes the peer has read but not used
};

uint32_t SumOf(const std::vector<uint8_t>& image, size_t from, size_t count)
{
    uint32_t sum = 0;
    for (size_t i = from; i < from + count; ++i)
        sum += i < image.size() ? image[i] : 0xFF;
    return sum;
}

// One round of a block as the peer sees it: the lines, the sum behind them
// (unless the host sends none), and the peer's answers.
struct Round {
    int Block;          // 0-based block of the write
    bool SumExpected;   // the host sends the sum behind the lines
    int GarbledLine;    // echo of this line (0-based in the block) spoiled, -1 none
    bool Accept;        // answer the sum "OK", else "RESEND"
};

struct StreamCase {
    const char* Name;
    uint32_t WriteLength;
    std::vector<Round> Rounds;
    int Code;
    std::string LogEnd;  // the level-2 log ends with this
};

TEST_F(RamTransferTest, UuencodedBlocksStreamWithTheirSumAndKeepEveryCheck)
{
    const std::string dots20(20, '.');
    const StreamCase cases[] = {
        {"two full blocks", 1800, {{0, true, -1, true}, {1, true, -1, true}}, 0, dots20 + dots20},
        {"a full block and four lines", 1080, {{0, true, -1, true}, {1, true, -1, true}}, 0, dots20 + "...."},
        {"echo of line 6 wrong", 1800, {{0, true, 5, true}}, 0x1006, "......Error on writing data (1)\n"},
        {"sum rejected once", 1800,
         {{0, true, -1, true}, {1, true, -1, false}, {1, true, -1, true}}, 0, dots20 + dots20},
        {"full block's sum rejected three times", 1800,
         {{0, true, -1, false}, {0, true, -1, false}, {0, true, -1, false}, {0, false, -1, true}}, 0x1007,
         dots20 + "Error on writing block_CRC (1)\n"},
        {"last lines' sum rejected three times", 1080,
         {{0, true, -1, true}, {1, true, -1, false}, {1, true, -1, false}, {1, true, -1, false},
          {1, false, -1, true}},
         0x1008, dots20 + "....Error on writing block_CRC (3)\n"},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<uint8_t> image = Pattern(1000);  // shorter than the writes: 0xFF after it
        SetImage(image);
        log.Clear();
        pending.clear();
        bool peerOk = true;
        std::string peerFailure;
        peer = std::thread([&] {
            for (const Round& round : c.Rounds) {
                size_t first = static_cast<size_t>(round.Block) * UuBlockLines;
                size_t lineCount = std::min<size_t>(UuBlockLines, c.WriteLength / UuLineBytes - first);
                std::vector<std::string> lines;
                // Nothing is answered before the whole block (and its sum) came.
                if (!ReadLines(lineCount + (round.SumExpected ? 1 : 0), &lines)) {
                    peerOk = false;
                    peerFailure = "block " + std::to_string(round.Block) + " did not arrive whole";
                    return;
                }
                uint32_t sum = SumOf(image, first * UuLineBytes, lineCount * UuLineBytes);
                if (round.SumExpected && lines.back() != std::to_string(sum)) {
                    peerOk = false;
                    peerFailure = "sum line '" + lines.back() + "', expected " + std::to_string(sum);
                }
                std::string answer;
                for (size_t i = 0; i < lineCount; ++i) {
                    std::string echo = lines[i] + "\r\n";
                    if (static_cast<int>(i) == round.GarbledLine)
                        echo[30] = echo[30] == '#' ? '$' : '#';
                    answer += echo;
                }
                if (round.SumExpected)
                    answer += lines.back() + "\r\n" + (round.Accept ? "OK\r\n" : "RESEND\r\n");
                WriteMaster(answer);
            }
        });
        int code = TransferToRam(&ctx, 0, static_cast<uint32_t>(image.size()), c.WriteLength, false);
        peer.join();
        EXPECT_TRUE(peerOk) << peerFailure;
        EXPECT_EQ(code, c.Code) << log.Text();
        EXPECT_EQ(log.Text(), c.LogEnd);
        // Nothing more was sent than the rounds above.
        EXPECT_EQ(pending + ReadMaster(1, 100), "");
        std::free(ctx.BinaryContent);
        ctx.BinaryContent = nullptr;
        Drain();
    }
}

// The echo comes back at the line's pace, each line in two pieces a
// millisecond apart (as a USB adapter hands it over). The host pauses once
// while the block is on the line and then takes the block's echo in as few
// reads as it came in. Waking for each piece took two reads and a pause
// per line; reading each line's echo on its own, a read per line.
TEST_F(RamTransferTest, ABlocksEchoIsReadAfterOnePauseNotPieceByPiece)
{
    std::vector<uint8_t> image = Pattern(1800);
    SetImage(image);
    log.Clear();
    pending.clear();
    const int lineCount = 2 * UuBlockLines;
    peer = std::thread([&] {
        for (int block = 0; block < 2; ++block) {
            std::vector<std::string> lines;
            if (!ReadLines(UuBlockLines + 1, &lines))
                return;
            for (int i = 0; i < UuBlockLines; ++i) {
                std::string echo = lines[i] + "\r\n";
                WriteMaster(echo.substr(0, 20));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                WriteMaster(echo.substr(20));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            WriteMaster(lines.back() + "\r\nOK\r\n");
        }
    });
    ReadCounter counter(&ctx);
    int code = TransferToRam(&ctx, 0, static_cast<uint32_t>(image.size()), 1800, false);
    int reads = counter.Reads();
    peer.join();
    EXPECT_EQ(code, 0) << log.Text();
    // A block's echo in a few reads, not a read per line (4 on a quiet
    // machine: each block's echo, then its sum's answer), with room for
    // pieces that a busy machine delayed past the pause.
    EXPECT_LE(reads, lineCount / 2) << reads << " reads for " << lineCount << " lines";
}

// Lpc8xx raw writes: the peer echoes what it is told to; the host never
// has more than RawWindowBytes sent and not echoed.
TEST_F(RamTransferTest, RawWriteStreamsWithinItsWindowAndFailsOnAWrongOrLostEcho)
{
    SerialSetXonXoff(&ctx, 0);  // as the run does for raw transfers
    const uint32_t length = 3000;
    std::vector<uint8_t> image = Pattern(length);
    SetImage(image);
    struct Case {
        const char* Name;
        size_t EchoFirst;   // bytes echoed as received, then silence
        long SpoilAt;       // echo byte changed at this position, -1 none
        int Code;
    };
    const Case cases[] = {
        {"whole echo", length, -1, 0},
        {"wrong echo byte", length, 1500, 0x1006},
        {"echo lost after 1100 bytes", 1100, -1, 0x1006},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        size_t received = 0;
        size_t mostAhead = 0;
        pthread_t engine = pthread_self();
        struct sigaction wake = {};
        wake.sa_handler = Nothing;
        sigaction(SIGUSR2, &wake, nullptr);
        peer = std::thread([&] {
            size_t echoed = 0;
            auto quietSince = Clock::now();
            while (SecondsSince(quietSince) < 0.5 && received < length) {
                char buffer[512];
                long n = PollRead(master, buffer, sizeof buffer, 20);
                if (n <= 0)
                    continue;
                quietSince = Clock::now();
                received += static_cast<size_t>(n);
                mostAhead = std::max(mostAhead, received - echoed);
                std::string echo;
                for (long i = 0; i < n && echoed + echo.size() < c.EchoFirst; ++i) {
                    char byte = buffer[i];
                    if (static_cast<long>(echoed + echo.size()) == c.SpoilAt)
                        byte = static_cast<char>(byte ^ 0x55);
                    echo += byte;
                }
                echoed += echo.size();
                if (!echo.empty())
                    WriteMaster(echo);
            }
            // The echo is lost: let the deadline come 9.7 s early, and wake
            // the engine's read, which sleeps until the deadline it knew.
            if (c.EchoFirst < length) {
                SetLinkClockOffsetForTest(RawEchoMilliseconds - 300);
                pthread_kill(engine, SIGUSR2);
            }
        });
        auto start = Clock::now();
        int code = TransferToRam(&ctx, 0, length, length, true);
        double seconds = SecondsSince(start);
        peer.join();
        SetLinkClockOffsetForTest(0);
        EXPECT_EQ(code, c.Code);
        EXPECT_LE(mostAhead, static_cast<size_t>(RawWindowBytes));
        if (c.EchoFirst < length) {
            // Whole chunks, as far as the window reaches past the last echo.
            EXPECT_EQ(received, (c.EchoFirst + RawWindowBytes) / RawChunkBytes * RawChunkBytes);
            EXPECT_LT(seconds, 3.0);
        } else if (c.SpoilAt < 0) {
            EXPECT_EQ(received, length);
        }
        ReadMaster(length, 50);  // what a failed run left on the line
        Drain();
    }
}

}  // namespace
