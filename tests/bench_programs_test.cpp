// The benchmarks on a fresh tree: building one builds every program it runs
// (scripts/bench.sh builds only the benchmarks it names), and one whose
// program is missing says so and fails at once instead of measuring
// nothing.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Checks the benchmark programs from outside, through the shell. RunShell runs a command and
// returns its exit status, its combined output and the time it took, and the tests judge those
// three. One test asks the build tool what a benchmark depends on; the others start benchmarks
// with a missing program or with --help and expect a quick end.
struct Ran {
    int status = -1;
    std::string output;
    double seconds = 0;
};

Ran RunShell(const std::string& command)
{
    Ran ran;
    auto start = std::chrono::steady_clock::now();
    // Error output is merged in because the tests look for messages wherever they are written. If
    // the pipe cannot be opened, the status stays -1.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return ran;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        ran.output.append(buffer, n);
    int status = pclose(pipe);
    // A command ended by a signal gives -1, which no exit status can equal.
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ran.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return ran;
}

TEST(BenchPrograms, BuildingABenchmarkBuildsWhatItRuns)
{
    // The query below uses Ninja's "-t inputs" tool, which other generators' build programs do not
    // offer.
    if (std::string(ROZ_GENERATOR) != "Ninja")
        GTEST_SKIP() << "the build's inputs are asked of Ninja";
    const struct {
        const char* bench;
        const char* program;
    } cases[] = {
        {"gang_bench", "gang/roz4400-gang"},
        {"gang_bench", "console/zozededa"},
        {"update_bench", "console/zozededa"},
        {"read_bench", "console/zozededa"},
    };
    std::vector<std::pair<std::string, std::string>> needs;
    for (const auto& c : cases)
        needs.emplace_back(c.bench, c.program);
    // Its window case and the line database's cost load the gang's modules
    // (those this tree builds).
    std::istringstream modules(ROZ_GANG_MODULES);
    // The list is split at white space; an empty one adds no cases.
    for (std::string module; modules >> module;)
        needs.emplace_back("gang_bench", ROZ_GANG_MODULE_FOLDER "/" + module + ".so");
    for (const auto& c : needs) {
        SCOPED_TRACE(c.first + " needs " + c.second);
        // Only lists the inputs, one per line, and builds nothing.
        Ran ran = RunShell(std::string("'") + ROZ_MAKE_PROGRAM + "' -C '" + ROZ_BUILD_DIR + "' -t inputs " +
                           c.first);
        ASSERT_EQ(ran.status, 0) << ran.output;
        // The line ends on both sides make the path match a whole line, so "console/zozededa" is
        // not found inside a longer path.
        EXPECT_NE(("\n" + ran.output).find("\n" + c.second + "\n"), std::string::npos)
            << ran.output.substr(0, 2000);
    }
}

TEST(BenchPrograms, AMissingProgramFailsTheBenchmarkAtOnce)
{
    const struct {
        const char* command;
        const char* says;
    } cases[] = {
        {ROZ_GANG_BENCH " --gang /nonexistent/roz4400-gang",
         "gang_bench: cannot start /nonexistent/roz4400-gang: No such file or directory"},
        {ROZ_GANG_BENCH " --ser2net /nonexistent/ser2net",
         "gang_bench: cannot start /nonexistent/ser2net: No such file or directory"},
        {ROZ_READ_BENCH " --zozededa /nonexistent/zozededa",
         "read_bench: cannot start /nonexistent/zozededa: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        Ran ran = RunShell(c.command);
        // Exactly 1 also rules out a crash (-1) and the shell's own 127 for a benchmark it cannot
        // find.
        EXPECT_EQ(ran.status, 1) << ran.output;
        EXPECT_NE(ran.output.find(c.says), std::string::npos) << ran.output;
        EXPECT_LT(ran.seconds, 10.0) << "nothing is measured";
    }
}

// --help on every benchmark program: its usage, status 0, and nothing
// measured (no simulator started, no summary printed).
TEST(BenchPrograms, HelpShowsTheOptionsAndRunsNothing)
{
    for (const char* bench : {"gang_bench", "update_bench", "read_bench", "hex_load_bench", "serial_link_bench",
                              "window_update_bench", "wine_window_bench"}) {
        SCOPED_TRACE(bench);
        Ran ran = RunShell(std::string("'") + ROZ_BUILD_DIR + "/bench/" + bench + "' --help");
        EXPECT_EQ(ran.status, 0) << ran.output;
        // The 7 is the length of "usage: ", so for read_bench the first 17 characters must match.
        EXPECT_EQ(ran.output.compare(0, 7 + std::strlen(bench), std::string("usage: ") + bench), 0) << ran.output;
        EXPECT_EQ(ran.output.find("summary"), std::string::npos) << ran.output;
        EXPECT_LT(ran.seconds, 10.0) << "nothing is measured";
    }
}

}  // namespace
