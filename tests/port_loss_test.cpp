// A device lost in the middle of an update: the USB adapter pulled out or
// the device without power, played by the simulator's unplug-after fault
// (the pseudo-terminal closed once N bytes have crossed the line).
//
// - At each stage of a run the loss ends it at once, and the reason says
//   what it means for the device, which the device's flash bears out.
// - The soak: hundreds of console-program updates (LPC1768, LPC812,
//   LPC4357; line-paced and not), each losing its device after a random
//   number of bytes (fixed seed, printed; another with ROZ_LOSS_SEED=n,
//   another count with ROZ_LOSS_RUNS=n). Every run ends within 2 s of the
//   loss, its process exits normally with a failure status, its reason
//   names the lost port, and no device is left half-written with a valid
//   checksum.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_main.h"
#include "engine/failure_words.h"
#include "engine/hooks.h"
#include "sim/lpc_sim.h"
#include "support/engine_run.h"
#include "support/firmware_files.h"
#include "support/log_capture.h"

extern char** environ;

namespace {

const char LostReason[] = "Reason: the serial port went away (adapter unplugged or device without power)";

// Seconds on the steady clock, as the simulator stamps its unplugging.
double SteadySeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One kind of update: a part, its image, and what its flash holds before.
struct Update {
    const char* part;
    int family;
    uint32_t base;  // flash address of image byte 0
    std::vector<uint8_t> before;   // the part's whole flash before the run
    std::vector<uint8_t> after;    // ... after a completed run
    std::string hex;               // the new image's file
    long bytes = 0;                // bytes that cross the line in a whole run
};

// What the reason line says the loss means for the device.
int LossNamed(const std::string& log)
{
    if (log.find(std::string(LostReason) + " before anything was erased") != std::string::npos)
        return PortLostBeforeErasing;
    if (log.find(std::string(LostReason) + " after erasing had begun") != std::string::npos)
        return PortLostWhileProgramming;
    if (log.find(std::string(LostReason) + " after every sector was written") != std::string::npos)
        return PortLostAfterProgramming;
    return PortKept;
}

// The flash bears out what the reason said: unchanged before erasing; never
// a valid checksum over anything but a whole image; the new image once every
// sector was written.
std::string FlashContradicts(int loss, const lpcsim::Simulator& sim, const Update& u)
{
    std::vector<uint8_t> flash = sim.Flash();
    bool whole = flash == u.before || flash == u.after;
    if (sim.VectorChecksumValid() && !whole)
        return "valid checksum over a half-written flash";
    if (loss == PortLostBeforeErasing && flash != u.before)
        return "the device changed although nothing was erased";
    if (loss == PortLostAfterProgramming && flash != u.after)
        return "the flash does not hold the new image although every sector was written";
    return "";
}

class PortLossTest : public EngineRunTest {
protected:
    // The update, its files written, and the bytes of one whole run measured.
    Update Prepare(const char* part, int family, uint32_t base, size_t length)
    {
        Update u{part, family, base, {}, {}, "", 0};
        lpcsim::Simulator probe(SimOptions(part));
        std::vector<uint8_t> erased(probe.Part().flashBytes, 0xFF);
        std::vector<uint8_t> old = Patched(Firmware(length, 100 + family), family);
        std::vector<uint8_t> fresh = Firmware(length, 200 + family);
        u.before = ExpectedFlash(erased, old, probe.Part(), true);
        u.after = ExpectedFlash(u.before, Patched(fresh, family), probe.Part(), true);
        // The reset handler as start address (the go command's address).
        u.hex = Hex(std::string(part) + ".hex", fresh, base, base + 0x101);

        lpcsim::Simulator sim(SimOptions(part));
        sim.SetFlash(u.before);
        sim.Start();
        RunResult run = RunEngineWith({"zozededa", "-wipe", u.hex, sim.DevicePath(), "115200", "12000"});
        sim.Stop();
        EXPECT_EQ(run.code, 0) << run.log;
        EXPECT_TRUE(sim.Flash() == u.after) << part;
        lpcsim::Stats stats = sim.GetStats();
        u.bytes = static_cast<long>(stats.bytesFromHost + stats.bytesToHost);
        return u;
    }
};

// In the engine: the device lost early, in the middle and in the go
// command's answer of an update, and in the middle of reading the flash.
// The run ends at once with its step's code, the failure carries how far
// the device was changed, and the words and the flash agree.
TEST_F(PortLossTest, LossAtEachStageSaysWhatItMeansForTheDevice)
{
    Update u = Prepare("LPC1768", 4, 0, 4096 + 1500);
    const std::string readFile = TempPath("lost-read.hex");
    struct Case {
        const char* name;
        long unplugAfter;
        int loss;
        std::string option;
    };
    const Case cases[] = {
        {"in the confirmation", 20, PortLostBeforeErasing, "-wipe"},
        {"while writing sector 1", u.bytes / 2, PortLostWhileProgramming, "-wipe"},
        {"in the go command's answer", u.bytes - 4, PortLostAfterProgramming, "-wipe"},
        {"while reading the flash", 3000, PortLostBeforeErasing, "-readflash=" + readFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lpcsim::Faults faults;
        faults.unplugAfterBytes = c.unplugAfter;
        lpcsim::Simulator sim(SimOptions(u.part, faults));
        sim.SetFlash(u.before);
        sim.Start();
        std::string device = sim.DevicePath();
        std::vector<std::string> args = {"zozededa", c.option, u.hex, device, "115200", "12000"};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);

        LogCapture log;
        IspFailure failure{0};
        try {
            EngineMain(static_cast<int>(args.size()), argv.data());
        } catch (const IspFailure& f) {
            failure = f;
        }
        double ended = SteadySeconds();
        sim.Stop();
        lpcsim::Stats stats = sim.GetStats();
        ASSERT_GT(stats.unplugTime, 0) << "the device was never lost\n" << log.Text();
        EXPECT_LT(ended - stats.unplugTime, 0.5) << log.Text();

        EXPECT_NE(failure.Code, 0) << log.Text();
        EXPECT_EQ(failure.Loss, c.loss) << log.Text();
        char words[400];
        FailureInWords(failure, words, sizeof words);
        EXPECT_EQ(LossNamed(words), c.loss) << words;
        // The first call to meet the loss names it: a hang-up seen by a
        // read, or the error a write got (EIO).
        EXPECT_TRUE(Contains(log.Text(), "The serial port " + device + " went away (")) << log.Text();
        EXPECT_EQ(FlashContradicts(c.loss, sim, u), "");
    }
    std::remove(readFile.c_str());
}

// ------------------------------------------------------------- the soak

unsigned LossSeed()
{
    const char* text = std::getenv("ROZ_LOSS_SEED");
    return text ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : 2512u;
}

int LossRuns()
{
    const char* text = std::getenv("ROZ_LOSS_RUNS");
    return text ? std::atoi(text) : 300;
}

// A console-program run in flight against its own simulator.
struct Flight {
    int run = 0;
    const Update* update = nullptr;
    uint32_t baud = 0;
    long unplugAfter = 0;
    std::unique_ptr<lpcsim::Simulator> sim;
    std::string logPath;
    pid_t pid = -1;
    double started = 0;
};

// Starts zozededa on the update with its output into logPath; -1 when it
// cannot be started.
pid_t SpawnConsole(const Update& u, const std::string& device, const std::string& logPath)
{
    std::vector<std::string> args = {"zozededa", "-wipe", u.hex, device, "115200", "12000"};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int result = posix_spawn(&pid, ROZ_ZOZEDEDA, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return result == 0 ? pid : -1;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(PortLossTest, SoakEveryLostDeviceEndsItsRunAtOnce)
{
    const unsigned seed = LossSeed();
    const int runs = LossRuns();
    std::printf("port loss soak: seed %u (ROZ_LOSS_SEED), %d runs (ROZ_LOSS_RUNS)\n", seed, runs);
    std::mt19937 random(seed);

    // Small images of two or three sectors each, so that a run passes every
    // stage in little time; LPC812 sends raw data with echo, the others
    // uuencoded lines; LPC4357 has two flash banks from 0x1A000000.
    const Update updates[] = {
        Prepare("LPC1768", 4, 0, 4096 + 1500),
        Prepare("LPC812M101FDH20", 7, 0, 2500),
        Prepare("LPC4357", 1, 0x1A000000, 8192 + 1500),
    };
    const uint32_t paces[] = {0, 115200};
    // Paced runs mostly wait for the line; more at once would starve the
    // simulators of this process on a loaded 2-core machine, so that a slow
    // answer, not the loss, would decide a run.
    const int parallel = 4;
    const double hardCap = 60;       // only so that a hang ends
    const double lossBound = 2.0;    // from the loss to the process's end

    int started = 0, hangs = 0, late = 0, abnormal = 0, unnamed = 0, contradicted = 0, completed = 0;
    std::vector<double> afterLoss;
    std::vector<Flight> flights;
    auto soakStart = std::chrono::steady_clock::now();

    while (started < runs || !flights.empty()) {
        while (started < runs && static_cast<int>(flights.size()) < parallel) {
            Flight f;
            f.run = started++;
            f.update = &updates[random() % 3];
            f.baud = paces[random() % 2];
            f.unplugAfter = 1 + static_cast<long>(random() % static_cast<unsigned>(f.update->bytes - 1));
            lpcsim::Options options = SimOptions(f.update->part);
            options.baud = f.baud;
            options.faults.unplugAfterBytes = f.unplugAfter;
            f.sim.reset(new lpcsim::Simulator(options));
            f.sim->SetFlash(f.update->before);
            f.sim->Start();
            f.logPath = TempPath("loss-" + std::to_string(f.run) + ".log");
            f.started = SteadySeconds();
            f.pid = SpawnConsole(*f.update, f.sim->DevicePath(), f.logPath);
            ASSERT_GT(f.pid, 0) << "cannot start " << ROZ_ZOZEDEDA;
            flights.push_back(std::move(f));
        }

        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (size_t i = 0; i < flights.size();) {
            Flight& f = flights[i];
            int status = 0;
            pid_t done = waitpid(f.pid, &status, WNOHANG);
            double now = SteadySeconds();
            bool hung = done == 0 && now - f.started > hardCap;
            if (done == 0 && !hung) {
                ++i;
                continue;
            }
            if (hung) {
                kill(f.pid, SIGKILL);
                waitpid(f.pid, &status, 0);
            }
            f.sim->Stop();
            std::string log = ReadFile(f.logPath);
            std::remove(f.logPath.c_str());
            lpcsim::Stats stats = f.sim->GetStats();
            SCOPED_TRACE("run " + std::to_string(f.run) + ": " + f.update->part +
                         (f.baud ? " paced" : " unpaced") + ", unplug-after=" + std::to_string(f.unplugAfter));
            bool exited = WIFEXITED(status);
            int code = exited ? WEXITSTATUS(status) : -1;
            if (hung) {
                ++hangs;
                ADD_FAILURE() << "still running after " << hardCap << " s\n" << log;
            } else if (!exited) {
                ++abnormal;
                ADD_FAILURE() << "the process did not exit normally (status " << status << ")\n" << log;
            } else if (stats.unplugTime == 0 || code == 0) {
                // The device went away after the last byte that mattered.
                ++completed;
                if (code != 0 || f.sim->Flash() != f.update->after) {
                    ++contradicted;
                    ADD_FAILURE() << "exit status " << code << " without losing the device\n" << log;
                }
            } else {
                double seconds = now - stats.unplugTime;
                afterLoss.push_back(seconds);
                if (seconds > lossBound) {
                    ++late;
                    ADD_FAILURE() << "ended " << seconds << " s after the loss\n" << log;
                }
                int loss = LossNamed(log);
                bool noticed = Contains(log, "The serial port " + f.sim->DevicePath() + " went away");
                // 100: a step of the dialogue failed; 3: switching flow
                // control failed on the lost port (LPC8xx, before its data).
                bool failureStatus = code == 100 || code == 3;
                if (!failureStatus || loss == PortKept || !noticed) {
                    ++unnamed;
                    ADD_FAILURE() << "exit status " << code << ", the reason does not name the lost port\n"
                                  << log;
                }
                std::string wrong = FlashContradicts(loss, *f.sim, *f.update);
                if (!wrong.empty()) {
                    ++contradicted;
                    ADD_FAILURE() << wrong << "\n" << log;
                }
            }
            flights.erase(flights.begin() + static_cast<long>(i));
        }
    }

    double soakSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - soakStart).count();
    std::sort(afterLoss.begin(), afterLoss.end());
    double median = afterLoss.empty() ? 0 : afterLoss[afterLoss.size() / 2];
    double slowest = afterLoss.empty() ? 0 : afterLoss.back();
    std::printf("port loss soak: %d runs in %.1f s, %d hangs, %d ended late, %d abnormal exits, "
                "%d reasons not naming the loss, %d contradicted by the flash, %d completed before the loss\n",
                runs, soakSeconds, hangs, late, abnormal, unnamed, contradicted, completed);
    std::printf("port loss soak: from the loss to the process's end: median %.3f s, slowest %.3f s\n", median,
                slowest);
    EXPECT_EQ(hangs, 0);
    EXPECT_EQ(late, 0);
    EXPECT_EQ(abnormal, 0);
    EXPECT_EQ(unnamed, 0);
    EXPECT_EQ(contradicted, 0);
}

}  // namespace
