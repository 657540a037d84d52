// The termios half of the serial link over real pseudo-terminals: opening
// (exclusive, failures and their codes), the line settings, byte
// transparency, flow-control switching, reads, a vanished far side, and the
// signal-safe close.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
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

namespace {

using Clock = std::chrono::steady_clock;

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

double ThreadCpuSeconds()
{
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class SerialPosixTest : public PtyLinkTest {
protected:
    // SerialOpen's failure code, or 0.
    static int OpenCode(IspContext* c)
    {
        try {
            SerialOpen(c);
        } catch (const IspFailure& failure) {
            return failure.Code;
        }
        return 0;
    }

    termios LineSettings()
    {
        termios settings{};
        EXPECT_EQ(tcgetattr(master, &settings), 0);  // the slave's settings
        return settings;
    }
};

// ---------------------------------------------------------------------------
// Opening.

TEST_F(SerialPosixTest, OpenFailuresEndTheRunWithTheirCodes)
{
    struct Case {
        const char* Name;
        std::string Port;
        const char* Baud;
        int Code;
        std::string Log;
    };
    const std::string opened = "COM-Port " + slaveName + " opened...\n";
    const std::vector<Case> cases = {
        {"not a number", slaveName, "abc", 3, opened + "Can't set baudrate abc ! - Error: 22"},
        {"zero", slaveName, "0", 3, opened + "Can't set baudrate 0 ! - Error: 22"},
        {"negative", slaveName, "-9600", 3, opened + "Can't set baudrate -9600 ! - Error: 22"},
        {"empty", slaveName, "", 3, opened + "Can't set baudrate  ! - Error: 22"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        IspContext failing;
        failing.SerialPortName = c.Port.c_str();
        failing.BaudRate = c.Baud;
        log.Clear();
        EXPECT_EQ(OpenCode(&failing), c.Code);
        EXPECT_EQ(log.Text(), c.Log);
        EXPECT_EQ(failing.SerialHandle, nullptr) << "port left open";
    }
    // Nothing is held after the failed settings: the device opens again.
    EXPECT_EQ(OpenCode(&ctx), 0);
}

// A port that does not exist: the hint names the ports that do (here the
// pseudo-terminal, made known to discovery as the window's tests do).
TEST_F(SerialPosixTest, MissingPortHintNamesThePortsPresent)
{
    setenv("ROZ4400_EXTRA_PORTS", slaveName.c_str(), 1);
    IspContext missing;
    missing.SerialPortName = "/dev/roz-no-such-port";
    missing.BaudRate = "115200";
    log.Clear();
    EXPECT_EQ(OpenCode(&missing), 2);
    unsetenv("ROZ4400_EXTRA_PORTS");
    const std::string head = "Can't open COM-Port /dev/roz-no-such-port ! - Error: 2\n"
                             "There is no serial port /dev/roz-no-such-port. Ports present: ";
    const std::string tail = ". A USB adapter appears as /dev/ttyUSB0 or /dev/ttyACM0 once it is plugged in.\n";
    std::string text = log.Text();
    ASSERT_GT(text.size(), head.size() + tail.size()) << text;
    EXPECT_EQ(text.substr(0, head.size()), head) << text;
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
    std::string list = text.substr(head.size(), text.size() - head.size() - tail.size());
    EXPECT_NE((", " + list + ",").find(", " + slaveName + ","), std::string::npos) << list;
    EXPECT_EQ(list.find('\n'), std::string::npos) << list;
}

TEST_F(SerialPosixTest, SecondOpenerIsRefusedInAndOutsideTheProcess)
{
    ASSERT_EQ(OpenCode(&ctx), 0);
    IspContext second;
    second.SerialPortName = slaveName.c_str();
    second.BaudRate = "115200";
    log.Clear();
    EXPECT_EQ(OpenCode(&second), 2);
    EXPECT_EQ(log.Text(), "Can't open COM-Port " + slaveName + " ! - Error: " +
                              std::to_string(EWOULDBLOCK) + "\n" + slaveName +
                              " is in use by another program (a terminal program, ModemManager or "
                              "another update): close it and try again.\n");
    EXPECT_EQ(second.SerialHandle, nullptr);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Verbosity = 0;
        IspContext other;
        other.SerialPortName = slaveName.c_str();
        other.BaudRate = "115200";
        _exit(OpenCode(&other));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);

    // The holder is unaffected, and once it closes the port is free.
    SerialSendString(&ctx, "still mine");
    EXPECT_EQ(ReadMaster(10, 500), "still mine");
    SerialClose(&ctx);
    EXPECT_EQ(OpenCode(&second), 0);
    SerialClose(&second);
}

// errno of a plain open() of the device by an unprivileged process, or 0.
int UnprivilegedOpenError(const std::string& device)
{
    pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(255);
        int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        _exit(fd >= 0 ? 0 : errno);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SerialPosixTest, TerminalIsExclusiveWhileHeldAndFreeAfterClose)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to act as another, unprivileged user";
    ASSERT_EQ(chmod(slaveName.c_str(), 0666), 0);
    ASSERT_EQ(UnprivilegedOpenError(slaveName), 0);
    ASSERT_EQ(OpenCode(&ctx), 0);
    EXPECT_EQ(UnprivilegedOpenError(slaveName), EBUSY);
    SerialClose(&ctx);
    EXPECT_EQ(UnprivilegedOpenError(slaveName), 0) << "exclusive mark left behind";
}

// A port the user may not open names the group that owns it; one that the
// kernel's exclusive mark holds says it is in use. The "Can't open COM-Port" line and code 2
// come first either way.
TEST_F(SerialPosixTest, AccessDeniedAndBusyPortsSayWhatToDo)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to act as another, unprivileged user";
    struct stat info;
    ASSERT_EQ(stat(slaveName.c_str(), &info), 0);
    const group* owner = getgrgid(info.st_gid);
    ASSERT_NE(owner, nullptr);
    const std::string groupName = owner->gr_name;

