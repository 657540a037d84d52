// "auto" as the port: the boot loader looked for on every port discovery
// lists. Pseudo-terminals stand in for the ports of a workbench, named
// through ROZ4400_EXTRA_PORTS by links in a temporary folder (so their order
// is known): a port nobody answers on, one where an application prints text,
// a loopback plug, ones held or locked by another program, and the simulated
// boot loader. Each stand-in records every byte it received, so the tests
// can show that nothing but "?" reached a port without the boot loader, and
// starts at 9600 baud raw, so they can show that its settings were left as
// they were.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/hooks.h"
#include "engine/nxp/boot_loader_search.h"
#include "engine/serial/port_discovery.h"
#include "sim/lpc_sim.h"
#include "support/engine_run.h"
#include "support/firmware_files.h"
#include "support/pty_pair.h"

namespace {

enum DecoyKind { Silent, Application, Loopback };

// The far end of one port that is not the boot loader.
class Decoy {
public:
    explicit Decoy(DecoyKind kind) : kind_(kind)
    {
        master_ = OpenPtyMaster(&slave_);
        if (master_ < 0)
            return;
        // As the program that last used the port left it.
        termios settings;
        tcgetattr(master_, &settings);
        cfmakeraw(&settings);
        cfsetspeed(&settings, B9600);
        tcsetattr(master_, TCSANOW, &settings);
        thread_ = std::thread([this] { Serve(); });
    }
    ~Decoy()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (master_ >= 0)
            close(master_);
    }
    bool Ok() const { return master_ >= 0; }
    // The port's settings as a program that opens it finds them.
    std::string Settings() const
    {
        termios t{};
        if (tcgetattr(master_, &t) != 0)
            return "none";
        char text[96];
        std::snprintf(text, sizeof text, "i%o o%o c%o l%o speed %u", t.c_iflag, t.c_oflag, t.c_cflag, t.c_lflag,
                      static_cast<unsigned>(cfgetospeed(&t)));
        return text;
    }
    const std::string& Slave() const { return slave_; }
    std::string Received()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

private:
    void Serve()
    {
        auto lastText = std::chrono::steady_clock::now();
        while (!stop_) {
            char buffer[256];
            pollfd wait = {master_, POLLIN, 0};
            long n = 0;
            // With the port closed on the far side the master reports a
            // hang-up at once: wait a little instead of spinning.
            if (poll(&wait, 1, 5) > 0 && (wait.revents & POLLIN))
                n = read(master_, buffer, sizeof buffer);
            if (n <= 0 && (wait.revents & (POLLHUP | POLLERR)))
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (n > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                received_.append(buffer, static_cast<std::size_t>(n));
                if (kind_ == Loopback)
                    (void)!write(master_, buffer, static_cast<std::size_t>(n));
            }
            // The application prints a status line every 10 ms once the
            // port is in use (the engine has set the line to raw by then).
            auto now = std::chrono::steady_clock::now();
            if (kind_ == Application && !Received().empty() && now - lastText > std::chrono::milliseconds(10)) {
                static const char line[] = "TEMP 21.5 C\r\n";
                (void)!write(master_, line, sizeof line - 1);
                lastText = now;
            }
        }
    }

    DecoyKind kind_;
    int master_ = -1;
    std::string slave_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string received_;
};

bool OnlyQuestionMarks(const std::string& bytes)
{
    return bytes.find_first_not_of('?') == std::string::npos;
}

