// Knowing what is on the device, end to end against the simulated boot
// loader: -readflash into Intel HEX and binary, -verifyonly identical and
// differing (LPC1768, LPC2148, LPC812, LPC4357, LPC845), code read
// protection, a damaged read block, the boot ROM window (left out of
// reading and comparing, and of -Verify), the unique ID line, and where the
// read-back file lands (a link's target, a FIFO, standard output, a folder
// that is not there).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/nxp/flash_reading.h"
#include "sim/lpc_sim.h"
#include "support/engine_run.h"
#include "support/firmware_files.h"

namespace {

class ReadTest : public EngineRunTest {};

int CountPrefix(const std::vector<std::string>& lines, const std::string& prefix)
{
    int n = 0;
    for (const std::string& l : lines)
        n += l.compare(0, prefix.size(), prefix) == 0;
    return n;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Intel HEX text into address -> byte; checks every record's checksum.
std::map<uint32_t, uint8_t> ParseHex(const std::string& text)
{
    std::map<uint32_t, uint8_t> bytes;
    std::istringstream in(text);
    std::string line;
    uint32_t upper = 0;
    bool ended = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        EXPECT_EQ(line[0], ':');
        std::vector<uint8_t> record;
        for (size_t i = 1; i + 1 < line.size(); i += 2)
            record.push_back(static_cast<uint8_t>(std::stoul(line.substr(i, 2), nullptr, 16)));
        uint8_t sum = 0;
        for (uint8_t b : record)
            sum = static_cast<uint8_t>(sum + b);
        EXPECT_EQ(sum, 0) << line;
        EXPECT_FALSE(ended) << "record after the end record";
        uint32_t offset = record[1] << 8 | record[2];
        if (record[3] == 4)
            upper = static_cast<uint32_t>(record[4] << 8 | record[5]) << 16;
        else if (record[3] == 1)
            ended = true;
        else if (record[3] == 0)
            for (size_t i = 0; i < record[0]; ++i)
                bytes[upper + offset + static_cast<uint32_t>(i)] = record[4 + i];
    }
    EXPECT_TRUE(ended);
    return bytes;
}

struct ReadCase {
    const char* part;
    int family;
    uint32_t base;      // flash base (bank A)
    uint32_t window;    // boot ROM window
    uint32_t dataFrom;  // a second stretch of data past the firmware, in a later sector
};

const ReadCase Cases[] = {
    {"LPC1768", 4, 0, 512, 20 * 4096},
    {"LPC2148", 2, 0, 64, 12 * 4096},
    {"LPC812M101FDH20", 7, 0, 512, 9 * 1024},
    {"LPC4357", 1, 0x1A000000, 0, 9 * 8192},
    {"LPC845M301JBD64", 7, 0, 512, 40 * 1024},  // an LPC84x: 64 sectors of 1 KiB
};

// Flash as a device might hold it: firmware at the start, another stretch
// later on, the rest erased; on a two-bank part something in bank B too.
std::vector<uint8_t> DeviceFlash(const lpcsim::Simulator& sim, const ReadCase& c)
{
    std::vector<uint8_t> flash(sim.Part().flashBytes, 0xFF);
    std::vector<uint8_t> firmware = Patched(Firmware(3000, c.family), c.family);
    std::copy(firmware.begin(), firmware.end(), flash.begin());
    for (uint32_t i = 0; i < 700; ++i)
        flash[c.dataFrom + i] = static_cast<uint8_t>(i * 7 + 1);
    if (sim.Part().banks == 2)
        for (uint32_t i = 0; i < 300; ++i)
            flash[flash.size() / 2 + 8192 + i] = static_cast<uint8_t>(i ^ 0xA5);
    return flash;
}

uint32_t AddressOf(const lpcsim::Simulator& sim, size_t index)
{
    const lpcsim::PartInfo& part = sim.Part();
    uint32_t bankBytes = part.flashBytes / (part.banks ? part.banks : 1);
    return part.flashBase + static_cast<uint32_t>(index / bankBytes) * 0x01000000u +
           static_cast<uint32_t>(index % bankBytes);
}

TEST_F(ReadTest, ReadFlashIntoHexAndBinary)
{
    for (const ReadCase& c : Cases) {
        for (const char* suffix : {".hex", ".bin"}) {
            SCOPED_TRACE(std::string(c.part) + suffix);
            lpcsim::Simulator sim(SimOptions(c.part));
            std::vector<uint8_t> flash = DeviceFlash(sim, c);
            sim.SetFlash(flash);
            sim.Start();
            std::string file = TempPath(std::string("read") + suffix);
            std::remove(file.c_str());
            RunResult run = RunEngineWith({"zozededa", "-readflash=" + file, sim.DevicePath(), "115200", "12000"});
            sim.Stop();
            ASSERT_EQ(run.code, 0) << run.log;
            EXPECT_FALSE(Exists(file + ".part"));
            // Nothing was erased, written or started.
            std::vector<std::string> t = sim.Transcript();
            for (const char* changing : {"P ", "E ", "W ", "C ", "G "})
                EXPECT_EQ(CountPrefix(t, changing), 0) << changing;
            EXPECT_TRUE(sim.Flash() == flash);
            EXPECT_FALSE(sim.GetStats().started);
            if (c.window > 0) {
                char line[96];
                std::snprintf(line, sizeof line, "Not read: 0x%08X to 0x%08X (boot ROM window)\n", c.base,
                              c.base + c.window - 1);
                EXPECT_TRUE(Contains(run.log, line)) << run.log;
            } else {
                EXPECT_FALSE(Contains(run.log, "boot ROM")) << run.log;
            }
            EXPECT_TRUE(Contains(run.log, "(blank)\n")) << run.log;

            std::string text = ReadFile(file);
            bool hex = std::string(suffix) == ".hex";
            if (hex) {
                // Exactly the bytes read: non-blank sectors outside the window.
                std::map<uint32_t, uint8_t> bytes = ParseHex(text);
                size_t outside = 0;
                for (size_t i = 0; i < flash.size(); ++i) {
                    uint32_t address = AddressOf(sim, i);
                    auto at = bytes.find(address);
                    if (c.base == 0 && address < c.window) {
                        EXPECT_TRUE(at == bytes.end()) << "window byte in the file at " << address;
                        continue;
                    }
                    if (flash[i] != 0xFF) {
                        ASSERT_TRUE(at != bytes.end()) << "missing " << address;
                        EXPECT_EQ(at->second, flash[i]) << address;
                    }
                    if (at != bytes.end())
                        ++outside;
                }
                EXPECT_EQ(outside, bytes.size()) << "bytes outside the flash";
                // Blank sectors are not in the file: far fewer bytes than the flash.
                EXPECT_LT(bytes.size(), flash.size() / 2);
            } else {
                // Bank A's sectors from the flash base, 0xFF where not read.
                size_t sectors = 0;
                for (uint32_t size : sim.Part().sectorSizes)
                    sectors += size;
                std::vector<uint8_t> expected(flash.begin(), flash.begin() + sectors);
                std::fill(expected.begin(), expected.begin() + c.window, 0xFF);
                ASSERT_EQ(text.size(), expected.size());
                EXPECT_TRUE(std::vector<uint8_t>(text.begin(), text.end()) == expected);
            }
        }
    }
}

// The firmware as an update would leave it, compared without changing
// anything: identical, then with bytes changed (one inside the boot ROM
// window, which is not compared, and three in two sectors).
TEST_F(ReadTest, VerifyOnlyIdenticalAndDiffering)
{
    for (const ReadCase& c : Cases) {
        SCOPED_TRACE(c.part);
        std::vector<uint8_t> image = Firmware(c.family == 7 ? 5000 : 20000, c.family, 1024, 2048);
        std::string hex = Hex("verify.hex", image, c.base, c.family == 2 ? 0 : c.base + 0x101);
        lpcsim::Simulator probe(SimOptions(c.part));
        std::vector<uint8_t> before(probe.Part().flashBytes, 0x33);
        std::vector<uint8_t> programmed = ExpectedFlash(before, Patched(image, c.family), probe.Part(), false);

        uint32_t sector0 = probe.Part().sectorSizes[0];
        std::vector<uint8_t> changed = programmed;
        if (c.window > 0)
            changed[c.window - 4] ^= 0xFF;           // in the window: never compared
        size_t second = sector0 + 100;               // sector 1
        changed[second] ^= 0x01;
        changed[second + 1] ^= 0x80;
        changed[image.size() + 40] = 0x00;           // the erased tail of the last sector

        for (bool differ : {false, true}) {
            SCOPED_TRACE(differ ? "differing" : "identical");
            lpcsim::Simulator sim(SimOptions(c.part));
            sim.SetFlash(differ ? changed : programmed);
            sim.Start();
            RunResult run = RunEngineWith({"zozededa", "-verifyonly", hex, sim.DevicePath(), "115200", "12000"});
            sim.Stop();
            std::vector<std::string> t = sim.Transcript();
            for (const char* changing : {"P ", "E ", "W ", "C ", "G "})
                EXPECT_EQ(CountPrefix(t, changing), 0) << changing;
            EXPECT_TRUE(sim.Flash() == (differ ? changed : programmed));
            if (!differ) {
                EXPECT_EQ(run.code, 0) << run.log;
                EXPECT_TRUE(Contains(run.log, "Verify OK: the flash holds the firmware")) << run.log;
            } else {
                EXPECT_EQ(run.code, FlashDiffersCode) << run.log;
                char line[160];
                std::snprintf(line, sizeof line, "first at 0x%08X; 3 bytes differ in 2 sectors.\n",
                              static_cast<unsigned>(c.base + second));
                EXPECT_TRUE(Contains(run.log, line)) << run.log;
            }
            if (c.family == 7) {
                // The CRC command spares reading the sectors that are identical.
                EXPECT_GT(CountPrefix(t, "S "), 0);
                EXPECT_EQ(CountPrefix(t, "R "), differ ? 2 : 0);
            }
        }
    }
}

// Code read protection: reading and comparing are refused; the run ends
// with the reason and leaves no file.
TEST_F(ReadTest, ReadProtectedDeviceIsRefusedAndNoFileIsLeft)
{
    lpcsim::Simulator sim(SimOptions("LPC1768"));
    std::vector<uint8_t> flash = Patched(Firmware(4096, 4), 4);
    uint32_t crp1 = 0x12345678;
    std::memcpy(&flash[0x2FC], &crp1, 4);
    sim.SetFlash(flash);
    sim.Start();
    std::string file = TempPath("protected.hex");
    std::remove(file.c_str());
    std::string hex = Hex("protected-fw.hex", Firmware(4096, 4), 0, 0x101);
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"-readflash=" + file}, std::vector<std::string>{"-verifyonly", hex}}) {
        SCOPED_TRACE(options[0]);
        std::vector<std::string> args = {"zozededa"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {sim.DevicePath(), "115200", "12000"});
        RunResult run = RunEngineWith(args);
        EXPECT_EQ(run.code, ReadRefusedBase + 19) << run.log;
        EXPECT_TRUE(Contains(run.log, "CODE READ PROTECTION ENABLED\n")) << run.log;
        EXPECT_FALSE(Exists(file));
        EXPECT_FALSE(Exists(file + ".part"));
        sim.Reset();
    }
    sim.Stop();

    // The console program names the reason in words.
    lpcsim::Simulator console(SimOptions("LPC1768"));
    console.SetFlash(flash);
    console.Start();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        ExecConsoleProgram({"zozededa", "-readflash=" + file, console.DevicePath(), "115200", "12000"});
    }
    close(fds[1]);
    std::string out;
    char buffer[512];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    console.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 100) << out;
    EXPECT_TRUE(Contains(out, "Error number 6419 occured!\nReason: the device's code is read-protected (CRP): it "
                              "cannot be read or verified.\n"))
        << out;
    EXPECT_FALSE(Exists(file));
}

