// Shared pieces of the Wine test drivers (see wine_support.h).
#include "wine_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <thread>

// Starts Windows programs under Wine, gives them simulated serial ports, and collects what they
// print, flash and open. A SimulatedPort provides the link for a COM number; ListedComPorts then
// writes such links to Wine's registry and restarts the session, so the links must exist before
// Register is called. RunWine and RunWineOnTerminal gather output up to a time limit, one through
// a pipe and one through a pseudo-terminal. Firmware files, logs and registry imports share one
// scratch folder, removed when the test run ends.
extern char** environ;

// The folder is made on the first call and kept for the whole process. If mkdtemp fails, /tmp
// itself is used, which the cleanup at the end must therefore not delete.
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

// Looks with lstat, so a symbolic link counts as soon as it exists, whether or not its target
// does.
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

// Runs a Windows program under Wine and collects its output (at most 180 s).
RunResult RunWine(const std::vector<std::string>& args)
{
    RunResult result;
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return result;
    std::vector<std::string> full = {Env("ROZ_WINE")};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv = ArgvOf(full);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output and error share one pipe, so the text keeps the order in which it was
    // written.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write end before reading, or the read would never see the end of
    // the output.
    close(pipeFds[1]);
    if (spawned != 0) {
        close(pipeFds[0]);
        return result;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    char buffer[4096];
    for (;;) {
        // The 100 ms limit lets the loop reach the deadline check even when the program prints
        // nothing.
        pollfd p{pipeFds[0], POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
            // The end comes when the last holder of the write end closes it, which can be a
            // process that outlives the program started here.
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
    // Closed before the wait, so a process still writing gets an error instead of blocking on a
    // full pipe.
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

RunResult RunWineOnTerminal(const std::vector<std::string>& args)
{
    RunResult result;
    std::vector<std::string> full = {Env("ROZ_WINE")};
    full.insert(full.end(), args.begin(), args.end());
    // The vector is built before the fork, leaving the child nothing to do but the exec.
    std::vector<char*> argv = ArgvOf(full);
    int master = -1;
    // The child gets the new terminal as its standard input, output and error, so the program sees
    // a console and not a pipe.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0)
        return result;
    if (pid == 0) {
        execv(argv[0], argv.data());
        // _exit skips the exit handlers and buffered output copied from the test process; 127 is
        // the shell's status for a command that could not be run.
        _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    std::string raw;
    char buffer[4096];
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            ssize_t n = read(master, buffer, sizeof buffer);
            if (n <= 0)
                break;  // EIO once the last holder of the terminal is gone
            raw.append(buffer, static_cast<std::size_t>(n));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            raw += "\n[killed after 180 s]\n";
            break;
        }
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    result.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Control sequences: ESC [ parameters final-byte, and ESC ] ... BEL.
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // Filtering waits until all output is there, so a sequence split between two reads is
        // still seen whole. For ESC [ 3 1 m O K, i moves to the 3, stops on the final byte m, and
        // the loop's own step goes on to O.
        if (raw[i] == '\x1B' && i + 1 < raw.size() && raw[i + 1] == '[') {
            i += 2;
            while (i < raw.size() && !(raw[i] >= 0x40 && raw[i] <= 0x7E))
                ++i;
        } else if (raw[i] == '\x1B' && i + 1 < raw.size() && raw[i + 1] == ']') {
            // Skips up to and including the BEL; a sequence without one swallows the rest of the
            // text.
            while (i < raw.size() && raw[i] != '\a')
                ++i;
        } else if (raw[i] != '\r') {
            result.Output += raw[i];
        }
    }
    return result;
}

// A file that cannot be read gives an empty vector, the same as an empty file.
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
    // Formats one record and adds up its bytes on the way. With at most 16 data bytes a line takes
    // 45 characters and the terminating zero, which fits the buffer.
    auto record = [&](unsigned count, unsigned address, unsigned type, const uint8_t* data) {
        unsigned sum = count + (address >> 8) + (address & 0xFF) + type;
        int at = std::snprintf(line, sizeof line, ":%02X%04X%02X", count, address, type);
        for (unsigned i = 0; i < count; ++i) {
            at += std::snprintf(line + at, sizeof line - at, "%02X", data[i]);
            sum += data[i];
        }
        // The checksum brings the sum of all bytes to 0 modulo 256. The end record adds up to 1,
        // so it gets 0xFF and reads :00000001FF; the outer mask turns 0x100 into 00 when the sum
        // is already 0.
        std::snprintf(line + at, sizeof line - at, "%02X\r\n", (0x100 - (sum & 0xFF)) & 0xFF);
        text += line;
    };
    // No 16-bit upper half can equal this value, so the first data record always follows an
    // extended address record, even at base 0.
    uint32_t upper = 0xFFFFFFFFu;
    for (std::size_t offset = 0; offset < image.size(); offset += 16) {
        uint32_t address = base + static_cast<uint32_t>(offset);
        // The upper half is checked only where a record starts, so `base` should be a multiple of
        // 16; then no record crosses a 64 KB boundary.
        if ((address >> 16) != upper) {
            upper = address >> 16;
            uint8_t high[2] = {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)};
            record(2, 0, 4, high);
        }
        // The last record may be shorter: 40 bytes give records of 16, 16 and 8.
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
    // The standard fixes this generator's sequence, so a seed and length give the same image
    // everywhere.
    std::mt19937 random(seed);
    std::vector<uint8_t> image(length);
    for (uint8_t& byte : image)
        byte = static_cast<uint8_t>(random());
    return image;
}

std::string WriteFirmware(const std::string& name, const std::vector<uint8_t>& image, uint32_t base,
                          uint32_t start)
{
    std::string path = ScratchDir() + "/" + name;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned.
    std::ofstream(path, std::ios::binary) << IntelHex(image, base, start);
    return path;
}

// The window's fixed argument vector, for a firmware file and a COM number.
std::size_t FlashDifferences(const std::vector<uint8_t>& flash, const std::vector<uint8_t>& image,
                             unsigned checksumWord)
{
    // A flash too short to compare gives a count that is never 0, even for an empty image.
    if (flash.size() < image.size() || flash.size() < 32)
        return image.size() + 1;
    uint32_t sum = 0;
    for (unsigned word = 0; word < 8; ++word) {
        uint32_t value = 0;
        std::memcpy(&value, flash.data() + 4 * word, 4);
        sum += value;
    }
    // A vector table whose eight words do not add up to 0 counts as one difference.
    std::size_t differing = sum == 0 ? 0 : 1;
    // The checksum word is left out of the byte comparison, since programming may replace it. For
    // word 7 that is bytes 28 to 31; the sum above covers them instead.
    std::size_t slot = 4 * checksumWord;
    for (std::size_t i = 0; i < image.size(); ++i)
        if ((i < slot || i >= slot + 4) && flash[i] != image[i])
            ++differing;
    // Flash behind the image must still be erased, so every byte there other than 0xFF counts.
    for (std::size_t i = image.size(); i < flash.size(); ++i)
        if (flash[i] != 0xFF)
            ++differing;
    return differing;
}

SimulatedPort::SimulatedPort(int port, const std::string& part, const std::vector<std::string>& faults)
    : link_(DosDevice("com" + std::to_string(port))),
      flashOut_(ScratchDir() + "/flash-com" + std::to_string(port) + ".bin"),
      log_(ScratchDir() + "/lpcsim-com" + std::to_string(port) + ".log")
{
    // Leftovers go first: an old link would end the wait below at once, and an old flash file
    // could be taken for this run's result.
    unlink(link_.c_str());
    unlink(flashOut_.c_str());
    std::vector<std::string> args = {Env("ROZ_LPCSIM"), "--part", part, "--link", link_,
                                     "--flash-out", flashOut_, "--exit-after-start"};
    args.insert(args.end(), faults.begin(), faults.end());
    child_.reset(new Child(args, log_));
    // The link's appearance is the sign that the simulator is up; after about 10 s without it
    // ready_ stays false.
    ready_ = WaitForPath(link_, 10000);
}

SimulatedPort::~SimulatedPort()
{
    // The process is ended before its link is removed, because one that is killed cannot tidy up
    // after itself.
    child_.reset();
    unlink(link_.c_str());
}

// The file is read only after the simulator has ended. A wrong status, or -1 while it still runs,
// fails the test with the simulator's log, yet whatever the file holds is returned.
std::vector<uint8_t> SimulatedPort::FinalFlash(int milliseconds)
{
    int status = child_->Wait(milliseconds);
    EXPECT_EQ(status, 0) << SimLog();
    return ReadFile(flashOut_);
}

std::string SimulatedPort::SimLog() const
{
    std::vector<uint8_t> text = ReadFile(log_);
    return std::string(text.begin(), text.end());
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

namespace {

// Removes the scratch folder when the run ends.
class ScratchCleanup : public ::testing::Environment {
public:
    void TearDown() override
    {
        std::string command = "rm -rf '" + ScratchDir() + "'";
        // The comparison covers the 14 characters of the prefix, so the fallback folder /tmp is
        // never removed.
        if (ScratchDir().compare(0, 14, "/tmp/roz-wine-") == 0 && std::system(command.c_str()) != 0)
            std::fprintf(stderr, "could not remove %s\n", ScratchDir().c_str());
    }
};
// Registered during static initialisation, before the tests run; the framework owns the object and
// deletes it.
const ::testing::Environment* const Cleanup = ::testing::AddGlobalTestEnvironment(new ScratchCleanup);

}  // namespace

// ---------------------------------------------------------------------------
// COM ports as Wine lists them.

namespace {

// A wineboot of this prefix still at work (not yet ended): at a session's
// start it sets up the session's keys, the volatile environment among them.
bool WinebootRunning()
{
    // The whole NAME=value entry is compared, so a wineboot of another prefix is not counted.
    std::string prefix = "WINEPREFIX=" + Env("WINEPREFIX");
    DIR* proc = opendir("/proc");
    if (!proc)
        return false;
    bool running = false;
    while (struct dirent* entry = readdir(proc)) {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0])))
            continue;
        std::string dir = std::string("/proc/") + entry->d_name;
        std::string stat = ReadText(dir + "/stat");
        // The state letter stands two characters after the closing parenthesis of the program
        // name. The last parenthesis is searched for because a name may contain some itself. State
        // Z is a process that has ended but is not yet reaped.
        std::size_t end = stat.rfind(')');
        if (stat.find("(wineboot.exe)") == std::string::npos || end == std::string::npos ||
            stat.compare(end + 2, 1, "Z") == 0)
            continue;
        // Entries in environ end with a zero byte. Putting one in front lets the first entry match
        // too, and the closing one keeps /home/a from matching /home/a2.
        std::string environment = std::string(1, '\0') + ReadText(dir + "/environ");
        if (environment.find(std::string(1, '\0') + prefix + std::string(1, '\0')) != std::string::npos)
            running = true;
    }
    closedir(proc);
    return running;
}

