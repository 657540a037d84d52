// The terminal after the update (-term): the console program on a
// pseudo-terminal of its own (standard input and output, as a person at a
// terminal has them) or on pipes, against the simulated part whose new code
// prints a banner and echoes what it receives. Which options it goes with,
// what the device sends and what is typed crossing unchanged (0x11 and 0x13
// included, escape sequences too), the keys that end it, the keyboard put
// back after a signal, a lost device or server, an input that ends before
// the device does, and standard files the program was started without.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <deque>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/hooks.h"
#include "engine/serial/serial.h"
#include "engine/terminal.h"
#include "support/engine_run.h"
#include "support/firmware_files.h"
#include "support/pty_pair.h"
#include "support/ser2net_server.h"

namespace {

const char* const Banner = "ROZ-4400 application 2.0 ready";

using Clock = std::chrono::steady_clock;

// zozededa as a child process, its standard input and output on a
// pseudo-terminal (OnTerminal) or on two pipes.
class ConsoleChild {
public:
    enum Input { OnTerminal, OnPipes };

    ConsoleChild(const std::vector<std::string>& args, Input input)
    {
        if (input == OnTerminal) {
            pid_ = forkpty(&output_, nullptr, nullptr, nullptr);
            if (pid_ == 0)
                ExecConsoleProgram(args);
            input_ = output_;
            return;
        }
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            close(in[0]);
            close(in[1]);
            close(out[0]);
            close(out[1]);
            ExecConsoleProgram(args);
        }
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }

    ~ConsoleChild()
    {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        CloseInput();
        if (output_ >= 0)
            close(output_);
    }

    bool Started() const { return pid_ > 0 && output_ >= 0; }

    void Type(const std::string& keys)
    {
        ASSERT_EQ(write(input_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    // Closes the pipe of standard input (not the terminal, which is also
    // the output).
    void CloseInput()
    {
        if (input_ >= 0 && input_ != output_)
            close(input_);
        input_ = -1;
    }

    // Reads output until it holds `text` `times` times or `ms` have passed.
    bool WaitFor(const std::string& text, int ms, int times = 1)
    {
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Count(text) < times && Clock::now() < end)
            ReadSome(20);
        return Count(text) >= times;
    }

    int Count(const std::string& text) const
    {
        int n = 0;
        for (std::size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1))
            ++n;
        return n;
    }

    // The exit status within `ms` (reading output meanwhile), -1 when it
    // still runs; 128 + signal after a signal.
    int Wait(int ms)
    {
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            ReadSome(10);
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                while (ReadSome(50)) {
                }
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (Clock::now() >= end)
                return -1;
        }
    }

    pid_t Pid() const { return pid_; }
    int TerminalFd() const { return output_; }

