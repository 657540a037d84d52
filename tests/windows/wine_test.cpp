// The Windows build under Wine: the console program zozededa.exe with the
// window's fixed argument vector against the simulated boot loader on a
// pseudo-terminal mapped as a COM port, and the window's COM port discovery
// (comlist.exe) against mapped, held and unmapped port numbers.
//
// scripts/test-windows.sh prepares everything and sets:
//   ROZ_WINE        the wine program          WINEPREFIX   a booted prefix
//   ROZ_WIN_BUILD   the MinGW build directory ROZ_LPCSIM   the native lpcsim
//   ROZ_PTYHOLD     tests/windows/ptyhold built natively
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

std::string Env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string DosDevice(const std::string& name)
{
    return Env("WINEPREFIX") + "/dosdevices/" + name;
}

// Z:\ path of a Unix file, as a Windows program sees it under Wine.
std::string WindowsPath(const std::string& unixPath)
{
    std::string path = "Z:" + unixPath;
    for (char& c : path)
        if (c == '/')
            c = '\\';
    return path;
}

std::string ScratchDir()
{
    static std::string dir;
    if (dir.empty()) {
        char pattern[] = "/tmp/roz-wine-XXXXXX";
        const char* made = mkdtemp(pattern);
        dir = made ? made : "/tmp";
    }
    return dir;
}

