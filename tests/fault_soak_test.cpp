// Fault soak: hundreds of whole updates in a row against the simulated boot
// loader, each with a fault drawn at random (fixed seed, printed; another one
// with ROZ_SOAK_SEED=n, another count with ROZ_SOAK_RUNS=n) from the
// simulator's injection list. Every run must either succeed with the flash
// right byte for byte, or end with a known failure code, the port closed,
// nothing sent after the failing command, within the sum of the receive
// time-outs it could have met, and never leave a device that would start
// half-written firmware.
//
// Also here: the line vanishing in the middle of a transfer ends the run at
// once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_main.h"
#include "engine/hooks.h"
#include "sim/lpc_sim.h"
#include "support/engine_run.h"
#include "support/firmware_files.h"
#include "support/log_capture.h"

namespace {

// ------------------------------------------------------------------ helpers

// The flash of a Cortex-M part holding `image` from address 0: checksum word
// at 0x1C, erased bytes after the image.
std::vector<uint8_t> FlashHolding(const std::vector<uint8_t>& image, size_t flashBytes)
{
    std::vector<uint8_t> flash(flashBytes, 0xFF);
    std::vector<uint8_t> patched = Patched(image, 4);  // family 4: the LPC17xx parts
    std::copy(patched.begin(), patched.end(), flash.begin());
    return flash;
}

bool StartsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Descriptors of this process open on `device` (the simulator keeps one of
// its own on its terminal's slave side).
int DescriptorsOn(const std::string& device)
{
    int count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code readError;
        std::filesystem::path target = std::filesystem::read_symlink(entry.path(), readError);
        if (!readError && target == device)
            ++count;
    }
    return count;
}

// Waits until the simulator has taken in everything sent to it (nothing new
// for 30 ms; at most about 2 s): a run that fails at once on an answer it
// already holds may end before its last command has been read.
void SettleSimulator(const lpcsim::Simulator& sim)
{
    uint64_t last = sim.GetStats().bytesFromHost;
    int quiet = 0;
    for (int i = 0; i < 200 && quiet < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        uint64_t now = sim.GetStats().bytesFromHost;
        quiet = now == last ? quiet + 1 : 0;
        last = now;
    }
}

// The device can be opened and locked exclusively, as the engine opens it.
bool OpensExclusively(const std::string& device)
{
    int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return locked;
}

// Codes a run may end with: the failure codes of the engine and its dialogue.
bool KnownFailureCode(int code)
{
    if (code >= 1 && code <= 3)
        return true;
    if (code >= 0x1001 && code <= 0x100C)
        return true;
    if (code == 0x1012)  // a part ID the table lacks (a refused or garbled J)
        return true;
    return code >= 0x1100 && code <= 0x18FF;
}

// The recorded command whose answer a failure code judges ("" for the
// synchronisation, which the simulator does not record).
std::string CommandOfCode(int code)
{
    switch (code) {
    case 0x1001: case 0x100A: return "";
    case 0x1002: return "Synchronized";
    case 0x1003: return "12000";
    case 0x1004: return "K";
    case 0x1005: case 1: return "J";  // 1: a garbled part ID
    case 0x1012: return "N";  // an unknown part: identification ends with its unique ID
    case 0x1006: case 0x1007: case 0x1008: return "W ";  // its data follows the write command
    default: break;
    }
    switch (code >> 8) {
    case 0x11: return "U ";
    case 0x12: case 0x15: return "P ";
    case 0x13: return "E ";
    case 0x14: return "W ";
    case 0x16: return "C|M ";
    case 0x17: return "G ";
    case 0x18: return "S ";
    default: return "?";
    }
}

// A failed synchronisation sends no command, but it may have asked once
// whether a boot loader is still synchronised: a line end after its "?",
// then the part ID command. Those are all the lines the device may get.
bool OnlySynchronisationQuestion(const std::vector<std::string>& transcript)
{
    for (const std::string& line : transcript) {
        std::size_t text = line.find_first_not_of('?');
        if (text != std::string::npos && line.compare(text, std::string::npos, "J") != 0)
            return false;
    }
    return true;
}

bool CommandMatches(const std::string& command, const std::string& expected)
{
    if (expected == "C|M ")
        return StartsWith(command, "C ") || StartsWith(command, "M ");
    return StartsWith(command, expected);
}

struct EngineRun {
    int code = 0;
    bool finished = false;  // false: still running when its budget ran out
    double wallSeconds = 0;
    double cpuSeconds = 0;  // of the thread that ran the engine
    std::string log;
};

// Runs the engine on a thread of its own so that a run that does not end
// is noticed: after `capSeconds` the simulator is stopped (the line goes
// away) and the run counts as not finished.
EngineRun RunEngineOnThread(std::vector<std::string> args, lpcsim::Simulator* sim, double capSeconds)
{
    struct Outcome {
        int code = 0;
        double cpu = 0;
    };
    LogCapture log;
    auto started = std::chrono::steady_clock::now();
    std::promise<Outcome> promise;
    std::future<Outcome> future = promise.get_future();
    std::thread worker([&] {
        Outcome outcome;
        outcome.code = EngineMainCode(args);
        timespec cpu;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
        outcome.cpu = cpu.tv_sec + cpu.tv_nsec / 1e9;
        promise.set_value(outcome);
    });
    EngineRun run;
    run.finished = future.wait_for(std::chrono::duration<double>(capSeconds)) == std::future_status::ready;
    if (!run.finished)
        sim->Stop();
    worker.join();
    run.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    Outcome outcome = future.get();
    run.code = outcome.code;
    run.cpuSeconds = outcome.cpu;
    run.log = log.Text();
    return run;
}

// ------------------------------------------------------------ fault choice

struct FaultPick {
    std::string label;
    lpcsim::Faults faults;
    bool tryThree = false;
    bool lineCloses = false;
    bool halfDuplex = false;  // the engine runs with -halfduplex
};

const char* const Commands[] = {"Synchronized", "12000", "U", "K", "J", "P", "E", "W", "C", "M", "G"};

FaultPick PickFault(std::mt19937* random, long bytesPerRun, int dataLines, int checksums)
{
    auto pick = [&](int n) { return static_cast<int>((*random)() % static_cast<unsigned>(n)); };
    auto command = [&]() { return std::string(Commands[pick(sizeof Commands / sizeof Commands[0])]); };
    // Weights: faults that make the engine wait out a time-out are drawn
    // less often, so the soak stays short.
    enum Kind { None, Silent, BadEcho, DropEcho, BadDataLine, DropDataLine, Resend, Status, NoStatus,
                Noise, TrailingHigh, Close, ExtraMarks, Xoff, XoffAfter, SingleWire, Application, Loopback };
    static const int weights[] = {3, 2, 3, 1, 3, 1, 3, 4, 1, 2, 3, 1, 1, 1, 2, 2, 1, 1};
    int total = 0;
    for (int w : weights)
        total += w;
    int draw = pick(total);
    int kind = 0;
    while (draw >= weights[kind])
        draw -= weights[kind++];

    FaultPick p;
    lpcsim::Faults& f = p.faults;
    f.seed = (*random)();
    switch (kind) {
    case None:
        p.label = "none";
        break;
    case Silent:
        p.label = "silent";
        f.silent = true;
        p.tryThree = true;
        break;
    case BadEcho:
        f.badEchoCommand = command();
        p.label = "bad-echo=" + f.badEchoCommand;
        break;
    case DropEcho:
        f.badEchoCommand = command();
        f.dropEcho = true;
        p.label = "drop-echo=" + f.badEchoCommand;
        break;
    case BadDataLine:
        f.badEchoDataLine = pick(dataLines);
        p.label = "bad-echo-line=" + std::to_string(f.badEchoDataLine);
        break;
    case DropDataLine:
        f.badEchoDataLine = pick(dataLines);
        f.dropEcho = true;
        p.label = "drop-echo-line=" + std::to_string(f.badEchoDataLine);
        break;
    case Resend:
        f.resendCount = 1 + pick(3);
        f.resendAfterBlock = pick(checksums);
        p.label = "resend=" + std::to_string(f.resendCount) + "@" + std::to_string(f.resendAfterBlock);
        break;
    case Status:
        f.statusCommand = command();
        f.status = 1 + pick(19);
        p.label = "status=" + f.statusCommand + ":" + std::to_string(f.status);
        break;
    case NoStatus:
        f.statusCommand = command();
        f.noStatusLine = true;
        p.label = "no-status=" + f.statusCommand;
        break;
    case Noise:
        f.noiseBytes = 1 + pick(20);
        p.label = "noise=" + std::to_string(f.noiseBytes);
        break;
    case TrailingHigh:
        f.trailingHighBytes = 1 + pick(3);
        if (pick(2))
            f.trailingHighCommand = command();
        p.label = "trailing-high=" + std::to_string(f.trailingHighBytes) +
                  (f.trailingHighCommand.empty() ? "" : "@" + f.trailingHighCommand);
        break;
    case Close:
        f.closeAfterBytes = pick(static_cast<int>(bytesPerRun));
        p.label = "close-after=" + std::to_string(f.closeAfterBytes);
        p.lineCloses = true;
        break;
    case ExtraMarks:
        f.extraQuestionMarks = 1 + pick(3);
        p.label = "extra-question-marks=" + std::to_string(f.extraQuestionMarks);
        break;
    case Xoff:
        f.xoffOnSync = true;
        p.label = "xoff";
        p.tryThree = true;
        break;
    case XoffAfter:
        f.xoffAfterCommand = command();
        p.label = "xoff-after=" + f.xoffAfterCommand;
        break;
    case SingleWire:
        // A half-duplex adapter; now and then the user forgot -halfduplex.
        f.halfDuplexEcho = true;
        p.halfDuplex = pick(4) != 0;
        p.label = p.halfDuplex ? "half-duplex with -halfduplex" : "half-duplex";
        break;
    case Application:
        f.application = true;
        p.label = "application";
        p.tryThree = true;
        break;
    case Loopback:
        f.halfDuplexEcho = f.silent = true;
        p.label = "loopback";
        p.tryThree = true;
        break;
    }
    return p;
}

// The sum of the receive time-outs a run could wait out, from what it sent:
// every synchronisation attempt (100 ms), the confirmation and the crystal
// (1000 ms each), the answer of every other command (5000 ms), one data or
// checksum line (5000 ms: the first that gets no answer ends the run) and
// the lines resent after rejected checksums (5000 ms each, their answers
// are not judged), one send held back by XOFF (2000 ms), plus a second for
// starting and stopping.
double BudgetSeconds(int syncAttempts, size_t commands, int resentLines)
{
    return 1.0 + syncAttempts * 0.1 + 2 * 1.0 + (static_cast<double>(commands) + 1 + resentLines) * 5.0 + 2.0;
}

unsigned SoakSeed()
{
    const char* text = std::getenv("ROZ_SOAK_SEED");
    return text ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : 4400u;
}

int SoakRuns()
{
    const char* text = std::getenv("ROZ_SOAK_RUNS");
    return text ? std::atoi(text) : 220;
}

// ------------------------------------------------------------------- tests

class FaultSoakTest : public EngineRunTest {};

TEST_F(FaultSoakTest, RandomFaultsNeverCrashHangOrBrick)
{
    const unsigned seed = SoakSeed();
    const int runs = SoakRuns();
    std::printf("fault soak: seed %u (ROZ_SOAK_SEED), %d runs (ROZ_SOAK_RUNS)\n", seed, runs);
    std::mt19937 random(seed);

    // Two images of a little over two 4 KiB sectors; each run writes the one
    // the device does not hold.
    const size_t imageLength = 4096 * 2 + 1000;
    const std::vector<uint8_t> images[2] = {Firmware(imageLength, 1), Firmware(imageLength, 2)};
    const std::string hex[2] = {Hex("a.hex", images[0]), Hex("b.hex", images[1])};
    size_t flashBytes = lpcsim::Simulator(lpcsim::Options{}).Part().flashBytes;
    const std::vector<uint8_t> full[2] = {FlashHolding(images[0], flashBytes),
                                          FlashHolding(images[1], flashBytes)};

    // Figures of one clean run (LPC1768: 4 KiB sectors, 4 KiB copies) to
    // scale the random choices: data lines, checksum exchanges, bytes sent.
    const int dataLines = 92 + 92 + 24;  // sectors 1, 0: 4140 bytes each; sector 2: 1080
    const int checksums = 5 + 5 + 2;
    long bytesPerRun = 0;
    {
        lpcsim::Simulator sim(lpcsim::Options{});
        sim.SetFlash(full[0]);
        sim.Start();
        EngineRun run = RunEngineOnThread({"zozededa", hex[1], sim.DevicePath(), "115200", "12000"}, &sim, 60);
        sim.Stop();
        ASSERT_EQ(run.code, 0) << run.log;
        ASSERT_TRUE(sim.Flash() == full[1]);
        bytesPerRun = static_cast<long>(sim.GetStats().bytesFromHost);
    }

    int held = 0;  // the image the device holds before the run
    int successes = 0, hangs = 0, bricked = 0, unknownCodes = 0, leftOpen = 0, sentAfterFailure = 0;
    int wrongFlash = 0;
    std::map<int, int> failuresByCode;
    double slowest = 0, slowestBudget = 0, highestShare = 0;
    auto soakStart = std::chrono::steady_clock::now();

    for (int r = 0; r < runs; ++r) {
        FaultPick pick = PickFault(&random, bytesPerRun, dataLines, checksums);
        bool wipe = random() % 2;
        bool verify = random() % 4 == 0;
        int target = 1 - held;
        std::string trace = "run " + std::to_string(r) + ": " + pick.label + (wipe ? " -wipe" : "") +
                            (verify ? " -Verify" : "");
        SCOPED_TRACE(trace);

        lpcsim::Simulator sim(SimOptions("LPC1768", pick.faults));
        sim.SetFlash(full[held]);
        sim.Start();
        std::vector<std::string> args = {"zozededa"};
        if (pick.tryThree)
            args.push_back("-try3");
        if (pick.halfDuplex)
            args.push_back("-halfduplex");
        if (wipe)
            args.push_back("-wipe");
        if (verify)
            args.push_back("-Verify");
        args.insert(args.end(), {hex[target], sim.DevicePath(), "115200", "12000"});

        int descriptorsBefore = DescriptorsOn(sim.DevicePath());
        // A hard cap far beyond any budget, only so that a hang ends.
        EngineRun run = RunEngineOnThread(args, &sim, 120);
        bool portReleased = DescriptorsOn(sim.DevicePath()) <= descriptorsBefore &&
                            (pick.lineCloses || OpensExclusively(sim.DevicePath()));
        SettleSimulator(sim);
        std::vector<std::string> transcript = sim.Transcript();
        sim.Stop();
        std::vector<uint8_t> flash = sim.Flash();
        bool checksumValid = sim.VectorChecksumValid();

        double budget = BudgetSeconds(pick.tryThree ? 3 : 16, transcript.size(), 20 * pick.faults.resendCount);
        highestShare = std::max(highestShare, run.wallSeconds / budget);
        if (run.wallSeconds > slowest) {
            slowest = run.wallSeconds;
            slowestBudget = budget;
        }
        if (!run.finished || run.wallSeconds > budget) {
            ++hangs;
            ADD_FAILURE() << "run took " << run.wallSeconds << " s, budget " << budget << " s\n" << run.log;
            held = flash == full[target] ? target : held;
            continue;
        }
        if (!portReleased) {
            ++leftOpen;
            ADD_FAILURE() << "the port is still held after the run\n" << run.log;
        }

        if (run.code == 0) {
            ++successes;
            if (flash != full[target]) {
                ++wrongFlash;
                ADD_FAILURE() << "run succeeded but the flash differs from the image\n" << run.log;
            }
            held = target;
            continue;
        }

        ++failuresByCode[run.code];
        if (!KnownFailureCode(run.code)) {
            ++unknownCodes;
            ADD_FAILURE() << "unknown failure code " << run.code << "\n" << run.log;
        }
        // The failing command is the last one the boot loader received
        // (unless the line went away first, and then nothing more arrives).
        // A send held back by XOFF never arrived: the last command is the
        // one the XOFF followed.
        std::string expected =
            run.code == 0x100C ? pick.faults.xoffAfterCommand : CommandOfCode(run.code);
        bool last = expected.empty() ? OnlySynchronisationQuestion(transcript)
                                     : !transcript.empty() && CommandMatches(transcript.back(), expected);
        if (!last && !pick.lineCloses) {
            ++sentAfterFailure;
            ADD_FAILURE() << "code " << run.code << " but the last command received is '"
                          << (transcript.empty() ? std::string("(none)") : transcript.back()) << "'\n"
                          << run.log;
        }
        // Sector 0 goes last: a device left with a valid checksum holds one
        // of the two whole images, nothing in between.
        bool whole = flash == full[held] || flash == full[target];
        if (checksumValid && !whole) {
            ++bricked;
            ADD_FAILURE() << "valid checksum over partially written flash\n" << run.log;
        }
        // The next run starts from a whole image: the new one when only the
        // go command failed, else the old one again.
        if (flash == full[target])
            held = target;
    }

    double soakSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - soakStart).count();
    std::printf("fault soak: %d runs in %.1f s, %d successes, %d failures, %d hangs, 0 crashes, "
                "%d bricked devices\n",
                runs, soakSeconds, successes, runs - successes - hangs, hangs, bricked);
    std::printf("fault soak: failures by code:");
    for (const auto& entry : failuresByCode)
        std::printf(" %d (0x%X) x%d;", entry.first, static_cast<unsigned>(entry.first), entry.second);
    std::printf("\nfault soak: slowest run %.2f s (its budget %.1f s); highest share of a budget used: %.0f %%\n",
                slowest, slowestBudget, 100 * highestShare);
    EXPECT_EQ(hangs, 0);
    EXPECT_EQ(bricked, 0);
    EXPECT_EQ(unknownCodes, 0);
    EXPECT_EQ(leftOpen, 0);
    EXPECT_EQ(sentAfterFailure, 0);
    EXPECT_EQ(wrongFlash, 0);
    EXPECT_GT(successes, 0);
    EXPECT_GT(runs - successes, 0);
}

}  // namespace