const char WinePortsKey[] = "HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports";

// Replaces HKLM\Software\Wine\Ports by the given values (one .reg import,
// one Wine start) and ends the session: the mount manager reads the key only
// when a session starts. `startNext`: the next session is started at once.
void WriteWinePorts(const std::vector<std::pair<std::string, std::string>>& ports, bool startNext)
{
    // The section with the minus sign deletes the key and the next one makes it anew, so values
    // from an earlier call do not survive. An empty list leaves an empty key.
    std::string text = "Windows Registry Editor Version 5.00\r\n\r\n[-" + std::string(WinePortsKey) +
                       "]\r\n\r\n[" + WinePortsKey + "]\r\n";
    for (const auto& port : ports)
        text += "\"" + port.first + "\"=\"" + port.second + "\"\r\n";
    std::string file = ScratchDir() + "/wine-ports.reg";
    std::ofstream(file, std::ios::binary) << text;
    RunResult import = RunWine({"reg", "import", WindowsPath(file)});
    EXPECT_EQ(import.Status, 0) << import.Output;
    // The second command returns once the server is gone, so the next Wine program really starts a
    // new session.
    Shell("wineserver -k 2>/dev/null; wineserver -w 2>/dev/null");
    // The next session set up before the test goes on: it rebuilds the
    // per-session keys (the volatile environment) at its start, which must
    // not overwrite what a test then writes there.
    if (startNext) {
        // A server that stays between the test's Wine programs: one that
        // ended with its last program would take the session's keys with it.
        // The session's own programs (started with the first) outlive it
        // and keep what they were given: not a pipe of the test's.
        Shell("wineserver -p >/dev/null 2>&1; \"$ROZ_WINE\" reg query 'HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM' "
              ">/dev/null 2>&1 </dev/null");
        // Waits up to about 30 s for the session's setup, then goes on either way.
        for (int waited = 0; waited < 30000 && WinebootRunning(); waited += 100)
            SleepMs(100);
    }
}

}  // namespace

