// zozededa.exe -term under Wine: typed bytes on a pipe reaching the device
// and ESC ending the terminal, and a device that goes away right after its
// banner. (Wine's console on a pseudo-terminal delivers no key events to a
// program here, so the console's raw input is not driven from a test.)
#include "wine_support.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const char Banner[] = "ROZ-4400 application 2.0 ready";

// A Windows program under Wine, its standard input a pipe typed into and
// its output collected.
class WineTyped {
public:
    explicit WineTyped(const std::vector<std::string>& args)
    {
        std::vector<std::string> full = {Env("ROZ_WINE")};
        full.insert(full.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : full)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            for (int fd : {in[0], in[1], out[0], out[1]})
                close(fd);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        master_ = out[0];
    }
    ~WineTyped()
    {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0)
            close(master_);
        if (input_ >= 0)
            close(input_);
    }
    bool Started() const { return pid_ > 0 && master_ >= 0; }
    void Type(const std::string& keys) { ASSERT_EQ(write(input_, keys.data(), keys.size()), (ssize_t)keys.size()); }
    bool WaitFor(const std::string& text, int ms)
    {
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (output.find(text) == std::string::npos && Clock::now() < end)
            ReadSome(50);
        return output.find(text) != std::string::npos;
    }
    // The exit status within `ms`, -1 while it runs.
    int Wait(int ms)
    {
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            ReadSome(20);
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
    std::string output;  // raw, control sequences included

private:
    bool ReadSome(int ms)
    {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return false;
        char buffer[1024];
        ssize_t n = read(master_, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        output.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    pid_t pid_ = -1;
    int input_ = -1;
    int master_ = -1;  // the output's end
    bool exited_ = false;
};

std::vector<std::string> TermVector(const std::string& firmware, int port)
{
    return {Env("ROZ_WIN_BUILD") + "/console/zozededa.exe", "-term", "-wipe", WindowsPath(firmware),
            "COM" + std::to_string(port), "115200", "12000"};
}

// The line naming the keys, the banner, typed text (0x11 and 0x13 in it)
// reaching the device and its echo coming back, ESC ending the program with
// status 0.
TEST(WineTerminal, TypedTextReachesTheDeviceAndEscEndsWithZero)
{
    std::string firmware = WriteFirmware("term.hex", RandomImage(3000, 81), 0);
    std::string link = DosDevice("com15");
    unlink(link.c_str());
    Child sim({Env("ROZ_LPCSIM"), "--part", "LPC1768", "--link", link, "--new-code", Banner},
              ScratchDir() + "/lpcsim-term.log");
    ASSERT_TRUE(WaitForPath(link, 10000));
    WineTyped console(TermVector(firmware, 15));
    ASSERT_TRUE(console.Started());
    ASSERT_TRUE(console.WaitFor(Banner, 120000)) << console.output;
    EXPECT_TRUE(console.WaitFor("or Ctrl-C to end it.", 100)) << console.output;
    console.Type("hello\x11\x13\r");
    EXPECT_TRUE(console.WaitFor("hello\x11\x13\r", 10000)) << console.output;
    console.Type("\x1B");
    EXPECT_EQ(console.Wait(30000), 0) << console.output;
    unlink(link.c_str());
}

// The device goes away right after its banner (the simulator ends 200 ms
// after the go command): the banner shows, the run ends with status 100 and
// failure 4112, the loss named; standard input is not a console here.
TEST(WineTerminal, DeviceGoneAfterTheBannerEndsItNonZero)
{
    std::string firmware = WriteFirmware("term-lost.hex", RandomImage(3000, 82), 0);
    SimulatedPort sim(16, "LPC1768", {"--new-code", Banner});
    ASSERT_TRUE(sim.Ready()) << sim.SimLog();
    RunResult run = RunWine(TermVector(firmware, 16));
    EXPECT_EQ(run.Status, 100) << run.Output;
    EXPECT_TRUE(Contains(run.Output, Banner)) << run.Output;
    EXPECT_TRUE(Contains(run.Output, "The serial port COM16 went away (")) << run.Output;
    EXPECT_TRUE(Contains(run.Output, "Error number 4112 occured!\nReason: the serial port went away during the "
                                     "terminal"))
        << run.Output;
}

// The device's bytes reach standard output as they are. Through a pipe: an
// LF stays an LF (no CR added), bytes above 0x7F and a lone UTF-8 lead byte
// pass unchanged. On a console each byte shows as a character of the
// console's code page: none is lost to U+FFFD and none is held back.
TEST(WineTerminal, DeviceBytesPassUnchangedThroughAPipeAndEveryOneShowsOnAConsole)
{
    const std::string banner = "first line\nsecond\x82\xE9\xFF" "end\xC3";
    std::string firmware = WriteFirmware("term-bytes.hex", RandomImage(3000, 83), 0);
    {
        SimulatedPort sim(17, "LPC1768", {"--new-code", banner});
        ASSERT_TRUE(sim.Ready()) << sim.SimLog();
        WineTyped piped(TermVector(firmware, 17));
        ASSERT_TRUE(piped.Started());
        EXPECT_EQ(piped.Wait(120000), 100) << piped.output;
        EXPECT_TRUE(piped.output.find(banner + "\r\n") != std::string::npos) << piped.output;
    }
    SimulatedPort sim(17, "LPC1768", {"--new-code", banner});
    ASSERT_TRUE(sim.Ready()) << sim.SimLog();
    RunResult shown = RunWineOnTerminal(TermVector(firmware, 17));
    EXPECT_EQ(shown.Status, 100) << shown.Output;
    std::size_t at = shown.Output.find("second");
    ASSERT_NE(at, std::string::npos) << shown.Output;
    std::string after = shown.Output.substr(at);
    EXPECT_EQ(after.find("\xEF\xBF\xBD"), std::string::npos) << "a byte shown as U+FFFD: " << after;
    // The last byte, a UTF-8 lead byte, shows at once: a character after
    // "end" before the line ends.
    std::size_t end = after.find("end");
    ASSERT_NE(end, std::string::npos) << after;
    EXPECT_TRUE(end + 3 < after.size() && after[end + 3] != '\r' && after[end + 3] != '\n') << after;
}

}  // namespace
