// Whole engine runs inside the test program, as the console program makes
// them, against the simulated boot loader.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#ifdef ROZ_HAVE_SIM
#include "sim/lpc_sim.h"
#endif

// Runs EngineMain on `args` (args[0] the program name) and returns the
// failure code the run ends with, 0 when it succeeds.
int EngineMainCode(std::vector<std::string> args);

struct RunResult {
    int code = 0;
    std::string log;
};

// EngineMainCode with everything the engine logged during the run.
RunResult RunEngineWith(std::vector<std::string> args);

// In a forked child: becomes the console program (zozededa) run on `args`
// (args[0] its name); exit status 127 when it cannot be started.
[[noreturn]] void ExecConsoleProgram(const std::vector<std::string>& args);

bool Contains(const std::string& text, const std::string& part);

#ifdef ROZ_HAVE_SIM
// The simulator as a test wants it by default: no line-rate emulation.
lpcsim::Options SimOptions(const std::string& part, lpcsim::Faults faults = {});
// The same for device number `n` of a line: its own unique ID, which the
// engine logs as "Read unique ID: 0x4400000N 0x0000ABCD 0x12345678 0x0000000N"
// (n in hex, as UniqueIdText gives it), distinct for every n.
lpcsim::Options SimOptionsWithUid(const std::string& part, uint32_t n, lpcsim::Faults faults = {});
// The words of that unique ID as the engine logs them (after "Read unique ID: ").
std::string UniqueIdText(uint32_t n);
#endif

// Engine runs with the synchronisation limited to 16 attempts and no abort
// pending; the files written through Hex are removed and the verbosity
// restored afterwards.
class EngineRunTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // `bytes` as an Intel HEX file in the temporary folder (see WriteHex).
    std::string Hex(const std::string& name, const std::vector<uint8_t>& bytes, uint32_t base = 0,
                    uint32_t start = 0);
    std::vector<std::string> files;
};