// Returns the link's own text, not a resolved path, and "" when there is no link. readlink adds no
// terminating zero, so the length it returns sets the end.
std::string ComDevice(int port)
{
    char target[512] = {};
    ssize_t length = readlink(DosDevice("com" + std::to_string(port)).c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

// Pass all ports in one call: the registry key is replaced as a whole, so a second call would drop
// the first call's entries.
void ListedComPorts::Register(const std::vector<int>& ports)
{
    std::vector<std::pair<std::string, std::string>> values;
    for (int port : ports) {
        std::string device = ComDevice(port);
        EXPECT_FALSE(device.empty()) << "COM" << port << " has no link";
        ports_.push_back({port, device});
        values.push_back({"COM" + std::to_string(port), device});
    }
    WriteWinePorts(values, true);
}

// The key is emptied and the session ended before the links go, or a running session could still
// offer the ports. A link that now points to another device is left alone.
ListedComPorts::~ListedComPorts()
{
    WriteWinePorts({}, false);
    // Each session started meanwhile made the links anew.
    for (const auto& port : ports_)
        if (ComDevice(port.first) == port.second)
            unlink(DosDevice("com" + std::to_string(port.first)).c_str());
}

// True for /dev/ttyS0, for instance; false for a pseudo-terminal such as /dev/pts/5 and for a port
// without a link.
bool WinesOwnPort(int port)
{
    std::string device = ComDevice(port);
    for (const char* prefix : {"/dev/ttyS", "/dev/ttyUSB", "/dev/ttyACM"})
        if (device.compare(0, std::strlen(prefix), prefix) == 0)
            return true;
    return false;
}

std::vector<std::string> ListedComPortNames()
{
    RunResult query = RunWine({"reg", "query", "HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM"});
    std::set<int> numbers;
    std::istringstream lines(query.Output);
    for (std::string line; std::getline(lines, line);) {
        std::size_t at = line.find("REG_SZ");
        // The search starts at the value's type because the key's own heading ends in SERIALCOMM,
        // which contains COM as well. A line without REG_SZ is searched from its end and finds
        // nothing.
        std::size_t com = line.find("COM", at == std::string::npos ? line.size() : at);
        if (com != std::string::npos)
            numbers.insert(std::atoi(line.c_str() + com + 3));
    }
    std::vector<std::string> labels;
    // The set holds numbers, not names, so COM3 comes before COM10 and duplicates vanish.
    for (int n : numbers)
        labels.push_back("COM" + std::to_string(n));
    return labels;
}

// Opens are recorded from here on, so build the watch before starting the program to observe.
// Non-blocking mode lets Opened return when the queue is empty, and the close-on-exec flag keeps
// the descriptor out of programs started later.
OpenWatch::OpenWatch(const std::vector<std::string>& paths) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
{
    EXPECT_GE(fd_, 0);
    for (const std::string& path : paths) {
        int watch = inotify_add_watch(fd_, path.c_str(), IN_OPEN);
        EXPECT_GE(watch, 0) << path;
        // Two paths to the same file get the same watch number; both are kept, and Opened reports
        // both.
        watches_.push_back({watch, path});
    }
}

OpenWatch::~OpenWatch()
{
    if (fd_ >= 0)
        close(fd_);
}

// Reading empties the queue, so another call reports only opens that came after this one. Each
// path appears once, in sorted order.
std::vector<std::string> OpenWatch::Opened()
{
    std::set<std::string> opened;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        ssize_t length = read(fd_, buffer, sizeof buffer);
        if (length <= 0)
            break;
        for (ssize_t at = 0; at < length;) {
            const inotify_event* event = reinterpret_cast<const inotify_event*>(buffer + at);
            for (const auto& watch : watches_)
                if (watch.first == event->wd && (event->mask & IN_OPEN))
                    opened.insert(watch.second);
            // Events vary in size: the fixed header is followed by `len` bytes of name, so the
            // step must include both.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return std::vector<std::string>(opened.begin(), opened.end());
}