    std::string output;

private:
    bool ReadSome(int ms)
    {
        pollfd p{output_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return false;
        char buffer[1024];
        ssize_t n = read(output_, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        output.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    bool exited_ = false;
};

class TerminalTest : public EngineRunTest {
protected:
    void SetUp() override
    {
        EngineRunTest::SetUp();
        lpcsim::Options options = SimOptions("LPC1768");
        options.newCodeBanner = Banner;
        sim.reset(new lpcsim::Simulator(options));
        sim->Start();
        hex = Hex("terminal.hex", Firmware(6000, 32), 0, 0);
    }

    std::vector<std::string> Args(const std::string& port) const
    {
        return {"zozededa", "-term", "-wipe", hex, port, "115200", "12000"};
    }

    std::unique_ptr<lpcsim::Simulator> sim;
    std::string hex;
};

bool TerminalIsCooked(int fd)
{
    termios t{};
    return tcgetattr(fd, &t) == 0 && (t.c_lflag & ICANON) && (t.c_lflag & ECHO) && (t.c_lflag & ISIG);
}

// On a terminal: the line that names the keys, then the new code's banner
// (it follows the go command's answer at once); typed text reaches the
// device and its echo comes back, 0x11 and 0x13 both ways, an arrow key and
// a terminal's cursor report as the escape sequences they are; the keyboard
// is raw meanwhile (the typed text shows once, the device's echo) and
// cooked again after Ctrl-], a lone ESC or Ctrl-C, which end the program
// with status 0.
TEST_F(TerminalTest, OnATerminalTypedBytesCrossBothWaysAndTheExitKeysEndWithZero)
{
    for (const char* key : {"\x1D", "\x1B", "\x03"}) {
        SCOPED_TRACE(key[0] == 0x1D ? "Ctrl-]" : key[0] == 0x1B ? "ESC" : "Ctrl-C");
        sim->Reset();
        ConsoleChild console(Args(sim->DevicePath()), ConsoleChild::OnTerminal);
        ASSERT_TRUE(console.Started());
        ASSERT_TRUE(console.WaitFor(Banner, 30000)) << console.output;
        std::size_t keysLine = console.output.find("type Ctrl-] or ESC (alone) or Ctrl-C to end it.");
        ASSERT_NE(keysLine, std::string::npos) << console.output;
        EXPECT_LT(keysLine, console.output.find(Banner)) << console.output;
        EXPECT_FALSE(TerminalIsCooked(console.TerminalFd()));

        console.Type("hello device\r");
        EXPECT_TRUE(console.WaitFor("hello device\r", 5000)) << console.output;
        console.Type("x\x11y\x13z");
        EXPECT_TRUE(console.WaitFor("x\x11y\x13z", 5000)) << console.output;
        for (const char* sequence : {"\x1B[A", "\x1B[12;40R", "\x1B" "OH"}) {
            console.Type(sequence);
            EXPECT_TRUE(console.WaitFor(sequence, 5000)) << "not passed on: " << console.output;
        }
        EXPECT_EQ(console.Wait(400), -1) << "an escape sequence ended it: " << console.output;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        console.WaitFor("never", 100);
        EXPECT_EQ(console.Count("hello device"), 1) << "the keyboard echoed: " << console.output;

        console.Type(key);
        EXPECT_EQ(console.Wait(5000), 0) << console.output;
        EXPECT_TRUE(TerminalIsCooked(console.TerminalFd()));
    }
}

// The terminal's settings as `stty -g` gives them, through the terminal's
// own name.
std::string SttyOf(int terminal)
{
    const char* name = ptsname(terminal);
    if (!name)
        return "";
    std::string command = std::string("stty -g < ") + name + " 2>&1";
    std::string text;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe))
            text += buffer;
        pclose(pipe);
    }
    return text;
}