bool WaitForPath(const std::string& path, int milliseconds)
{
    for (int waited = 0; waited < milliseconds; waited += 10) {
        struct stat info;
        if (lstat(path.c_str(), &info) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A background process, ended by its id when the test is done with it.
class Child {
public:
    explicit Child(const std::vector<std::string>& args, const std::string& outputFile = "")
    {
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        std::string out = outputFile.empty() ? "/dev/null" : outputFile;
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() { Stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Running() const { return pid_ > 0; }

    // Waits for the process to end by itself; -1 when it did not in time.
    int Wait(int milliseconds)
    {
        for (int waited = 0; pid_ > 0 && waited <= milliseconds; waited += 10) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    void Stop()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        if (Wait(3000) < 0 && pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
};

struct RunResult {
    int Status = -1;
    std::string Output;  // standard output and error, carriage returns removed
};

// Runs a Windows program under Wine and collects its output (at most 180 s).
RunResult RunWine(const std::vector<std::string>& args)
{
    RunResult result;
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return result;
    std::vector<std::string> full = {Env("ROZ_WINE")};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (const std::string& a : full)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (spawned != 0) {
        close(pipeFds[0]);
        return result;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    char buffer[4096];
    for (;;) {
        pollfd p{pipeFds[0], POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            result.Output.append(buffer, static_cast<std::size_t>(n));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            result.Output += "\n[killed after 180 s]\n";
            break;
        }
    }
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::string clean;
    for (char c : result.Output)
        if (c != '\r')
            clean += c;
    result.Output = clean;
    return result;
}

std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Intel HEX text of an image placed at `base`, 16 data bytes a record, with
// a start-address record when `start` is not 0.
std::string IntelHex(const std::vector<uint8_t>& image, uint32_t base, uint32_t start)
{
    std::string text;
    char line[64];
    auto record = [&](unsigned count, unsigned address, unsigned type, const uint8_t* data) {
        unsigned sum = count + (address >> 8) + (address & 0xFF) + type;
        int at = std::snprintf(line, sizeof line, ":%02X%04X%02X", count, address, type);
        for (unsigned i = 0; i < count; ++i) {
            at += std::snprintf(line + at, sizeof line - at, "%02X", data[i]);
            sum += data[i];
        }
        std::snprintf(line + at, sizeof line - at, "%02X\r\n", (0x100 - (sum & 0xFF)) & 0xFF);
        text += line;
    };
    uint32_t upper = 0xFFFFFFFFu;
    for (std::size_t offset = 0; offset < image.size(); offset += 16) {
        uint32_t address = base + static_cast<uint32_t>(offset);
        if ((address >> 16) != upper) {
            upper = address >> 16;
            uint8_t high[2] = {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)};
            record(2, 0, 4, high);
        }
        unsigned count = static_cast<unsigned>(std::min<std::size_t>(16, image.size() - offset));
        record(count, address & 0xFFFF, 0, image.data() + offset);
    }
    if (start != 0) {
        uint8_t words[4] = {static_cast<uint8_t>(start >> 24), static_cast<uint8_t>(start >> 16),
                            static_cast<uint8_t>(start >> 8), static_cast<uint8_t>(start)};
        record(4, 0, 5, words);
    }
    record(0, 0, 1, nullptr);
    return text;
}

std::vector<uint8_t> RandomImage(std::size_t length, uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<uint8_t> image(length);
    for (uint8_t& byte : image)
        byte = static_cast<uint8_t>(random());
    return image;
}

std::string WriteFirmware(const std::string& name, const std::vector<uint8_t>& image, uint32_t base,
                          uint32_t start = 0)
{
    std::string path = ScratchDir() + "/" + name;
    std::ofstream(path, std::ios::binary) << IntelHex(image, base, start);
    return path;
}

// The window's fixed argument vector, for a firmware file and a COM number.
std::vector<std::string> FrontEndVector(const std::string& firmware, int port)
{
    return {Env("ROZ_WIN_BUILD") + "/console/zozededa.exe", "-NXPARM", "-wipe", "-debug2", "-hex",
            WindowsPath(firmware), "\\\\.\\COM" + std::to_string(port), "115200", "14746"};
}

// The simulated boot loader serving on COMn of the Wine prefix.
class SimulatedPort {
public:
    SimulatedPort(int port, const std::string& part, const std::vector<std::string>& faults)
        : link_(DosDevice("com" + std::to_string(port))),
          flashOut_(ScratchDir() + "/flash-com" + std::to_string(port) + ".bin"),
          log_(ScratchDir() + "/lpcsim-com" + std::to_string(port) + ".log")
    {
        unlink(link_.c_str());
        unlink(flashOut_.c_str());
        std::vector<std::string> args = {Env("ROZ_LPCSIM"), "--part", part, "--link", link_,
                                         "--flash-out", flashOut_, "--exit-after-start"};
        args.insert(args.end(), faults.begin(), faults.end());
        child_.reset(new Child(args, log_));
        ready_ = WaitForPath(link_, 10000);
    }
    ~SimulatedPort()
    {
        child_.reset();
        unlink(link_.c_str());
    }

    bool Ready() const { return ready_; }
    // After a run that started the new code: the simulator ends by itself
    // and leaves its flash behind.
    std::vector<uint8_t> FinalFlash()
    {
        int status = child_->Wait(15000);
        EXPECT_EQ(status, 0) << SimLog();
        return ReadFile(flashOut_);
    }
    std::string SimLog() const
    {
        std::vector<uint8_t> text = ReadFile(log_);
        return std::string(text.begin(), text.end());
    }

private:
    std::string link_, flashOut_, log_;
    std::unique_ptr<Child> child_;
    bool ready_ = false;
};

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// ---------------------------------------------------------------------------
// Opening the port.

TEST(WineSerialOpen, FailuresEndTheRunWithTheirCodeAndTheWindowsErrorNumber)
{
    std::string firmware = WriteFirmware("open.hex", RandomImage(256, 7), 0);
    unlink(DosDevice("com9").c_str());
    RunResult missing = RunWine(FrontEndVector(firmware, 9));
    EXPECT_EQ(missing.Status, 2) << missing.Output;
    EXPECT_TRUE(Contains(missing.Output, "Can't open COM-Port \\\\.\\COM9 ! - Error: 2\n"))
        << missing.Output;
    EXPECT_TRUE(Contains(missing.Output, "There is no serial port \\\\.\\COM9: check the name;"))
        << missing.Output;
    EXPECT_TRUE(Contains(missing.Output, "\nError number 2 occured!\nReason: the serial port could not be opened.\n"))
        << missing.Output;

    // A device that is no serial line: it opens, but its line settings
    // cannot be written.
    std::string noLine = DosDevice("com5");
    unlink(noLine.c_str());
    ASSERT_EQ(symlink("/dev/null", noLine.c_str()), 0);
    RunResult settings = RunWine(FrontEndVector(firmware, 5));
    unlink(noLine.c_str());
    EXPECT_EQ(settings.Status, 3) << settings.Output;
    EXPECT_TRUE(Contains(settings.Output, "Can't set baudrate 115200 ! - Error: ")) << settings.Output;
    EXPECT_FALSE(Contains(settings.Output, "Can't set baudrate 115200 ! - Error: 0"))
        << settings.Output;
    EXPECT_TRUE(Contains(settings.Output, "\nError number 3 occured!\nReason: the serial port refused its "
                                          "settings (baud rate or XON/XOFF).\n"))
        << settings.Output;
}

// ---------------------------------------------------------------------------
// COM port discovery.

int PortNumber(const std::string& label)
{
    return label.compare(0, 3, "COM") == 0 ? std::atoi(label.c_str() + 3) : -1;
}

TEST(WinePortDiscovery, ListsMappedAndHeldPortsInNumericOrderOnly)
{
    std::string hold = Env("ROZ_PTYHOLD");
    // COM12 is also held open by another process the whole time; COM256 is
    // mapped but lies beyond the probed range.
    std::vector<std::unique_ptr<Child>> holders;
    for (int port : {10, 2, 3, 12, 255, 256}) {
        std::string link = DosDevice("com" + std::to_string(port));
        unlink(link.c_str());
        std::vector<std::string> args = {hold, link};
        if (port == 12)
            args.push_back("--hold");
        holders.emplace_back(new Child(args));
        ASSERT_TRUE(WaitForPath(link, 5000)) << link;
    }
    for (int port : {4, 9, 11, 100})
        unlink(DosDevice("com" + std::to_string(port)).c_str());

    RunResult listing = RunWine({Env("ROZ_WIN_BUILD") + "/comlist.exe"});
    holders.clear();
    ASSERT_EQ(listing.Status, 0) << listing.Output;

    std::vector<std::string> labels;
    std::istringstream lines(listing.Output);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            labels.push_back(line);

    // Wine may add ports of its own (machine serial devices); the ports this
    // test controls must appear exactly as expected, and every label must be
    // a COM number in strictly increasing order.
    std::vector<std::string> ours;
    int previous = 0;
    for (const std::string& label : labels) {
        int number = PortNumber(label);
        EXPECT_GT(number, previous) << label << " in\n" << listing.Output;
        EXPECT_LE(number, 255) << label;
        previous = number;
        for (int port : {2, 3, 4, 9, 10, 11, 12, 100, 255, 256})
            if (number == port && label == "COM" + std::to_string(port))
                ours.push_back(label);
    }
    EXPECT_EQ(ours, (std::vector<std::string>{"COM2", "COM3", "COM10", "COM12", "COM255"}))
        << listing.Output;
}

// ---------------------------------------------------------------------------
// Full updates through the Windows build.

struct FamilyCase {
    const char* Name;      // test name
    const char* Part;      // simulator part name
    uint32_t FlashBase;    // image placement
    std::size_t Length;    // image length
    uint32_t Start;        // start-address record, 0 for none
    unsigned ChecksumWord; // vector-table slot that carries the checksum
};

const FamilyCase Families[] = {
    {"LPC1768", "LPC1768", 0x00000000, 70000, 0, 7},
    {"LPC2148", "LPC2148", 0x00000000, 40000, 0, 5},
    {"LPC4357", "LPC4357", 0x1A000000, 70000, 0x1A000101, 7},
    {"LPC1857", "LPC1857", 0x1A000000, 40000, 0x1A000101, 7},
    {"LPC1343", "LPC1343", 0x00000000, 20000, 0, 7},
    {"LPC1114", "1114.../302", 0x00000000, 20000, 0, 7},
    {"LPC812", "812M101FDH16", 0x00000000, 9000, 0, 7},
};

class WineFullUpdate : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(WineFullUpdate, WritesTheImageByteForByte)
{
    const FamilyCase& family = GetParam();
    std::vector<uint8_t> image = RandomImage(family.Length, 1000 + static_cast<uint32_t>(family.Length));
    std::string firmware = WriteFirmware(std::string(family.Name) + ".hex", image, family.FlashBase,
                                         family.Start);

    SimulatedPort sim(3, family.Part, {});
    ASSERT_TRUE(sim.Ready()) << sim.SimLog();
    RunResult run = RunWine(FrontEndVector(firmware, 3));
    EXPECT_EQ(run.Status, 0) << run.Output;
    EXPECT_TRUE(Contains(run.Output, "zozededa version 1.97\n")) << run.Output;
    EXPECT_TRUE(Contains(run.Output, "Download Finished... taking ")) << run.Output;
    std::vector<uint8_t> flash = sim.FinalFlash();
    ASSERT_GE(flash.size(), image.size()) << run.Output;

    // Every byte as in the image, the checksum slot excepted, which makes
    // the first eight words sum to zero; everything after the image erased.
    uint32_t sum = 0;
    for (unsigned word = 0; word < 8; ++word) {
        uint32_t value = 0;
        std::memcpy(&value, flash.data() + 4 * word, 4);
        sum += value;
    }
    EXPECT_EQ(sum, 0u);
    std::size_t slot = 4 * family.ChecksumWord;
    std::size_t differing = 0;
    for (std::size_t i = 0; i < image.size(); ++i)
        if ((i < slot || i >= slot + 4) && flash[i] != image[i])
            ++differing;
    EXPECT_EQ(differing, 0u);
    std::size_t notErased = 0;
    for (std::size_t i = image.size(); i < flash.size(); ++i)
        if (flash[i] != 0xFF)
            ++notErased;
    EXPECT_EQ(notErased, 0u);
}

INSTANTIATE_TEST_SUITE_P(Families, WineFullUpdate, ::testing::ValuesIn(Families),
                         [](const ::testing::TestParamInfo<FamilyCase>& info) {
                             return std::string(info.param.Name);
                         });

// ---------------------------------------------------------------------------
// Failure codes through fault injection.

struct FaultCase {
    const char* Name;
    std::vector<std::string> SimOptions;
    int Code;                // the dialogue's failure code
    const char* Message;     // a line the engine prints on the way
    const char* Words;       // the line after the failure number
};

const FaultCase Faults[] = {
    {"UnlockRejected", {"--fault", "status=U:16"}, 0x1100 + 16,
     "INVALID_CODE: Unlock code is invalid.\n", "Reason: unlock (U) refused by the boot loader: INVALID_CODE.\n"},
    {"EraseBusy", {"--fault", "status=E:11"}, 0x1300 + 11,
     "BUSY: Flash programming hardware interface is busy.\n",
     "Reason: erase sectors (E) refused by the boot loader: BUSY.\n"},
    {"CopyCompareError", {"--fault", "status=C:10"}, 0x1600 + 10,
     "COMPARE_ERROR: Source and destination data not equal.\n",
     "Reason: copy RAM to flash (C) or compare (M) refused by the boot loader: COMPARE_ERROR.\n"},
    {"ChecksumRejected", {"--fault", "resend=3@0"}, 0x1007, "",
     "Reason: a block checksum was rejected three times while writing to RAM.\n"},
    {"NoStatusAfterWrite", {"--fault", "no-status=W"}, 0x14FF, "Wrong answer on Write-Command\n",
     "Reason: write to RAM (W) failed: no status in the boot loader's answer.\n"},
    // The device's output holds ours with an XOFF after the part ID: the
    // next send ends by its write time-out instead of blocking for ever.
    {"XoffHoldsTheNextSend", {"--fault", "xoff-after=J"}, 0x100C,
     "its output is held by an XOFF (0x13) from the device.\n",
     "Reason: sending stopped: the port's output was held by an XOFF from the device.\n"},
};

class WineFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(WineFaults, EndTheRunWithTheDialoguesCode)
{
    const FaultCase& fault = GetParam();
    std::string firmware = WriteFirmware("fault.hex", RandomImage(20000, 99), 0);
    SimulatedPort sim(3, "LPC1768", fault.SimOptions);
    ASSERT_TRUE(sim.Ready()) << sim.SimLog();
    RunResult run = RunWine(FrontEndVector(firmware, 3));
    EXPECT_EQ(run.Status, 100) << run.Output;
    EXPECT_TRUE(Contains(run.Output, "\nError number " + std::to_string(fault.Code) + " occured!\n" +
                                         fault.Words))
        << run.Output;
    EXPECT_TRUE(Contains(run.Output, fault.Message)) << run.Output;
}

// A device that answers the first "?" with XOFF and then stays silent:
// output is restarted before every attempt, so -try3 ends after three
// attempts (a held "?" would end it with the send failure code instead),
// with a hint. Wine's ClearCommError does not report the XOFF hold, so the
// hint there is the one for silence; Windows names the XOFF.
TEST(WineXoff, SynchronisationEndsAndSaysWhatWasHeard)
{
    SimulatedPort sim(4, "LPC1768", {"--fault", "xoff"});
    ASSERT_TRUE(sim.Ready()) << sim.SimLog();
    auto start = std::chrono::steady_clock::now();
    RunResult run = RunWine({Env("ROZ_WIN_BUILD") + "/console/zozededa.exe", "-detectonly", "-try3",
                             "\\\\.\\COM4", "115200", "14746"});
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(run.Status, 100) << run.Output;
    EXPECT_LT(seconds, 60.0) << run.Output;
    EXPECT_TRUE(Contains(run.Output, "Synchronizing (ESC to abort)... no answer on '?'\nHeard ")) << run.Output;
    EXPECT_TRUE(Contains(run.Output, "\nError number 4097 occured!\nReason: no answer from the boot loader to "
                                     "\"?\" (synchronisation).\n"))
        << run.Output;
}

INSTANTIATE_TEST_SUITE_P(Faults, WineFaults, ::testing::ValuesIn(Faults),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                             return std::string(info.param.Name);
                         });

// Removes the scratch folder when the run ends.
class ScratchCleanup : public ::testing::Environment {
public:
    void TearDown() override
    {
        std::string command = "rm -rf '" + ScratchDir() + "'";
        if (ScratchDir().compare(0, 14, "/tmp/roz-wine-") == 0 && std::system(command.c_str()) != 0)
            std::fprintf(stderr, "could not remove %s\n", ScratchDir().c_str());
    }
};
const ::testing::Environment* const Cleanup = ::testing::AddGlobalTestEnvironment(new ScratchCleanup);

}  // namespace
