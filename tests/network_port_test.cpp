// Network serial ports: whole updates through a real ser2net (RFC 2217 and
// raw TCP) in front of the simulated boot loader's pseudo-terminal, the
// line settings reaching the pseudo-terminal, and the failures: a host that
// does not resolve, a refused connection, a server killed mid-run.
#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "engine/hooks.h"
#include "engine/isp_context.h"
#include "engine/serial/serial.h"
#include "support/engine_run.h"
#include "support/firmware_files.h"
#include "support/log_capture.h"
#include "support/read_counter.h"
#include "support/ser2net_server.h"

namespace {

class NetworkPortTest : public EngineRunTest {};

#define START_SER2NET(name, device, kind)   \
    Ser2net name(device, Ser2net::kind);    \
    ASSERT_TRUE(name.Started()) << name.Error()

int CountPrefix(const std::vector<std::string>& lines, const std::string& prefix)
{
    int n = 0;
    for (const std::string& l : lines)
        n += l.compare(0, prefix.size(), prefix) == 0;
    return n;
}

// Whole updates through the server: the flash holds the image, the new code
// was started, and every DTR/RTS-less server quirk stayed a warning.
TEST_F(NetworkPortTest, WholeUpdatesThroughSer2net)
{
    // LPC8xx data goes raw: 0x11, 0x13 (XON/XOFF) and 0xFF (Telnet's IAC)
    // must all arrive as data, in runs and alone.
    std::vector<uint8_t> flowBytes = Firmware(3000, 9);
    for (size_t i = 32; i < flowBytes.size(); ++i) {
        static const uint8_t pattern[] = {0x11, 0x13, 0xFF, 0xFF, 0x13, 0xFF, 0x11, 0x00, 0xFF};
        flowBytes[i] = pattern[i % sizeof pattern];
    }
    struct Case {
        const char* name;
        const char* part;
        int family;
        std::vector<uint8_t> image;
        Ser2net::Kind kind;
    } cases[] = {
        {"LPC1768 over rfc2217://", "LPC1768", 4, Firmware(20000, 4, 9000, 13000), Ser2net::Rfc2217},
        {"LPC812 over rfc2217://, data full of 0x11 0x13 0xFF", "LPC812M101FDH20", 7, flowBytes, Ser2net::Rfc2217},
        {"LPC1768 over socket://", "LPC1768", 4, Firmware(9000, 5), Ser2net::RawTcp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lpcsim::Simulator sim(SimOptions(c.part));
        sim.Start();
        Ser2net server(sim.DevicePath(), c.kind);
        ASSERT_TRUE(server.Started()) << server.Error();
        std::string hex = Hex("network.hex", c.image, 0, c.family == 7 ? 0 : 0x101);
        RunResult run = RunEngineWith({"zozededa", "-wipe", hex, server.Url(), "115200", "12000"});
        for (int i = 0; i < 300 && !sim.GetStats().started; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        sim.Stop();
        ASSERT_EQ(run.code, 0) << run.log;
        std::vector<uint8_t> before(sim.Flash().size(), 0xFF);
        EXPECT_TRUE(sim.Flash() == ExpectedFlash(before, Patched(c.image, c.family), sim.Part(), true))
            << "flash differs from the image";
        EXPECT_TRUE(sim.GetStats().started);
        EXPECT_FALSE(Contains(run.log, "did not confirm the baud rate")) << run.log;
    }
}

// The baud rate asked for reaches the pseudo-terminal through the server,
// with 8N1 and no flow control there; the port answers as a local one.
TEST_F(NetworkPortTest, LineSettingsReachThePseudoTerminal)
{
    lpcsim::Simulator sim(SimOptions("LPC1768"));
    sim.Start();
    START_SER2NET(server, sim.DevicePath(), Rfc2217);
    std::string url = server.Url();
    const struct {
        const char* rate;
        speed_t code;
    } rates[] = {{"57600", B57600}, {"230400", B230400}, {"9600", B9600}};
    for (const auto& r : rates) {
        SCOPED_TRACE(r.rate);
        IspContext ctx;
        ctx.SerialPortName = url.c_str();
        ctx.BaudRate = r.rate;
        LogCapture log;
        SerialOpen(&ctx);
        int fd = open(sim.DevicePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        termios settings;
        ASSERT_EQ(tcgetattr(fd, &settings), 0);
        close(fd);
        EXPECT_EQ(cfgetospeed(&settings), r.code);
        EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(settings.c_cflag & (PARENB | CSTOPB), 0u);
        EXPECT_EQ(settings.c_iflag & (IXON | IXOFF), 0u);
        // The port answers as a local one: synchronisation through it.
        sim.Reset();
        SerialSendString(&ctx, "?");
        char answer[64];
        std::size_t length = 0;
        ReceiveAnswer(&ctx, answer, sizeof answer - 1, &length, 1, 2000);
        EXPECT_STREQ(answer, "Synchronized\r\n");
        // DTR/RTS: the server cannot set a pseudo-terminal's lines, so at
        // most one warning line, and the run goes on.
        ctx.ControlLines = true;
        SetControlLines(&ctx, 1, 0);
        SetControlLines(&ctx, 0, 1);
        PurgeSerial(&ctx);
        SerialClose(&ctx);
        EXPECT_EQ(ctx.NetworkHandle, nullptr);
        std::string text = log.Text();
        std::size_t first = text.find("does not confirm DTR/RTS");
        if (first != std::string::npos) {
            EXPECT_EQ(text.find("does not confirm DTR/RTS", first + 1), std::string::npos) << text;
        }
    }
    sim.Stop();
}

// A silent device behind the server: the network port sleeps in poll until
// the receive's deadline (about 2 s of a command's 4000 ms wait), a few
// reads instead of one per millisecond.
TEST_F(NetworkPortTest, AWaitForASilentDeviceSleepsInsteadOfPolling)
{
    lpcsim::Simulator sim(SimOptions("LPC1768"));
    sim.Start();
    START_SER2NET(server, sim.DevicePath(), Rfc2217);
    std::string url = server.Url();
    IspContext ctx;
    ctx.SerialPortName = url.c_str();
    ctx.BaudRate = "115200";
    LogCapture log;
    SerialOpen(&ctx);
    {
        ReadCounter counter(&ctx);
        char answer[64];
        std::size_t length = 0;
        ReceiveAnswer(&ctx, answer, sizeof answer - 1, &length, 1, 4000);
        EXPECT_EQ(length, 0u);
        EXPECT_GE(counter.Reads(), 1);
        EXPECT_LT(counter.Reads(), 50);
    }
    SerialClose(&ctx);
    sim.Stop();
}

// A device that sends XOFF holds the output as a local port's terminal
// would: the synchronisation hears it, and a later send ends by its
// deadline instead of hanging.
TEST_F(NetworkPortTest, ReceivedXoffHoldsTheOutputAsOnALocalPort)
{
    const struct {
        const char* name;
        void (*fault)(lpcsim::Faults&);
        const char* extra;
        int code;
        const char* line;
    } cases[] = {
        {"XOFF answering the first \"?\"", [](lpcsim::Faults& f) { f.xoffOnSync = true; }, "-try3", 0x1001,
         "Heard an XOFF (0x13) that held the port's output."},
        {"XOFF after the boot-code version", [](lpcsim::Faults& f) { f.xoffAfterCommand = "K"; }, "-wipe",
         SendStalledCode, "Can't send: the port took no byte for 2000 ms, its output is held by an XOFF"},
    };
    std::string hex = Hex("xoff.hex", Firmware(3000, 5), 0, 0x101);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lpcsim::Faults faults;
        c.fault(faults);
        lpcsim::Simulator sim(SimOptions("LPC1768", faults));
        sim.Start();
        START_SER2NET(server, sim.DevicePath(), Rfc2217);
        auto start = std::chrono::steady_clock::now();
        RunResult run = RunEngineWith({"zozededa", c.extra, hex, server.Url(), "115200", "12000"});
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        sim.Stop();
        EXPECT_EQ(run.code, c.code) << run.log;
        EXPECT_TRUE(Contains(run.log, c.line)) << run.log;
        EXPECT_LT(seconds, 15.0);
        EXPECT_FALSE(sim.GetStats().started);
    }
}

// Ports that cannot be opened end the run with code 2, a line naming the
// cause and the console's "Reason:" line; none of them waits long.
TEST_F(NetworkPortTest, OpenFailuresEndWithCodeTwo)
{
    int closedPort = FreeTcpPort();
    const struct {
        std::string port;
        const char* line;
    } cases[] = {
        {"rfc2217://no-such-host.invalid:2217", "does not resolve"},
        {"rfc2217://127.0.0.1:" + std::to_string(closedPort), "Nothing accepts connections on 127.0.0.1 port"},
        {"socket://127.0.0.1:" + std::to_string(closedPort), "Nothing accepts connections"},
        // URL schemes are case-blind: not taken for a local device.
        {"RFC2217://127.0.0.1:" + std::to_string(closedPort), "Nothing accepts connections on 127.0.0.1 port"},
        {"Socket://127.0.0.1:" + std::to_string(closedPort), "Nothing accepts connections on 127.0.0.1 port"},
        {"socket://127.0.0.1", "A network port is named rfc2217://HOST:PORT"},
        {"rfc2217://:80", "A network port is named"},
        {"socket://127.0.0.1:70000", "A network port is named"},
    };
    std::vector<uint8_t> image = Firmware(1000, 1);
    std::string hex = Hex("open.hex", image, 0, 0x101);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        auto start = std::chrono::steady_clock::now();
        RunResult run = RunEngineWith({"zozededa", "-wipe", hex, c.port, "115200", "12000"});
        auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(run.code, 2) << run.log;
        EXPECT_TRUE(Contains(run.log, "Can't open COM-Port " + c.port + " !")) << run.log;
        EXPECT_TRUE(Contains(run.log, c.line)) << run.log;
        EXPECT_LT(seconds, 6.0);
    }

    // The console program's words for it.
    pid_t child = fork();
    if (child == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        ExecConsoleProgram({"zozededa", "-wipe", hex, cases[1].port, "115200", "12000"});
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
}

// A server that dies in the middle of an update: the port is lost as an
// unplugged adapter is, and the run ends promptly with the loss's code.
TEST_F(NetworkPortTest, ServerKilledMidRunEndsTheRunPromptly)
{
    lpcsim::Options options = SimOptions("LPC1768");
    options.baud = 115200;  // paced, so that the kill lands mid-transfer
    lpcsim::Simulator sim(options);
    sim.Start();
    Ser2net server(sim.DevicePath(), Ser2net::Rfc2217);
    ASSERT_TRUE(server.Started()) << server.Error();
    std::string hex = Hex("killed.hex", Firmware(64 * 1024, 3), 0, 0x101);
    RunResult run;
    std::thread engine([&] { run = RunEngineWith({"zozededa", "-wipe", hex, server.Url(), "115200", "12000"}); });
    for (int i = 0; i < 1000 && CountPrefix(sim.Transcript(), "W ") < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(CountPrefix(sim.Transcript(), "W "), 3) << "the update did not get going";
    auto killed = std::chrono::steady_clock::now();
    server.Kill();
    engine.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
    sim.Stop();
    EXPECT_GE(run.code, 0x1000) << run.log;  // the step that was running; the loss goes with it
    EXPECT_TRUE(Contains(run.log, "The serial port " + server.Url() + " went away (the serial server closed the "
                                  "connection, or the network dropped it).\n"))
        << run.log;
    EXPECT_LT(seconds, 10.0) << run.log;
}

}  // namespace