// A signal that ends the program in the middle of the terminal (timeout's
// SIGTERM, a closed ssh session's SIGHUP, Ctrl-\ from outside) leaves the
// user's terminal as it found it, and the status says which signal it was.
TEST_F(TerminalTest, EndedByASignalTheKeyboardIsAsBefore)
{
    for (int signal : {SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(strsignal(signal));
        sim->Reset();
        // The settings the program found: those of every new terminal (it
        // may be raw already by the time its own terminal can be asked).
        int fresh = -1, freshSide = -1;
        ASSERT_EQ(openpty(&fresh, &freshSide, nullptr, nullptr, nullptr), 0);
        std::string before = SttyOf(fresh);
        close(freshSide);
        close(fresh);
        ASSERT_FALSE(before.empty());
        ConsoleChild console(Args(sim->DevicePath()), ConsoleChild::OnTerminal);
        ASSERT_TRUE(console.Started());
        ASSERT_TRUE(console.WaitFor(Banner, 30000)) << console.output;
        EXPECT_NE(SttyOf(console.TerminalFd()), before) << "not raw during the terminal";
        kill(console.Pid(), signal);
        EXPECT_EQ(console.Wait(5000), 128 + signal) << console.output;
        EXPECT_EQ(SttyOf(console.TerminalFd()), before);
    }
}

// The new code's first bytes, which arrive together with the go command's
// answer, cross whole: a zero byte does not cut them, and 0x11 and 0x13 are
// not taken as flow control by the port.
TEST_F(TerminalTest, TheNewCodesFirstBytesCrossWhole)
{
    const std::string banner("\x11" "A\0" "B\x13" "C\x13" "D\x11" "E", 10);
    lpcsim::Options options = SimOptions("LPC1768");
    options.newCodeBanner = banner;
    sim.reset(new lpcsim::Simulator(options));
    sim->Start();
    ConsoleChild console(Args(sim->DevicePath()), ConsoleChild::OnPipes);
    ASSERT_TRUE(console.Started());
    ASSERT_TRUE(console.WaitFor("or Ctrl-C to end it.", 30000)) << console.output;
    EXPECT_TRUE(console.WaitFor(banner + "\r\n", 3000)) << console.output;
    console.Type("after\r");
    EXPECT_TRUE(console.WaitFor("after\r", 5000)) << "output held by an XOFF: " << console.output;
    kill(console.Pid(), SIGINT);
    EXPECT_EQ(console.Wait(5000), 0) << console.output;
}

// Started without standard input or output (a service, `>&-`): the serial
// port does not take their numbers. An update runs through; with -term the
// port is not taken for the keyboard (whose bytes would go back to the
// device, and its echo again, without end).
TEST_F(TerminalTest, WithoutStandardFilesThePortIsNotOneOfThem)
{
    struct Case {
        const char* name;
        bool term;
        std::vector<int> closed;
    } cases[] = {
        {"update, output closed", false, {1}},
        {"update, all three closed", false, {0, 1, 2}},
        {"terminal, input closed", true, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim->Reset();
        std::vector<std::string> args = Args(sim->DevicePath());
        if (!c.term)
            args.erase(args.begin() + 1);
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(out[0]);
            dup2(out[1], 1);  // the log, where it can be read unless closed below
            close(out[1]);
            for (int fd : c.closed)
                close(fd);
            ExecConsoleProgram(args);
        }
        close(out[1]);
        std::string output;
        auto readSome = [&](int ms) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, ms) <= 0)
                return;
            char buffer[1024];
            ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n > 0)
                output.append(buffer, static_cast<std::size_t>(n));
        };
        int status = -1;
        auto end = Clock::now() + std::chrono::seconds(60);
        bool signalled = false;
        while (Clock::now() < end) {
            readSome(20);
            int raw = 0;
            if (waitpid(pid, &raw, WNOHANG) == pid) {
                status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                break;
            }
            if (c.term && !signalled && Contains(output, Banner)) {
                auto more = Clock::now() + std::chrono::milliseconds(700);
                while (Clock::now() < more)
                    readSome(20);
                int banners = 0;
                for (std::size_t at = output.find(Banner); at != std::string::npos; at = output.find(Banner, at + 1))
                    ++banners;
                EXPECT_EQ(banners, 1) << "the device's bytes went back to it: " << output;
                kill(pid, SIGINT);
                signalled = true;
            }
        }
        if (status == -1) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(out[0]);
        EXPECT_EQ(status, 0) << output;
    }
}

// The device going away mid-terminal ends the program within 3 s, non-zero,
// with the loss named, and the keyboard cooked again.
TEST_F(TerminalTest, DeviceLostEndsItNonZeroWithinThreeSeconds)
{
    ConsoleChild console(Args(sim->DevicePath()), ConsoleChild::OnTerminal);
    ASSERT_TRUE(console.Started());
    ASSERT_TRUE(console.WaitFor(Banner, 30000)) << console.output;
    auto lost = Clock::now();
    sim->Stop();
    int status = console.Wait(3000);
    double seconds = std::chrono::duration<double>(Clock::now() - lost).count();
    EXPECT_NE(status, -1) << "still running after " << seconds << " s: " << console.output;
    EXPECT_NE(status, 0) << console.output;
    EXPECT_TRUE(console.WaitFor("The serial port " + sim->DevicePath() + " went away (", 100)) << console.output;
    // (The terminal turns each line end into CR LF.)
    EXPECT_TRUE(Contains(console.output, "Error number 4112 occured!")) << console.output;
    EXPECT_TRUE(Contains(console.output, "Reason: the serial port went away during the terminal")) << console.output;
    EXPECT_TRUE(TerminalIsCooked(console.TerminalFd()));
}

