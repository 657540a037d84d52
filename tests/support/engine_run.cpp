/*
 * Runs the engine's main function inside the test process and turns its outcome into a code and a
 * log text. RunEngineWith installs a LogCapture, lets EngineMainCode build argv and catch
 * IspFailure, then copies the text out. ExecConsoleProgram replaces the calling process instead.
 * The fixture sets engine globals around a test, so a run depends on them as well as on its
 * arguments.
 */
#include "support/engine_run.h"

#include <unistd.h>

#include <cstdio>

#include "engine/engine_main.h"
#include "engine/hooks.h"
#include "support/firmware_files.h"
#include "support/log_capture.h"

int EngineMainCode(std::vector<std::string> args)
{
    std::vector<char*> argv;
    // The pointers lead into the strings of the by-value copy, so args must keep its size and
    // strings until EngineMain returns.
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    try {
        EngineMain(static_cast<int>(args.size()), argv.data());
    } catch (const IspFailure& failure) {
        return failure.Code;
    }
    return 0;
}

RunResult RunEngineWith(std::vector<std::string> args)
{
    RunResult result;
    LogCapture log;
    result.code = EngineMainCode(std::move(args));
    result.log = log.Text();
    return result;
}

void ExecConsoleProgram(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(ROZ_ZOZEDEDA, argv.data());
    // Reached only when execv fails; _exit skips the exit handlers and stdio buffers the child
    // inherited from the test program.
    _exit(127);
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

#ifdef ROZ_HAVE_SIM
lpcsim::Options SimOptions(const std::string& part, lpcsim::Faults faults)
{
    lpcsim::Options options;
    options.part = part;
    options.baud = 0;
    options.faults = faults;
    return options;
}

lpcsim::Options SimOptionsWithUid(const std::string& part, uint32_t n, lpcsim::Faults faults)
{
    lpcsim::Options options = SimOptions(part, faults);
    // For n = 10 the words are 0x4400000A, 0x0000ABCD, 0x12345678 and 0x0000000A; UniqueIdText
    // must build the same four.
    options.uid = {0x44000000u + n, 0x0000ABCDu, 0x12345678u, n};
    return options;
}

std::string UniqueIdText(uint32_t n)
{
    char text[64];
    std::snprintf(text, sizeof text, "0x%08X 0x0000ABCD 0x12345678 0x%08X", 0x44000000u + n, n);
    return text;
}
#endif

void EngineRunTest::SetUp()
{
    SyncAttemptLimit = 16;
    AbortPending = false;
}

void EngineRunTest::TearDown()
{
    for (const std::string& f : files)
        std::remove(f.c_str());
    Verbosity = 2;
}

std::string EngineRunTest::Hex(const std::string& name, const std::vector<uint8_t>& bytes, uint32_t base,
                               uint32_t start)
{
    std::string path = TempPath(name);
    WriteHex(path, bytes, base, start);
    files.push_back(path);
    return path;
}