namespace {

// The line goes away in the middle of a transfer: the simulator closes its
// end after some bytes, or stops altogether (a USB adapter pulled out). The
// engine notices at once and ends with a failure code, its port closed,
// whatever receive it was in: no deadline is waited out on a dead line.
TEST_F(FaultSoakTest, VanishedLineEndsTheRunAtOnce)
{
    struct Case {
        const char* name;
        long closeAfterBytes;  // -1: the simulator is stopped instead
        uint32_t baud;         // line pace, so that the run is still going
    };
    const Case cases[] = {
        {"line closed by the device after 3000 bytes", 3000, 0},
        {"simulator gone during the first write", -1, 115200},
    };
    std::vector<uint8_t> image = Firmware(4096 * 2 + 1000, 3);
    std::string hex = Hex("vanish.hex", image);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lpcsim::Options options;
        options.baud = c.baud;
        options.faults.closeAfterBytes = c.closeAfterBytes;
        lpcsim::Simulator sim(options);
        sim.Start();
        std::string device = sim.DevicePath();
        int descriptorsBefore = DescriptorsOn(device);
        std::thread unplug;
        auto lostAt = std::chrono::steady_clock::now();
        if (c.closeAfterBytes < 0) {
            unplug = std::thread([&sim, &lostAt] {
                for (int i = 0; i < 500; ++i) {
                    for (const std::string& command : sim.Transcript())
                        if (StartsWith(command, "W ")) {
                            std::this_thread::sleep_for(std::chrono::milliseconds(20));
                            lostAt = std::chrono::steady_clock::now();
                            sim.Stop();
                            return;
                        }
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            });
        }
        EngineRun run = RunEngineOnThread({"zozededa", hex, device, "115200", "12000"}, &sim, 60);
        auto endedAt = std::chrono::steady_clock::now();
        if (unplug.joinable())
            unplug.join();
        int descriptorsAfter = DescriptorsOn(device);
        sim.Stop();

        ASSERT_TRUE(run.finished);
        EXPECT_TRUE(KnownFailureCode(run.code)) << run.code << "\n" << run.log;
        EXPECT_NE(run.code, 0);
        double afterLoss = std::chrono::duration<double>(endedAt - lostAt).count();
        EXPECT_LT(afterLoss, 2.0) << run.log;
        EXPECT_TRUE(Contains(run.log, "The serial port " + device + " went away")) << run.log;
        EXPECT_LE(descriptorsAfter, descriptorsBefore) << "the engine still holds the port";
        std::printf("%s: code %d, %.3f s after the loss\n", c.name, run.code, afterLoss);
    }
}

}  // namespace
