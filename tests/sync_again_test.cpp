// Runs in a row on one boot loader without a reset in between: the first
// run leaves it synchronised, in its command mode, where it answers "?"
// with the echo of "?" (or with nothing, once its echo is off). The next
// run finds that out and goes on; -nosync goes on without asking. The
// loopback and half-duplex hints stay as they are (failure_hints_test).
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sim/lpc_sim.h"
#include "support/engine_run.h"
#include "support/firmware_files.h"
#include "support/pty_pair.h"

namespace {

const char AlreadySynchronised[] = "The boot loader was already synchronised; going on.\n";

class SyncAgainTest : public EngineRunTest {};

std::vector<std::string> RunArgs(std::vector<std::string> options, const lpcsim::Simulator& sim)
{
    std::vector<std::string> args = {"zozededa"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {sim.DevicePath(), "115200", "12000"});
    return args;
}

// Detection, an update, a verification and a read, one after the other as
// docs/hardware.md walks through them: every run after the first finds the
// boot loader synchronised and does its job.
TEST_F(SyncAgainTest, DetectUpdateVerifyAndReadInARow)
{
    lpcsim::Simulator sim(SimOptions("LPC1768"));
    sim.Start();
    std::vector<uint8_t> image = Firmware(6000, 21);
    std::string hex = Hex("again.hex", image);
    std::string readBack = TempPath("again-read.bin");
    files.push_back(readBack);

    RunResult first = RunEngineWith(RunArgs({"-detectonly"}, sim));
    ASSERT_EQ(first.code, 0) << first.log;
    EXPECT_FALSE(Contains(first.log, AlreadySynchronised)) << first.log;

    struct Step {
        const char* Name;
        std::vector<std::string> Options;
    };
    const Step steps[] = {
        {"detect again", {"-detectonly"}},
        {"update, not started", {"-wipe", "-donotstart", hex}},
        {"verify", {"-verifyonly", hex}},
        {"read", {"-readflash=" + readBack}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.Name);
        RunResult run = RunEngineWith(RunArgs(step.Options, sim));
        EXPECT_EQ(run.code, 0) << run.log;
        EXPECT_TRUE(Contains(run.log, "Synchronizing (ESC to abort). OK\n" + std::string(AlreadySynchronised) +
                                          "Read bootcode version: "))
            << run.log;
        EXPECT_TRUE(Contains(run.log, "Read part ID: LPC1768,")) << run.log;
        EXPECT_FALSE(Contains(run.log, "Heard")) << run.log;
    }
    sim.Stop();
    std::vector<uint8_t> before(sim.Flash().size(), 0xFF);
    EXPECT_TRUE(sim.Flash() == ExpectedFlash(before, Patched(image, 4), sim.Part(), true));
    // Nothing but the first run confirmed a synchronisation or gave a crystal.
    int confirmations = 0;
    for (const std::string& line : sim.Transcript())
        confirmations += line == "Synchronized";
    EXPECT_EQ(confirmations, 1);
}

// Another program synchronised the boot loader and turned its echo off
// ("A 0"): the "?" gets no answer at all. The run finds the boot loader,
// turns the echo on again and identifies the part; so does the next run.
TEST_F(SyncAgainTest, EchoTurnedOffByAnEarlierProgram)
{
    lpcsim::Simulator sim(SimOptions("LPC1768"));
    sim.Start();
    {
        int fd = open(sim.DevicePath().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        termios tio{};
        ASSERT_EQ(tcgetattr(fd, &tio), 0);
        cfmakeraw(&tio);
        ASSERT_EQ(tcsetattr(fd, TCSANOW, &tio), 0);
        WriteAll(fd, "?");
        EXPECT_EQ(ReadFor(fd, 14, 2000), "Synchronized\r\n");
        WriteAll(fd, "Synchronized\r\n");
        EXPECT_EQ(ReadFor(fd, 18, 2000), "Synchronized\r\nOK\r\n");
        WriteAll(fd, "12000\r\n");
        EXPECT_EQ(ReadFor(fd, 11, 2000), "12000\r\nOK\r\n");
        WriteAll(fd, "A 0\r\n");
        EXPECT_EQ(ReadFor(fd, 8, 2000), "A 0\r\n0\r\n");
        close(fd);
    }
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        RunResult result = RunEngineWith(RunArgs({"-detectonly"}, sim));
        EXPECT_EQ(result.code, 0) << result.log;
        EXPECT_TRUE(Contains(result.log, AlreadySynchronised)) << result.log;
        EXPECT_TRUE(Contains(result.log, "Read part ID: LPC1768,")) << result.log;
    }
    sim.Stop();
}

// -nosync does what its usage line says: no "?", no confirmation, no
// crystal; the run goes on with the unlock. The synchronisation line is
// not printed either (the option's own line says why).
TEST_F(SyncAgainTest, NoSyncOnASynchronisedBootLoader)
{
    lpcsim::Simulator sim(SimOptions("LPC1768"));
    sim.Start();
    ASSERT_EQ(RunEngineWith(RunArgs({"-detectonly"}, sim)).code, 0);
    uint64_t sentBefore = sim.GetStats().bytesFromHost;
    std::size_t linesBefore = sim.Transcript().size();

    RunResult run = RunEngineWith(RunArgs({"-nosync", "-detectonly"}, sim));
    EXPECT_EQ(run.code, 0) << run.log;
    EXPECT_TRUE(Contains(run.log, "Performing no syncing, already done.\n")) << run.log;
    EXPECT_FALSE(Contains(run.log, "Synchronizing")) << run.log;
    EXPECT_TRUE(Contains(run.log, "Read part ID: LPC1768,")) << run.log;
    sim.Stop();
    std::vector<std::string> transcript = sim.Transcript();
    ASSERT_GT(transcript.size(), linesBefore);
    EXPECT_EQ(transcript[linesBefore], "U 07673");  // the first line sent
    EXPECT_GT(sim.GetStats().bytesFromHost, sentBefore);
}

}  // namespace