// Standard input a pipe that closes: the terminal goes on showing what the
// device sends (what was typed before the end included) until Ctrl-C comes
// as a signal, which ends it with status 0.
TEST_F(TerminalTest, InputPipeThatClosesDoesNotEndIt)
{
    ConsoleChild console(Args(sim->DevicePath()), ConsoleChild::OnPipes);
    ASSERT_TRUE(console.Started());
    ASSERT_TRUE(console.WaitFor(Banner, 30000)) << console.output;
    console.Type("ping\r");
    console.CloseInput();
    EXPECT_TRUE(console.WaitFor("ping\r", 5000)) << console.output;
    EXPECT_EQ(console.Wait(700), -1) << "ended with its input: " << console.output;
    kill(console.Pid(), SIGINT);
    EXPECT_EQ(console.Wait(5000), 0) << console.output;
}

// Through a real ser2net (RFC 2217 and raw TCP): banner, typed bytes and
// 0x11/0x13 both ways, ESC ends it with 0; a server that goes away ends it
// non-zero within 3 s.
TEST_F(TerminalTest, ThroughSer2net)
{
    if (Ser2netProgram().empty())
        GTEST_SKIP() << "ser2net is not installed";
    for (Ser2net::Kind kind : {Ser2net::Rfc2217, Ser2net::RawTcp}) {
        for (bool killServer : {false, true}) {
            SCOPED_TRACE(std::string(kind == Ser2net::Rfc2217 ? "rfc2217" : "socket") +
                         (killServer ? ", server killed" : ", ESC"));
            sim->Reset();
            Ser2net server(sim->DevicePath(), kind);
            ASSERT_TRUE(server.Started()) << server.Error();
            ConsoleChild console(Args(server.Url()), ConsoleChild::OnTerminal);
            ASSERT_TRUE(console.Started());
            ASSERT_TRUE(console.WaitFor(Banner, 30000)) << console.output;
            console.Type("a\x11" "b\x13" "c\r");
            EXPECT_TRUE(console.WaitFor("a\x11" "b\x13" "c\r", 5000)) << console.output;
            if (!killServer) {
                console.Type("\x1B");
                EXPECT_EQ(console.Wait(5000), 0) << console.output;
                continue;
            }
            server.Kill();
            int status = console.Wait(3000);
            EXPECT_NE(status, -1) << console.output;
            EXPECT_NE(status, 0) << console.output;
            EXPECT_TRUE(Contains(console.output, "went away (the serial server closed the connection"))
                << console.output;
        }
    }
}

// Keys typed while the update runs are not for the new code: the terminal
// drops them when it begins. (The terminal itself echoes them while the
// keyboard is cooked; the device's echo would show them a second time.)
TEST_F(TerminalTest, KeysTypedDuringTheUpdateNeverReachTheNewCode)
{
    hex = Hex("terminal-big.hex", Firmware(400000, 33), 0, 0);
    ConsoleChild console(Args(sim->DevicePath()), ConsoleChild::OnTerminal);
    ASSERT_TRUE(console.Started());
    ASSERT_TRUE(console.WaitFor("Synchronizing (ESC to abort). OK", 30000)) << console.output;
    console.Type("reset\r");
    ASSERT_FALSE(Contains(console.output, "type ESC or Ctrl-C to end it.")) << console.output;
    ASSERT_TRUE(console.WaitFor(Banner, 60000)) << console.output;
    console.Type("ok\r");
    EXPECT_TRUE(console.WaitFor("ok\r", 5000)) << console.output;
    EXPECT_LE(console.Count("reset"), 1) << "the device got the keys: " << console.output;
    console.Type("\x1B");
    EXPECT_EQ(console.Wait(5000), 0) << console.output;
}