// Whatever else lies in `folder`: names beside the expected ones, such as
// a temporary file left behind.
std::vector<std::string> FolderEntries(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                names.push_back(entry->d_name);
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// -readflash= writes where the name points: through a symbolic link into
// its target (an existing file or a new one), the link kept; into a FIFO as
// it is read; to standard output with "-" (the log then on standard error);
// a user's FILE.part is not touched and no temporary file is left. A name
// in a folder that does not exist, or a folder itself, fails at once with
// the read's failure code, before the boot loader is even asked.
TEST_F(ReadTest, ReadFlashLandsWhereItPoints)
{
    char pattern[] = "/tmp/roz-readflash-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    lpcsim::Simulator sim(SimOptions("LPC812M101FDH20"));
    std::vector<uint8_t> flash = Patched(Firmware(3000, 9), 4);
    flash.resize(sim.Part().flashBytes, 0xFF);
    sim.SetFlash(flash);
    sim.Start();
    auto readInto = [&](const std::string& target) {
        sim.Reset();
        return RunEngineWith({"zozededa", "-readflash=" + target, sim.DevicePath(), "115200", "12000"});
    };
    const std::string plain = folder + "/plain.bin";
    RunResult run = readInto(plain);
    ASSERT_EQ(run.code, 0) << run.log;
    const std::string expected = ReadFile(plain);
    ASSERT_EQ(expected.size(), flash.size());

    // A link to an existing file, a link to a name not there yet, and the
    // user's own FILE.part beside the target.
    const std::string target = folder + "/target.bin", dangling = folder + "/new.bin";
    { std::ofstream(target) << "old"; std::ofstream(target + ".part") << "mine"; }
    ASSERT_EQ(symlink("target.bin", (folder + "/link.bin").c_str()), 0);
    ASSERT_EQ(symlink(dangling.c_str(), (folder + "/dangling.bin").c_str()), 0);
    for (const char* link : {"/link.bin", "/dangling.bin"}) {
        SCOPED_TRACE(link);
        run = readInto(folder + link);
        EXPECT_EQ(run.code, 0) << run.log;
        struct stat info;
        ASSERT_EQ(lstat((folder + link).c_str(), &info), 0);
        EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the link was replaced";
        EXPECT_EQ(ReadFile(folder + link), expected);
    }
    EXPECT_EQ(ReadFile(target), expected);
    EXPECT_EQ(ReadFile(target + ".part"), "mine");

    // A FIFO, read by another program as the flash comes.
    const std::string fifo = folder + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string fromFifo;
    std::thread reader([&] { fromFifo = ReadFile(fifo); });
    run = readInto(fifo);
    reader.join();
    EXPECT_EQ(run.code, 0) << run.log;
    EXPECT_EQ(fromFifo, expected);
    struct stat info;
    ASSERT_EQ(lstat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));

    // Nothing but what the user and the test put there.
    EXPECT_EQ(FolderEntries(folder), (std::vector<std::string>{"dangling.bin", "fifo", "link.bin", "new.bin",
                                                                "plain.bin", "target.bin", "target.bin.part"}));

    // Standard output: the console program, its log on standard error.
    sim.Reset();
    int out[2], err[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(err), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {out[0], out[1], err[0], err[1]})
            close(fd);
        ExecConsoleProgram({"zozededa", "-readflash=-", sim.DevicePath(), "115200", "12000"});
    }
    close(out[1]);
    close(err[1]);
    std::string data, log;
    for (bool open[2] = {true, true}; open[0] || open[1];) {
        pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        if (poll(p, 2, 30000) <= 0)
            break;
        for (int i = 0; i < 2; ++i) {
            if (!open[i] || !(p[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buffer[4096];
            ssize_t n = read(p[i].fd, buffer, sizeof buffer);
            if (n <= 0)
                open[i] = false;
            else
                (i == 0 ? data : log).append(buffer, static_cast<std::size_t>(n));
        }
    }
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
    EXPECT_TRUE(data == expected) << data.size() << " bytes on standard output; log: " << log;
    EXPECT_TRUE(Contains(log, "Flash read: ")) << log;

    // Where nothing can be written: fails before the first command.
    const std::string missing = folder + "/no-such-folder/flash.bin";
    for (const std::string& bad : {missing, folder}) {
        SCOPED_TRACE(bad);
        int readsBefore = CountPrefix(sim.Transcript(), "R ");
        run = readInto(bad);
        EXPECT_EQ(run.code, ReadFileCode) << run.log;
        EXPECT_TRUE(Contains(run.log, "Can't write file " + bad + ": ")) << run.log;
        EXPECT_FALSE(Contains(run.log, "Synchronizing")) << run.log;
        EXPECT_EQ(CountPrefix(sim.Transcript(), "R "), readsBefore);
    }
    sim.Stop();
    for (const std::string& name : FolderEntries(folder))
        std::remove((folder + "/" + name).c_str());
    rmdir(folder.c_str());
}

// A read block whose checksum comes wrong is asked for again (RESEND) and
// the run goes on with the right bytes; the raw reads of an Lpc8xx have no
// checksum, so the same fault does not touch them.
TEST_F(ReadTest, DamagedReadBlockIsReadAgain)
{
    lpcsim::Faults faults;
    faults.badReadChecksumBlock = 2;
    lpcsim::Simulator sim(SimOptions("LPC1768", faults));
    std::vector<uint8_t> flash(sim.Part().flashBytes, 0xFF);
    std::vector<uint8_t> firmware = Firmware(9000, 4);
    std::copy(firmware.begin(), firmware.end(), flash.begin());
    sim.SetFlash(flash);
    sim.Start();
    std::string file = TempPath("resend.bin");
    RunResult run = RunEngineWith({"zozededa", "-debug3", "-readflash=" + file, sim.DevicePath(), "115200", "12000"});
    sim.Stop();
    ASSERT_EQ(run.code, 0) << run.log;
    EXPECT_TRUE(Contains(run.log, "damaged, asking for it again\n")) << run.log;
    std::string text = ReadFile(file);
    std::vector<uint8_t> expected = flash;
    std::fill(expected.begin(), expected.begin() + 512, 0xFF);
    EXPECT_TRUE(std::vector<uint8_t>(text.begin(), text.end()) == expected);
}

// Every run names the part's unique ID where the boot loader has the
// command (the ARM7 boot loaders do not: no line, and no time lost), and a
// refused ID never stops an update.
TEST_F(ReadTest, UniqueIdLine)
{
    struct Case {
        const char* part;
        lpcsim::Faults faults;
        const char* line;
    };
    lpcsim::Faults refused;
    refused.statusCommand = "N";
    refused.status = 1;
    const Case cases[] = {
        {"LPC1768", {}, "Read unique ID: 0x00000001 0xDEADBEEF 0x12345678 0xFFFFFFFF\n"},
        {"LPC812M101FDH20", {}, "Read unique ID: 0x00000001 0xDEADBEEF 0x12345678 0xFFFFFFFF\n"},
        {"LPC2148", {}, nullptr},
        {"LPC1768", refused, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.part);
        lpcsim::Options options = SimOptions(c.part, c.faults);
        options.uid = {1, 0xDEADBEEF, 0x12345678, 0xFFFFFFFF};
        lpcsim::Simulator sim(options);
        sim.Start();
        RunResult detect = RunEngineWith({"zozededa", "-detectonly", sim.DevicePath(), "115200", "12000"});
        sim.Reset();
        bool arm7 = std::string(c.part) == "LPC2148";
        std::string hex = Hex("uid.hex", Firmware(2000, 4), 0, arm7 ? 0 : 0x101);
        RunResult update = RunEngineWith({"zozededa", "-wipe", hex, sim.DevicePath(), "115200", "12000"});
        sim.Stop();
        ASSERT_EQ(detect.code, 0) << detect.log;
        ASSERT_EQ(update.code, 0) << update.log;
        // The refusal is injected once: into the first run's N.
        for (const RunResult* run : {&detect, &update}) {
            EXPECT_TRUE(Contains(run->log, "Read part ID: ")) << run->log;
            if (c.line) {
                EXPECT_TRUE(Contains(run->log, c.line)) << run->log;
            } else if (run == &detect || c.faults.statusCommand.empty()) {
                EXPECT_FALSE(Contains(run->log, "Read unique ID")) << run->log;
            }
        }
        EXPECT_EQ(CountPrefix(sim.Transcript(), "N"), arm7 ? 0 : 2);
    }
}

TEST(ReadPieces, UuLinesAndCrc)
{
    uint8_t out[45];
    EXPECT_EQ(DecodeUuLine("#0V%T", out), 3);
    EXPECT_EQ(std::memcmp(out, "Cat", 3), 0);
    EXPECT_EQ(DecodeUuLine(("M" + std::string(60, '`')).c_str(), out), 45);
    EXPECT_EQ(out[44], 0);
    EXPECT_EQ(DecodeUuLine(("M" + std::string(59, '`')).c_str(), out), -1);  // a character lost
    EXPECT_EQ(DecodeUuLine("OK", out), -1);                                   // an echoed answer
    EXPECT_EQ(DecodeUuLine("#0v%T", out), -1);                                // not in the alphabet
    const char check[] = "123456789";
    EXPECT_EQ(FlashCrc32(reinterpret_cast<const uint8_t*>(check), 9), 0xCBF43926u);
}

}  // namespace