// Links port1, port2, ... in a fresh folder to the given devices and lists
// them in ROZ4400_EXTRA_PORTS; everything is undone at the end of the test.
class PortSearchTest : public EngineRunTest {
protected:
    void SetUp() override
    {
        EngineRunTest::SetUp();
        char pattern[] = "/tmp/roz-port-search-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override
    {
        unsetenv("ROZ4400_EXTRA_PORTS");
        for (const std::string& link : links)
            unlink(link.c_str());
        rmdir(folder.c_str());
        EngineRunTest::TearDown();
    }
    // The link's path: what discovery lists and the log names.
    std::string Link(const std::string& device)
    {
        std::string link = folder + "/port" + std::to_string(links.size() + 1);
        EXPECT_EQ(symlink(device.c_str(), link.c_str()), 0);
        links.push_back(link);
        std::string list;
        for (const std::string& l : links)
            list += (list.empty() ? "" : ":") + l;
        setenv("ROZ4400_EXTRA_PORTS", list.c_str(), 1);
        return link;
    }
    // Ports present besides the test's own: a "?" may go to them too.
    std::size_t OtherPorts()
    {
        return ProbeSerialPorts().size() - links.size();
    }

    std::string folder;
    std::vector<std::string> links;
};

// The boot loader in third place, behind a silent port and an application,
// with a busy port before them all and a loopback after: the run finds it,
// names it, updates it byte for byte after one "?" handshake, and the other
// ports received nothing but "?".
TEST_F(PortSearchTest, FindsTheBootLoaderAmongOtherPortsAndUpdatesIt)
{
    Decoy busy(Silent), silent(Silent), application(Application), loopback(Loopback);
    ASSERT_TRUE(busy.Ok() && silent.Ok() && application.Ok() && loopback.Ok());
    lpcsim::Simulator sim(SimOptions("LPC1768"));
    sim.Start();

    // Another program holds the first port.
    int holder = open(busy.Slave().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);

    std::string busyPort = Link(busy.Slave());
    std::string silentPort = Link(silent.Slave());
    std::string applicationPort = Link(application.Slave());
    std::string simPort = Link(sim.DevicePath());
    std::string loopbackPort = Link(loopback.Slave());

    std::vector<uint8_t> image = Firmware(9000, 4);
    std::string hex = Hex("search.hex", image, 0, 0x101);
    RunResult run = RunEngineWith({"zozededa", "-wipe", hex, "auto", "115200", "12000"});
    sim.Stop();
    close(holder);
    ASSERT_EQ(run.code, 0) << run.log;

    std::vector<uint8_t> before(sim.Flash().size(), 0xFF);
    EXPECT_TRUE(sim.Flash() == ExpectedFlash(before, Patched(image, 4), sim.Part(), true))
        << "flash differs from the image";
    EXPECT_TRUE(sim.GetStats().started);

    EXPECT_TRUE(Contains(run.log, "Looking for the boot loader on " + busyPort + ", " + silentPort)) << run.log;
    EXPECT_TRUE(Contains(run.log, "Found the boot loader on " + simPort + "\n")) << run.log;
    EXPECT_TRUE(Contains(run.log, busyPort + " is in use by another program")) << run.log;
    // The search's "Synchronized" is confirmed at once: no second "?" round.
    EXPECT_TRUE(Contains(run.log, "Synchronizing (ESC to abort) OK\n")) << run.log;
    EXPECT_TRUE(Contains(run.log, "Download Finished")) << run.log;

    std::string toSilent = silent.Received(), toApplication = application.Received();
    EXPECT_FALSE(toSilent.empty());
    EXPECT_FALSE(toApplication.empty());
    EXPECT_TRUE(OnlyQuestionMarks(toSilent)) << toSilent;
    EXPECT_TRUE(OnlyQuestionMarks(toApplication)) << toApplication;
    EXPECT_TRUE(OnlyQuestionMarks(loopback.Received())) << loopback.Received();
    EXPECT_EQ(busy.Received(), "");
}

// Nothing answers: the search ends within the synchronisation's limit (each
// "?" is half an attempt), with the synchronisation's failure code, and the
// log names every port tried with what was heard there and says what to
// check.
TEST_F(PortSearchTest, NoBootLoaderEndsWithinTheLimitAndNamesEveryPort)
{
    struct Case {
        const char* Option;  // "" for the default count, capped by ContinueSync at 16
        int Attempts;
        int Code;
        bool NoAnswerLine;
    };
    const Case cases[] = {
        {"-try6", 6, 0x1001, true},
        {"", 16, 0x100A, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Attempts);
        links.clear();
        Decoy silent(Silent), application(Application), loopback(Loopback);
        ASSERT_TRUE(silent.Ok() && application.Ok() && loopback.Ok());
        std::string silentPort = Link(silent.Slave());
        std::string applicationPort = Link(application.Slave());
        std::string loopbackPort = Link(loopback.Slave());

        std::vector<std::string> args = {"zozededa", "-detectonly"};
        if (*c.Option)
            args.push_back(c.Option);
        args.insert(args.end(), {"auto", "115200", "12000"});
        auto start = std::chrono::steady_clock::now();
        RunResult run = RunEngineWith(args);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (const std::string& link : links)
            unlink(link.c_str());

        EXPECT_EQ(run.code, c.Code) << run.log;
        EXPECT_EQ(Contains(run.log, " no answer on '?'\n"), c.NoAnswerLine) << run.log;
        EXPECT_TRUE(Contains(run.log, "No boot loader answered on the ports tried: " + silentPort + " (silent), " +
                                          applicationPort + " (text \"TEMP 21.5 C\"), " + loopbackPort +
                                          " (its own \"?\" came back)"))
            << run.log;
        EXPECT_TRUE(Contains(run.log, "hold the device's small knob down while powering it on")) << run.log;

        std::string bytes = silent.Received() + application.Received() + loopback.Received();
        EXPECT_TRUE(OnlyQuestionMarks(bytes)) << bytes;
        if (OtherPorts() == 0)
            EXPECT_EQ(bytes.size(), static_cast<std::size_t>(2 * c.Attempts));
        else
            EXPECT_LE(bytes.size(), static_cast<std::size_t>(2 * c.Attempts));
        // 50 ms per "?", plus opening and closing each port; far below the
        // bound on a loaded machine, far above it were rounds not limited.
        EXPECT_LT(seconds, c.Attempts * 0.1 + 10.0);
    }
}

// "auto" with -detectonly, -readflash and -verifyonly, and a Ctrl-C during
// the console program's search: the search stops at once with the code of
// an aborted synchronisation.
TEST_F(PortSearchTest, ConsoleDetectsThroughTheSearchAndCtrlCStopsIt)
{
    lpcsim::Simulator sim(SimOptions("LPC1768"));
    sim.Start();
    Decoy silent(Silent);
    ASSERT_TRUE(silent.Ok());
    Link(silent.Slave());
    std::string simPort = Link(sim.DevicePath());

    RunResult run = RunEngineWith({"zozededa", "-detectonly", "AUTO", "115200", "12000"});
    EXPECT_EQ(run.code, 0) << run.log;
    EXPECT_TRUE(Contains(run.log, "Found the boot loader on " + simPort)) << run.log;
    EXPECT_TRUE(Contains(run.log, "Read part ID: LPC1768")) << run.log;
    EXPECT_EQ(std::string(FoundPortLabel()), simPort);

    // -readflash and -verifyonly find it the same way.
    sim.Reset();
    std::string backup = TempPath("search-read.bin");
    files.push_back(backup);
    run = RunEngineWith({"zozededa", "-readflash=" + backup, "auto", "115200", "12000"});
    EXPECT_EQ(run.code, 0) << run.log;
    EXPECT_TRUE(Contains(run.log, "Found the boot loader on " + simPort)) << run.log;
    sim.Reset();
    run = RunEngineWith({"zozededa", "-verifyonly", "-bin", backup, "auto", "115200", "12000"});
    EXPECT_EQ(run.code, 0) << run.log;
    EXPECT_TRUE(Contains(run.log, "Found the boot loader on " + simPort)) << run.log;
    sim.Stop();

    // Only a silent port now: Ctrl-C ends the search.
    unlink(links.back().c_str());
    links.pop_back();
    setenv("ROZ4400_EXTRA_PORTS", links.front().c_str(), 1);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        ExecConsoleProgram({"zozededa", "-detectonly", "auto", "115200", "12000"});
    }
    close(fds[1]);
    std::string text;
    char buffer[256];
    bool signalled = false;
    for (;;) {
        pollfd wait = {fds[0], POLLIN, 0};
        if (poll(&wait, 1, 10000) <= 0)
            break;
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (!signalled && text.find("..") != std::string::npos) {
            kill(pid, SIGINT);
            signalled = true;
        }
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(signalled) << text;
    EXPECT_TRUE(WIFEXITED(status)) << text;
    EXPECT_EQ(WEXITSTATUS(status), 100) << text;
    EXPECT_TRUE(Contains(text, "Error number 4106 occured!")) << text;
    EXPECT_TRUE(OnlyQuestionMarks(silent.Received())) << silent.Received();
}

// Ports another program uses are skipped and named with the reason: one
// held exclusively (TIOCEXCL, which the superuser's open would pass), one
// locked the UUCP way (LCK..NAME of a live process, as minicom and cu write
// it), one held by flock. None of them, nor the silent port that was tried,
// is left changed: same settings, the holder's exclusive mark still set.
TEST_F(PortSearchTest, PortsInUseAreSkippedAndEveryPortIsLeftAsFound)
{
    Decoy held(Silent), locked(Silent), flocked(Silent), silent(Silent);
    ASSERT_TRUE(held.Ok() && locked.Ok() && flocked.Ok() && silent.Ok());
    int holder = open(held.Slave().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(ioctl(holder, TIOCEXCL), 0);
    int flockHolder = open(flocked.Slave().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(flockHolder, 0);
    ASSERT_EQ(flock(flockHolder, LOCK_EX | LOCK_NB), 0);
    std::string lockName = locked.Slave().substr(5);  // pts/N
    std::replace(lockName.begin(), lockName.end(), '/', '_');
    std::string lockFile = "/var/lock/LCK.." + lockName;
    if (FILE* file = std::fopen(lockFile.c_str(), "w")) {
        std::fprintf(file, "%10d\n", static_cast<int>(getpid()));
        std::fclose(file);
    }
    std::string before[] = {held.Settings(), locked.Settings(), flocked.Settings(), silent.Settings()};

    std::string heldPort = Link(held.Slave());
    std::string lockedPort = Link(locked.Slave());
    std::string flockedPort = Link(flocked.Slave());
    std::string silentPort = Link(silent.Slave());
    RunResult run = RunEngineWith({"zozededa", "-detectonly", "-try2", "auto", "115200", "12000"});
    std::remove(lockFile.c_str());
    int stillMarked = 0;
    ioctl(holder, TIOCGEXCL, &stillMarked);
    close(holder);
    close(flockHolder);

    EXPECT_EQ(run.code, 0x1001) << run.log;
    EXPECT_TRUE(Contains(run.log, heldPort + " is in use by another program")) << run.log;
    EXPECT_TRUE(Contains(run.log, lockedPort + " is in use by another program (locked by process " +
                                      std::to_string(getpid()) + " (" + lockFile + ")): not tried."))
        << run.log;
    EXPECT_TRUE(Contains(run.log, flockedPort + " is in use by another program")) << run.log;
    EXPECT_TRUE(Contains(run.log, "Not tried: " + heldPort + " (could not be opened), " + lockedPort +
                                      " (in use: locked by process"))
        << run.log;
    for (int wait = 0; wait < 50 && silent.Received().empty(); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(held.Received() + locked.Received() + flocked.Received(), "");
    EXPECT_TRUE(OnlyQuestionMarks(silent.Received()) && !silent.Received().empty()) << silent.Received() << run.log;
    std::string after[] = {held.Settings(), locked.Settings(), flocked.Settings(), silent.Settings()};
    const char* names[] = {"held", "locked", "flocked", "silent"};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(after[i], before[i]) << names[i];
    EXPECT_EQ(stillMarked, 1) << "the holder's exclusive mark was cleared";
}

// -control with "auto" is refused before any port is opened: the reset
// sequence would reset the board on every port tried. A Ctrl-C before the
// first probe ends the run as on a named port (4106), not as a port that
// cannot be opened.
TEST_F(PortSearchTest, ControlIsRefusedAndAnEarlyCtrlCIsAnAbort)
{
    Decoy decoy(Silent);
    ASSERT_TRUE(decoy.Ok());
    std::string before = decoy.Settings();
    Link(decoy.Slave());
    int watch = inotify_init1(IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, decoy.Slave().c_str(), IN_OPEN), 0);
    RunResult run = RunEngineWith({"zozededa", "-control", "-detectonly", "auto", "115200", "12000"});
    EXPECT_EQ(run.code, 1) << run.log;
    EXPECT_TRUE(Contains(run.log, "-control cannot be used with auto: the search would reset the board on every "
                                  "port it tries. Give the port by name."))
        << run.log;
    char events[4096];
    EXPECT_LE(read(watch, events, sizeof events), 0) << "the decoy was opened";
    close(watch);
    EXPECT_EQ(decoy.Received(), "");
    EXPECT_EQ(decoy.Settings(), before);

    AbortPending = true;
    run = RunEngineWith({"zozededa", "-detectonly", "auto", "115200", "12000"});
    EXPECT_EQ(run.code, 0x100A) << run.log;
    EXPECT_FALSE(Contains(run.log, "could be opened")) << run.log;
    EXPECT_EQ(decoy.Received(), "");
}

// Discovery lists the ports without opening any (an open raises DTR and
// RTS, which resets a board wired for -control), and a relative path in
// ROZ4400_EXTRA_PORTS is taken as given, not under /dev.
TEST_F(PortSearchTest, DiscoveryOpensNothingAndTakesExtraPathsAsGiven)
{
    Decoy decoy(Silent);
    ASSERT_TRUE(decoy.Ok());
    std::string link = Link(decoy.Slave());
    int watch = inotify_init1(IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, decoy.Slave().c_str(), IN_OPEN), 0);
    std::vector<std::string> labels = ProbeSerialPorts();
    char events[4096];
    EXPECT_LE(read(watch, events, sizeof events), 0) << "discovery opened the port";
    close(watch);
    EXPECT_NE(std::find(labels.begin(), labels.end(), link), labels.end());

    char saved[PATH_MAX];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir(folder.c_str()), 0);
    setenv("ROZ4400_EXTRA_PORTS", "port1", 1);
    labels = ProbeSerialPorts();
    std::string device = PortDeviceName("port1");
    RunResult run = RunEngineWith({"zozededa", "-detectonly", "-try1", "auto", "115200", "12000"});
    EXPECT_EQ(chdir(saved), 0);
    EXPECT_NE(std::find(labels.begin(), labels.end(), "port1"), labels.end());
    EXPECT_EQ(device, "port1");
    EXPECT_TRUE(Contains(run.log, "Looking for the boot loader on port1")) << run.log;
    EXPECT_TRUE(Contains(run.log, "port1 (silent)")) << run.log;
    EXPECT_FALSE(Contains(run.log, "/dev/port1")) << run.log;
}

// No port at all: the run ends as a port that cannot be opened (code 2),
// and says why.
TEST_F(PortSearchTest, NoPortToSearch)
{
    if (!ProbeSerialPorts().empty())
        GTEST_SKIP() << "this machine has serial ports";
    RunResult run = RunEngineWith({"zozededa", "-detectonly", "auto", "115200", "12000"});
    EXPECT_EQ(run.code, 2) << run.log;
    EXPECT_TRUE(Contains(run.log, "No serial port is present to look for the boot loader on.")) << run.log;
}

}  // namespace