// ESC while synchronising with a silent device stops the run (4106) when
// standard input is a terminal, which is cooked again afterwards; on a pipe
// ESC is left alone and the attempts run out (4097).
TEST_F(TerminalTest, EscWhileSynchronisingStopsOnATerminalAndIsLeftAloneOnAPipe)
{
    std::string silent;
    int master = OpenPtyMaster(&silent);
    ASSERT_GE(master, 0);
    std::string image = Hex("sync-esc.hex", Firmware(256, 5), 0, 0);
    for (ConsoleChild::Input input : {ConsoleChild::OnTerminal, ConsoleChild::OnPipes}) {
        bool terminal = input == ConsoleChild::OnTerminal;
        SCOPED_TRACE(terminal ? "terminal" : "pipe");
        ConsoleChild console({"zozededa", "-try30", image, silent, "115200", "12000"}, input);
        ASSERT_TRUE(console.Started());
        ASSERT_TRUE(console.WaitFor("Synchronizing (ESC to abort)", 10000)) << console.output;
        console.WaitFor("never", 300);
        console.Type("\x1B");
        EXPECT_EQ(console.Wait(20000), 100) << console.output;
        EXPECT_TRUE(Contains(console.output, terminal ? "Error number 4106 occured!" : "Error number 4097 occured!"))
            << console.output;
        if (terminal) {
            EXPECT_TRUE(TerminalIsCooked(console.TerminalFd()));
        }
    }
    close(master);
}

// Without an update, -detectonly with -control (which resets the device into
// its own code afterwards) ends in the terminal too.
TEST_F(TerminalTest, DetectOnlyWithControlEndsInTheTerminal)
{
    ConsoleChild console({"zozededa", "-term", "-control", "-detectonly", sim->DevicePath(), "115200", "12000"},
                         ConsoleChild::OnPipes);
    ASSERT_TRUE(console.Started());
    ASSERT_TRUE(console.WaitFor("or Ctrl-C to end it.", 30000)) << console.output;
    EXPECT_TRUE(Contains(console.output, "Read part ID: LPC1768")) << console.output;
    console.Type("\x1B");
    EXPECT_EQ(console.Wait(5000), 0) << console.output;
}

