// Firmware paths the engine meets in the field: names with blanks and
// non-ASCII characters (UTF-8, as the window passes them), a folder picked
// instead of a file, a file nobody may read, a file that is gone, an empty
// file. A bad one ends the run with its message and code 1 before the port
// is opened (the simulated boot loader receives nothing); a good one with an
// unusual name updates the device.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/engine_main.h"
#include "engine/hooks.h"
#include "sim/lpc_sim.h"
#include "support/engine_run.h"
#include "support/firmware_files.h"

namespace {

// A small firmware as Intel HEX at address 0.
std::string SmallHex() { return HexText(Firmware(256, 1)); }

class FirmwarePathTest : public EngineRunTest {
protected:
    void SetUp() override
    {
        EngineRunTest::SetUp();
        folder = std::filesystem::path(::testing::TempDir()) /
                 ("robust " + std::to_string(getpid()) + " Gerätedaten ÄÖÜ ß é 日本");
        std::filesystem::create_directories(folder);
    }
    void TearDown() override
    {
        std::error_code error;
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
        for (const auto& entry : std::filesystem::directory_iterator(folder, error))
            std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all, error);
        std::filesystem::remove_all(folder, error);
        EngineRunTest::TearDown();
    }
    std::string Write(const std::string& name, const std::string& content)
    {
        std::string path = (folder / name).string();
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    std::filesystem::path folder;
};

TEST_F(FirmwarePathTest, UnusualNameUpdatesTheDevice)
{
    std::string path = Write("Neue Firmware v2 (Grüße) – 日本.fw", SmallHex());
    lpcsim::Simulator sim(SimOptions("LPC1768"));
    sim.Start();
    RunResult run = RunEngineWith({"zoruzo ", "-NXPARM", "-wipe", "-debug2", "-hex", path, sim.DevicePath(),
                                   "115200", "14746"});
    sim.Stop();
    EXPECT_EQ(run.code, 0) << run.log;
    EXPECT_TRUE(Contains(run.log, "File " + path + ":\n\tloaded...\n")) << run.log;
    EXPECT_TRUE(sim.VectorChecksumValid());
    EXPECT_TRUE(sim.GetStats().started);
}

TEST_F(FirmwarePathTest, BadFileEndsWithCodeOneBeforeThePortIsOpened)
{
    struct Case {
        const char* name;
        std::string path;
        std::vector<std::string> options;
        std::vector<std::string> logParts;
    };
    std::string missing = (folder / "nicht da – 日本.fw").string();
    std::string directory = (folder / "Ordner mit Leerzeichen.fw").string();
    std::filesystem::create_directory(directory);
    std::string emptyHex = Write("leer ü.fw", "");
    std::string emptyBin = Write("leer ü.bin", "");
    const std::vector<Case> cases = {
        {"missing file", missing, {}, {"Can't open file " + missing + "\n"}},
        {"folder given as the file", directory, {}, {"Can't open file " + directory + "\n", "is a directory"}},
        {"empty HEX file", emptyHex, {}, {"The firmware image is empty: nothing to program.\n"}},
        {"empty binary file", emptyBin, {"-bin"}, {"The firmware image is empty: nothing to program.\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lpcsim::Simulator sim(SimOptions("LPC1768"));
        sim.Start();
        std::vector<std::string> args = {"zoruzo ", "-NXPARM", "-wipe", "-debug2"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {c.path, sim.DevicePath(), "115200", "14746"});
        RunResult run = RunEngineWith(args);
        sim.Stop();
        EXPECT_EQ(run.code, 1) << run.log;
        for (const std::string& part : c.logParts)
            EXPECT_TRUE(Contains(run.log, part)) << "missing: " << part << "\n--- log:\n" << run.log;
        EXPECT_FALSE(Contains(run.log, "Synchronizing")) << run.log;
        EXPECT_TRUE(sim.Transcript().empty());
        EXPECT_EQ(sim.GetStats().bytesFromHost, 0u) << "the port was opened and written to";
    }
}

// Runs the console program as the unprivileged user "nobody" (only possible
// when the tests run as root); returns its exit status and output, or -1.
int RunConsoleAsNobody(const std::vector<std::string>& args, std::string* output)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(126);
        ExecConsoleProgram(args);
    }
    close(fds[1]);
    char buffer[512];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
        output->append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(FirmwarePathTest, UnreadableFileEndsWithCodeOne)
{
    std::string path = Write("gesperrt ß.fw", SmallHex());
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    lpcsim::Simulator sim(SimOptions("LPC1768"));
    sim.Start();
    std::vector<std::string> args = {"zoruzo ", "-NXPARM", "-wipe", "-debug2", "-hex", path, sim.DevicePath(),
                                     "115200", "14746"};
    std::string log;
    int code = 0;
    if (std::FILE* probe = std::fopen(path.c_str(), "rb")) {
        // Root reads a file of mode 000: the console program runs as an
        // unprivileged user instead (the folders on the way are searchable).
        std::fclose(probe);
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all |
                                                 std::filesystem::perms::group_exec |
                                                 std::filesystem::perms::others_exec);
        code = RunConsoleAsNobody(args, &log);
        if (code == 126 || code == 127 || code == -1 || !Contains(log, "zozededa version 1.97")) {
            sim.Stop();
            GTEST_SKIP() << "root can read a file of mode 000, and running as nobody failed:\n" << log;
        }
    } else {
        RunResult run = RunEngineWith(args);
        code = run.code;
        log = run.log;
    }
    sim.Stop();
    EXPECT_EQ(code, 1) << log;
    EXPECT_TRUE(Contains(log, "Can't open file " + path + "\n")) << log;
    EXPECT_TRUE(sim.Transcript().empty());
    EXPECT_EQ(sim.GetStats().bytesFromHost, 0u);
}

}  // namespace