    // The log of an open by user nobody, with the code as the last line.
    auto openAsNobody = [this]() {
        int out[2];
        EXPECT_EQ(pipe(out), 0);
        pid_t child = fork();
        if (child == 0) {
            close(out[0]);
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(255);
            log.Clear();
            IspContext other;
            other.SerialPortName = slaveName.c_str();
            other.BaudRate = "115200";
            int code = OpenCode(&other);
            std::string text = log.Text() + std::to_string(code) + "\n";
            ssize_t written = write(out[1], text.data(), text.size());
            _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
        }
        close(out[1]);
        std::string text;
        char buffer[512];
        ssize_t n;
        while ((n = read(out[0], buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<std::size_t>(n));
        close(out[0]);
        int status = 0;
        waitpid(child, &status, 0);
        return text;
    };

    ASSERT_EQ(chmod(slaveName.c_str(), 0620), 0);
    EXPECT_EQ(openAsNobody(), "Can't open COM-Port " + slaveName + " ! - Error: " + std::to_string(EACCES) +
                                  "\nNo permission to open " + slaveName + ": add your user to the group '" +
                                  groupName + "' that owns it (sudo usermod -aG " + groupName +
                                  " $USER), then log out and in again.\n2\n");

    ASSERT_EQ(chmod(slaveName.c_str(), 0666), 0);
    ASSERT_EQ(OpenCode(&ctx), 0);
    EXPECT_EQ(openAsNobody(), "Can't open COM-Port " + slaveName + " ! - Error: " + std::to_string(EBUSY) +
                                  "\n" + slaveName +
                                  " is in use by another program (a terminal program, ModemManager or "
                                  "another update): close it and try again.\n2\n");
}

TEST_F(SerialPosixTest, CloseIsHarmlessWithoutAnOpenPort)
{
    IspContext none;
    SerialClose(&none);
    EXPECT_EQ(none.SerialHandle, nullptr);
    ASSERT_EQ(OpenCode(&ctx), 0);
    SerialClose(&ctx);
    SerialClose(&ctx);
    EXPECT_EQ(ctx.SerialHandle, nullptr);
    SerialCloseFromSignal();  // nothing open: nothing to do
}

// ---------------------------------------------------------------------------
// Line settings.

#if defined(__linux__) && (defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || \
                           defined(__arm__) || defined(__riscv))
struct KernelTermios2 {
    tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    speed_t c_ispeed, c_ospeed;
};
#define ROZ_HAVE_TERMIOS2 1
#endif

TEST_F(SerialPosixTest, OpenSetsRaw8N1WithXonXoffAndTheRate)
{
    struct Case {
        const char* Baud;
        unsigned Rate;
    };
    const Case cases[] = {{"9600", 9600}, {"115200", 115200}, {"921600", 921600},
                          {"250000", 250000}, {"14746", 14746}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Baud);
        ctx.BaudRate = c.Baud;
        ASSERT_EQ(OpenCode(&ctx), 0);
        termios settings = LineSettings();
        EXPECT_EQ(settings.c_iflag & (IXON | IXOFF), static_cast<tcflag_t>(IXON | IXOFF));
        EXPECT_EQ(settings.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | IXANY | BRKINT | PARMRK), 0u);
        EXPECT_EQ(settings.c_oflag & OPOST, 0u);
        EXPECT_EQ(settings.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(settings.c_cflag & (PARENB | CSTOPB | HUPCL | CRTSCTS), 0u);
        EXPECT_EQ(settings.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
#ifdef ROZ_HAVE_TERMIOS2
        KernelTermios2 kernel{};
        ASSERT_EQ(ioctl(master, _IOR('T', 0x2A, KernelTermios2), &kernel), 0);
        EXPECT_EQ(kernel.c_ospeed, c.Rate);
        EXPECT_EQ(kernel.c_ispeed, c.Rate);
#endif
        SerialClose(&ctx);
    }
}

TEST_F(SerialPosixTest, EveryByteValuePassesUnchangedBothWays)
{
    ASSERT_EQ(OpenCode(&ctx), 0);
    std::string all;
    for (int b = 0; b < 256; ++b)
        if (b != 0x11 && b != 0x13)  // flow-control characters while XON/XOFF is on
            all += static_cast<char>(b);
    SerialSend(&ctx, all.data(), all.size());
    EXPECT_EQ(ReadMaster(all.size(), 1000), all);

    WriteMaster(all);
    std::vector<char> back(all.size());
    EXPECT_EQ(ReceiveExact(&ctx, back.data(), back.size(), 1000), 0);
    EXPECT_EQ(std::string(back.begin(), back.end()), all);
}

TEST_F(SerialPosixTest, XonXoffSwitchesInBothDirections)
{
    ASSERT_EQ(OpenCode(&ctx), 0);
    const std::string withFlow = "A\x13" "B\x11" "C";
    for (int on : {0, 1, 0}) {
        SCOPED_TRACE(on);
        SerialSetXonXoff(&ctx, on);
        EXPECT_EQ(LineSettings().c_iflag & (IXON | IXOFF), on ? static_cast<tcflag_t>(IXON | IXOFF) : 0u);
        WriteMaster(withFlow);
        std::string expected = on ? "ABC" : withFlow;
        std::vector<char> got(expected.size());
        EXPECT_EQ(ReceiveExact(&ctx, got.data(), got.size(), 500), 0);
        EXPECT_EQ(std::string(got.begin(), got.end()), expected);
    }

    IspContext none;
    log.Clear();
    try {
        SerialSetXonXoff(&none, 1);
        ADD_FAILURE() << "no failure without a port";
    } catch (const IspFailure& failure) {
        EXPECT_EQ(failure.Code, 3);
    }
    EXPECT_EQ(log.Text(), "Can't set XonXoff ! - Error: " + std::to_string(EBADF));
}

// An XOFF from the far side holds the port's output. A send then waits at
// most WriteStallMilliseconds and ends the run with the send failure code,
// or at once with the abort code when the user asks to stop; an XON, or a
// restart before the next synchronisation attempt, lets output flow again.
TEST_F(SerialPosixTest, OutputHeldByXoffNeverBlocksASendForEver)
{
    ASSERT_EQ(OpenCode(&ctx), 0);
    auto sendCode = [this](const char* text) {
        try {
            SerialSendString(&ctx, text);
        } catch (const IspFailure& failure) {
            return failure.Code;
        }
        return 0;
    };
    EXPECT_FALSE(PortOutputHeld(&ctx));

    WriteMaster("\x13");
    Pause(20);
    EXPECT_TRUE(PortOutputHeld(&ctx));
    log.Clear();
    auto start = Clock::now();
    EXPECT_EQ(sendCode("?"), SendStalledCode);
    double wall = Seconds(Clock::now() - start);
    EXPECT_GE(wall, WriteStallMilliseconds / 1000.0 - 0.05);
    EXPECT_LT(wall, WriteStallMilliseconds / 1000.0 + 5.0);
    EXPECT_EQ(log.Text(),
              "Can't send: the port took no byte for 2000 ms, its output is held by an XOFF (0x13) "
              "from the device.\n"
              "The device sends flow-control bytes, as its application may: power it on again while "
              "holding its knob, so that its boot loader runs.\n");

    // Escape or Ctrl-C while a send waits: the abort code at once.
    AbortPending = true;
    start = Clock::now();
    EXPECT_EQ(sendCode("?"), SyncAbortedCode);
    EXPECT_LT(Seconds(Clock::now() - start), 1.0);
    EXPECT_FALSE(AbortPending.load()) << "the request was not taken";

    // The restart before a synchronisation attempt reports and releases it.
    EXPECT_TRUE(SerialRestartOutput(&ctx));
    EXPECT_FALSE(PortOutputHeld(&ctx));
    EXPECT_FALSE(SerialRestartOutput(&ctx));
    EXPECT_EQ(sendCode("after restart"), 0);
    EXPECT_EQ(ReadMaster(13, 1000), "after restart");

    // The device's own XON releases it as well; nothing is lost.
    WriteMaster("\x13");
    Pause(20);
    std::thread peer([this] {
        Pause(300);
        WriteMaster("\x11");
    });
    EXPECT_EQ(sendCode("after XON"), 0);
    peer.join();
    EXPECT_EQ(ReadMaster(9, 1000), "after XON");
}

TEST_F(SerialPosixTest, PurgeDropsWhatWasReceived)
{
    ASSERT_EQ(OpenCode(&ctx), 0);
    WriteMaster("stale");
    Pause(20);
    PurgeSerial(&ctx);
    WriteMaster("fresh");
    char got[5];
    EXPECT_EQ(ReceiveExact(&ctx, got, 5, 500), 0);
    EXPECT_EQ(std::string(got, 5), "fresh");
}

TEST_F(SerialPosixTest, ControlLinesOnAPseudoTerminalAreIgnoredQuietly)
{
    ASSERT_EQ(OpenCode(&ctx), 0);
    PortSetLines(&ctx, 1, 1);
    PortSetLines(&ctx, 0, 0);
    log.Clear();
    SetControlLines(&ctx, 1, 0);
    EXPECT_EQ(log.Text(), "DTR (1), RTS (0)\n");
    IspContext none;
    PortSetLines(&none, 1, 1);  // no port: nothing happens
}

// ---------------------------------------------------------------------------
// Reads.

TEST_F(SerialPosixTest, ReadDeliversEverythingArrivedInOneCall)
{
    ASSERT_EQ(OpenCode(&ctx), 0);
    const std::string line(61, 'w');
    WriteMaster(line + "\r\n");
    Pause(20);
    char buffer[128];
    EXPECT_EQ(PortRead(&ctx, buffer, sizeof buffer, 1), 63u);
    EXPECT_EQ(PortRead(&ctx, buffer, sizeof buffer, 1), 0u);
    EXPECT_EQ(PortRead(&ctx, buffer, 0, 1), 0u);
    IspContext none;
    EXPECT_EQ(PortRead(&none, buffer, sizeof buffer, 1), 0u);
}

// The far side goes away in the middle of a receive (a USB adapter pulled
// out, the simulator killed): what it sent before is delivered, the port is
// marked lost with one notice, and from then on no wait outlasts the loss:
// receives return what they have at once, sends write nothing, and purging
// and closing return at once.
TEST_F(SerialPosixTest, VanishedFarSideEndsEveryWaitAtOnce)
{
    ASSERT_EQ(OpenCode(&ctx), 0);
    std::thread peer([this] {
        Pause(20);
        WriteMaster("A");
        Pause(50);
        close(master);
    });
    char buffer[128];
    std::size_t length = 0;
    auto wallStart = Clock::now();
    ReceiveAnswer(&ctx, buffer, 127, &length, 1, 5000);
    double wall = Seconds(Clock::now() - wallStart);
    peer.join();
    master = -1;
    EXPECT_EQ(std::string(buffer, length), "A");
    EXPECT_LT(wall, 1.0) << "the receive waited for its deadline on a port that went away";
    EXPECT_TRUE(SerialPortLost(&ctx));

    // Everything else ends at once on the lost port, without spinning
    // through the deadlines it was given.
    wallStart = Clock::now();
    double cpuStart = ThreadCpuSeconds();
    EXPECT_EQ(ReceiveExact(&ctx, buffer, 4, 5000), 1);
    ReceiveAnswer(&ctx, buffer, 127, &length, 2, 5000);
    EXPECT_EQ(length, 0u);
    SerialSendString(&ctx, "nobody listens\r\n");
    ctx.HalfDuplex = true;
    SerialSendString(&ctx, "J\r\n");
    std::size_t got = 0;
    SerialRead(&ctx, buffer, sizeof buffer, &got);
    EXPECT_EQ(got, 0u);
    PurgeSerial(&ctx);
    SerialClose(&ctx);
    double cpu = ThreadCpuSeconds() - cpuStart;
    wall = Seconds(Clock::now() - wallStart);
    EXPECT_LT(wall, 0.1) << "a wait outlasted the loss of the port";
    EXPECT_LT(cpu, 0.1);

    std::string text = log.Text();
    const std::string notice = "The serial port " + slaveName + " went away (hang-up).\n";
    EXPECT_NE(text.find(notice), std::string::npos) << text;
    EXPECT_EQ(text.find(notice), text.rfind(notice)) << "the notice is printed once\n" << text;
}

// A send is the first to meet the lost port: the failed write marks it.
TEST_F(SerialPosixTest, SendToAVanishedFarSideMarksThePortLost)
{
    ASSERT_EQ(OpenCode(&ctx), 0);
    close(master);
    master = -1;
    SerialSendString(&ctx, "J\r\n");
    EXPECT_TRUE(SerialPortLost(&ctx));
    EXPECT_NE(log.Text().find("The serial port " + slaveName + " went away (" + std::strerror(EIO) + ").\n"),
              std::string::npos)
        << log.Text();
}

// ---------------------------------------------------------------------------
// The second Ctrl-C.

void CloseFromSignal(int) { SerialCloseFromSignal(); }

TEST_F(SerialPosixTest, SignalHandlerClosesThePortOnceAndCloseLaterReleasesOnlyTheRecord)
{
    ASSERT_EQ(OpenCode(&ctx), 0);
    struct sigaction action {}, previous{};
    action.sa_handler = CloseFromSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    raise(SIGUSR1);
    sigaction(SIGUSR1, &previous, nullptr);

    // The far side sees the line hang up: the port's descriptor is closed.
    pollfd wait = {master, POLLIN, 0};
    ASSERT_EQ(poll(&wait, 1, 1000), 1);
    EXPECT_TRUE(wait.revents & POLLHUP);

    // A descriptor that now reuses the number must survive SerialClose.
    int reuse = open("/dev/null", O_RDONLY);
    ASSERT_GE(reuse, 0);
    SerialClose(&ctx);
    EXPECT_EQ(ctx.SerialHandle, nullptr);
    EXPECT_NE(fcntl(reuse, F_GETFD), -1);
    close(reuse);

    // And the device is free again.
    EXPECT_EQ(OpenCode(&ctx), 0);
}

}  // namespace