// -term goes with what starts the new code; with an option that leaves the
// device in its boot loader the command line is refused, nothing is opened.
TEST_F(TerminalTest, RefusedWhereTheNewCodeIsNotStarted)
{
    struct Case {
        std::vector<std::string> options;
        const char* line;
    } cases[] = {
        {{"-donotstart"}, "-term cannot be used with -donotstart"},
        {{"-verifyonly"}, "-term cannot be used with -readflash or -verifyonly"},
        {{"-detectonly"}, "-term with -detectonly needs -control"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> args = {"zozededa", "-term"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {hex, "/dev/null/no-port", "115200", "12000"});
        RunResult run = RunEngineWith(args);
        EXPECT_EQ(run.code, 1) << run.log;
        EXPECT_TRUE(Contains(run.log, c.line)) << run.log;
        EXPECT_FALSE(Contains(run.log, "no-port")) << run.log;
    }
}

// The terminal's loop in the test program, on a pseudo-terminal whose far
// end the test plays, with a keyboard and screen of the test's own.
struct TestScreen {
    static std::string shown;
    static std::deque<std::string> keys;  // one read each, handed out once `shown` holds `after`
    static std::string after;
    static int begun, ended;
    static void Begin() { ++begun; }
    static int ReadKeys(unsigned char* buffer, int maximum)
    {
        if (keys.empty() || shown.find(after) == std::string::npos)
            return 0;
        std::string& read = keys.front();
        int count = static_cast<int>(read.size()) < maximum ? static_cast<int>(read.size()) : maximum;
        std::memcpy(buffer, read.data(), static_cast<std::size_t>(count));
        read.erase(0, static_cast<std::size_t>(count));
        if (read.empty())
            keys.pop_front();
        return count;
    }
    static void Show(const char* bytes, std::size_t length) { shown.append(bytes, length); }
    static void End() { ++ended; }
};
std::string TestScreen::shown, TestScreen::after;
std::deque<std::string> TestScreen::keys;
int TestScreen::begun, TestScreen::ended;
const TerminalIo TestIo = {TestScreen::Begin, TestScreen::ReadKeys, TestScreen::Show, TestScreen::End};

class TerminalLoopTest : public OpenPtyLinkTest {
protected:
    void SetUp() override
    {
        OpenPtyLinkTest::SetUp();
        ctx.Terminal = true;
        TestScreen::shown.clear();
        TestScreen::after.clear();
        TestScreen::keys.clear();
        TestScreen::begun = TestScreen::ended = 0;
        SetTerminalIo(&TestIo);
    }
    void TearDown() override
    {
        SetTerminalIo(nullptr);
        OpenPtyLinkTest::TearDown();
    }
};

// The new code's first bytes arrive in the same read as the go command's
// answer: what the answer holds beyond its two lines and what was carried
// over after it are shown first, in order; then the device's bytes (a zero
// byte, 0x11 and 0x13 among them) as they come, and the keys typed before
// a lone ESC reach the device, an arrow key's sequence among them; the
// keyboard is restored.
TEST_F(TerminalLoopTest, ShowsTheBytesAfterTheGoAnswerFirstAndPassesEveryByte)
{
    WriteMaster("G 0 T\r\n0\r\nHello\r\nWor");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    char answer[128];
    std::size_t length = 0;
    ReceiveAnswer(&ctx, answer, 127, &length, 2, 2000);
    ASSERT_EQ(std::string(answer, length), "G 0 T\r\n0\r\nHello\r\n");
    KeepNewCodeOutput(&ctx, answer, length, 2);

    const std::string later("ld\0\x11\x13!", 6);
    TestScreen::after = later;
    TestScreen::keys = {std::string("k\x11\x13\0", 4) + "\x1B[A", "\x1B"};
    std::thread device([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        WriteMaster(later);
    });
    RunTerminal(&ctx);
    device.join();
    EXPECT_EQ(TestScreen::shown.substr(TestScreen::shown.find('\n') + 1), "Hello\r\nWor" + later);
    EXPECT_NE(TestScreen::shown.find("or Ctrl-C to end it."), std::string::npos);
    EXPECT_EQ(ReadMaster(7, 1000), std::string("k\x11\x13\0\x1B[A", 7));
    EXPECT_EQ(TestScreen::begun, 1);
    EXPECT_EQ(TestScreen::ended, 1);
}

// Which typed bytes end the terminal and what the device gets before it
// ends: an ESC that ends one read and is followed by the next (a sequence
// split between reads) is passed on; Ctrl-] ends it anywhere in a read; an
// ESC with nothing after it ends it within a moment. The first line keeps
// its end with a port name of any length.
TEST_F(TerminalLoopTest, EndsOnCtrlBracketOrALoneEscapeAndPassesSequences)
{
    const std::string longName = "/dev/serial/by-path/" + std::string(220, 'p');
    struct Case {
        const char* name;
        std::deque<std::string> keys;
        std::string sent;
    } cases[] = {
        {"Ctrl-] within a read", {"ab\x1B[B" "c\x1D" "never"}, "ab\x1B[Bc"},
        {"a sequence split between reads", {"\x1B", "[C", "d\x1B"}, "\x1B[Cd"},
        {"ESC ESC: the first starts a sequence", {"\x1B", "\x1B"}, "\x1B"},
        {"Alt-x, then ESC alone", {"\x1Bx", "\x1B"}, "\x1Bx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestScreen::shown.clear();
        TestScreen::keys = c.keys;
        ctx.SerialPortName = longName.c_str();
        auto start = Clock::now();
        RunTerminal(&ctx);
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        EXPECT_LT(seconds, 2.0);
        EXPECT_TRUE(TestScreen::keys.empty());
        EXPECT_EQ(ReadMaster(c.sent.size() + 1, 300), c.sent);
        EXPECT_EQ(TestScreen::shown.substr(0, TestScreen::shown.find('\n') + 1),
                  "Terminal on " + longName + " at " + (ctx.BaudRate ? ctx.BaudRate : "") +
                      " baud: type Ctrl-] or ESC (alone) or Ctrl-C to end it.\n");
    }
}

// The far end going away ends the loop with its own failure code, the
// keyboard restored.
TEST_F(TerminalLoopTest, LostPortEndsItWithItsCode)
{
    TestScreen::keys.clear();
    std::thread device([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        close(master);
        master = -1;
    });
    int code = 0;
    try {
        RunTerminal(&ctx);
    } catch (const IspFailure& failure) {
        code = failure.Code;
    }
    device.join();
    EXPECT_EQ(code, TerminalPortLostCode);
    EXPECT_EQ(TestScreen::ended, 1);
}

}  // namespace
