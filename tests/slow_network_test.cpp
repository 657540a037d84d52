// Network ports across a slow network: a real ser2net in front of the
// simulated boot loader, reached through a relay that holds every chunk
// for a fixed time each way (tests/support/delay_relay.h). Every run must
// complete with every byte right, whatever the round trip up to 2 s: the
// synchronisation waits long enough and copes with answers to "?" that come
// after the next "?" went out, and every command's wait allows for the
// round trip. Small images: each command turn costs a whole round trip.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "sim/lpc_sim.h"
#include "support/delay_relay.h"
#include "support/engine_run.h"
#include "support/firmware_files.h"
#include "support/pty_pair.h"
#include "support/ser2net_server.h"

namespace {

class SlowNetworkTest : public EngineRunTest {};

double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Case {
    const char* Name;
    const char* Part;
    int Family;
    std::size_t Bytes;
    Ser2net::Kind Kind;
    int HoldMs;  // each way
};

// The console program's run (the engine in this process) through the relay:
// the flash holds the image and the new code was started.
void UpdateThroughRelay(SlowNetworkTest* test, const Case& c, const std::string& hex,
                        const std::vector<uint8_t>& image)
{
    lpcsim::Simulator sim(SimOptions(c.Part));
    sim.Start();
    Ser2net server(sim.DevicePath(), c.Kind);
    ASSERT_TRUE(server.Started()) << server.Error();
    DelayRelay relay(server.Port(), c.HoldMs);
    ASSERT_TRUE(relay.Started());
    auto start = std::chrono::steady_clock::now();
    RunResult run = RunEngineWith({"zozededa", "-wipe", "-debug3", hex, relay.Url(server.Url()), "115200", "12000"});
    double seconds = SecondsSince(start);
    for (int i = 0; i < 400 && !sim.GetStats().started; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sim.Stop();
    ASSERT_EQ(run.code, 0) << run.log;
    std::vector<uint8_t> before(sim.Flash().size(), 0xFF);
    EXPECT_TRUE(sim.Flash() == ExpectedFlash(before, Patched(image, c.Family), sim.Part(), true))
        << "flash differs from the image";
    EXPECT_TRUE(sim.GetStats().started);
    std::printf("[ %s ] %.1f s, %llu turns of the boot loader\n", c.Name, seconds,
                static_cast<unsigned long long>(sim.GetStats().turns));
    (void)test;
}

TEST_F(SlowNetworkTest, ConsoleUpdatesAt150MsEachWay)
{
    const Case cases[] = {
        {"LPC1768 (uuencoded) over rfc2217://, 150 ms each way", "LPC1768", 4, 3000, Ser2net::Rfc2217, 150},
        {"LPC812 (raw data) over socket://, 150 ms each way", "LPC812M101FDH20", 7, 3000, Ser2net::RawTcp, 150},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<uint8_t> image = Firmware(c.Bytes, 17);
        UpdateThroughRelay(this, c, Hex("slow.hex", image, 0, c.Family == 7 ? 0 : 0x101), image);
    }
}

// The longest round trip a network port may have: 2 s.
TEST_F(SlowNetworkTest, ConsoleUpdatesAtOneSecondEachWay)
{
    const Case c = {"LPC1768 over rfc2217://, 1 s each way", "LPC1768", 4, 1000, Ser2net::Rfc2217, 1000};
    std::vector<uint8_t> image = Firmware(c.Bytes, 19);
    UpdateThroughRelay(this, c, Hex("slower.hex", image, 0, 0x101), image);
}

// A boot ROM that takes a "?" coming after its "Synchronized" into its
// line, as a boot ROM may: the engine's confirmation then reads
// "?Synchronized", which it refuses, going back to measuring the baud rate
// without a word. Played on a pseudo-terminal behind ser2net and the relay,
// so that the engine's second "?" arrives after the answer to the first.
// The part: an LPC1768 (K, J; N refused).
class LineTakingBootRom {
public:
    LineTakingBootRom()
    {
        master_ = OpenPtyMaster(&slave_);
        if (master_ >= 0)
            thread_ = std::thread([this] { Serve(); });
    }
    ~LineTakingBootRom()
    {
        stop_.store(true);
        if (thread_.joinable())
            thread_.join();
        if (master_ >= 0)
            close(master_);
    }
    const std::string& DevicePath() const { return slave_; }
    int Refusals() const { return refusals_.load(); }

private:
    void Send(const std::string& text) { (void)!write(master_, text.data(), text.size()); }

    void Serve()
    {
        enum { Autobaud, SyncLine, Crystal, Command } mode = Autobaud;
        std::string line;
        while (!stop_.load()) {
            char c;
            if (PollRead(master_, &c, 1, 50) != 1)
                continue;
            if (mode == Autobaud) {
                if (c == '?') {
                    Send("Synchronized\r\n");
                    mode = SyncLine;
                    line.clear();
                }
                continue;
            }
            Send(std::string(1, c));  // echo
            line += c;
            if (c != '\n')
                continue;
            std::string text = line.substr(0, line.find_first_of("\r\n"));
            line.clear();
            if (mode == SyncLine) {
                if (text == "Synchronized") {
                    Send("OK\r\n");
                    mode = Crystal;
                } else {
                    ++refusals_;
                    mode = Autobaud;
                }
            } else if (mode == Crystal) {
                Send("OK\r\n");
                mode = Command;
            } else if (text == "U 07673") {
                Send("0\r\n");
            } else if (text == "K") {
                Send("0\r\n4\r\n13\r\n");
            } else if (text == "J") {
                Send("0\r\n637615927\r\n");  // 0x26013F37, an LPC1768
            } else if (!text.empty()) {
                Send("1\r\n");
            }
        }
    }

    int master_ = -1;
    std::string slave_;
    std::atomic<bool> stop_{false};
    std::atomic<int> refusals_{0};
    std::thread thread_;
};

// The answer to the first "?" comes after the second went out (300 ms each
// way, the first wait 500 ms), and the boot ROM took the second "?" into
// its line: the confirmation is refused. The engine ends the line, starts
// over and then waits long enough: the part is identified.
TEST_F(SlowNetworkTest, ConfirmationRefusedAfterALateAnswerStartsOver)
{
    LineTakingBootRom rom;
    ASSERT_FALSE(rom.DevicePath().empty());
    Ser2net server(rom.DevicePath(), Ser2net::RawTcp);
    ASSERT_TRUE(server.Started()) << server.Error();
    DelayRelay relay(server.Port(), 300);
    ASSERT_TRUE(relay.Started());
    RunResult run = RunEngineWith({"zozededa", "-detectonly", relay.Url(server.Url()), "115200", "12000"});
    EXPECT_EQ(run.code, 0) << run.log;
    EXPECT_TRUE(Contains(run.log, "Read part ID: LPC1768, 512 kiB FLASH / 64 kiB SRAM (0x26013F37)")) << run.log;
    EXPECT_GE(rom.Refusals(), 1) << "the case did not arise: " << run.log;
}

}  // namespace
