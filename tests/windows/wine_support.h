// Shared pieces of the Wine test drivers: Wine runs with their output,
// firmware files, flash checks, and the simulated boot loader serving on a
// mapped COM port (processes and the prefix itself: wine_host.h).
//
// scripts/test-windows.sh prepares everything and sets:
//   ROZ_WINE        the wine program          WINEPREFIX   a booted prefix
//   ROZ_WIN_BUILD   the MinGW build directory ROZ_LPCSIM   the native lpcsim
//   ROZ_PTYHOLD     tests/windows/ptyhold built natively
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "wine_host.h"  // processes, prefix paths, settings, the window through the X server

// A scratch folder for the whole test program, removed when it ends.
std::string ScratchDir();

bool WaitForPath(const std::string& path, int milliseconds);

struct RunResult {
    int Status = -1;
    std::string Output;  // standard output and error, carriage returns removed
};

// Runs a Windows program under Wine and collects its output (at most 180 s).
RunResult RunWine(const std::vector<std::string>& args);

// RunWine with a terminal as standard input and output, as a person at a
// console has it: Wine then gives the program a console of its own on that
// terminal. The output has the terminal's control sequences and carriage
// returns removed.
RunResult RunWineOnTerminal(const std::vector<std::string>& args);

std::vector<uint8_t> ReadFile(const std::string& path);

// Intel HEX text of an image placed at `base`, 16 data bytes a record, with
// a start-address record when `start` is not 0.
std::string IntelHex(const std::vector<uint8_t>& image, uint32_t base, uint32_t start);
std::vector<uint8_t> RandomImage(std::size_t length, uint32_t seed);
// Writes the image as Intel HEX into the scratch folder; returns its path.
std::string WriteFirmware(const std::string& name, const std::vector<uint8_t>& image, uint32_t base,
                          uint32_t start = 0);

// The number of bytes of `flash` that differ from `image` (the vector
// checksum slot excepted, which must make the first eight words sum to
// zero), plus every byte after the image that is not erased; 0 when the
// flash holds exactly the image.
std::size_t FlashDifferences(const std::vector<uint8_t>& flash, const std::vector<uint8_t>& image,
                             unsigned checksumWord = 7);

// The simulated boot loader serving on COMn of the Wine prefix.
class SimulatedPort {
public:
    SimulatedPort(int port, const std::string& part, const std::vector<std::string>& faults);
    ~SimulatedPort();

    bool Ready() const { return ready_; }
    // After a run that started the new code: the simulator ends by itself
    // and leaves its flash behind.
    std::vector<uint8_t> FinalFlash(int milliseconds = 15000);
    std::string SimLog() const;

private:
    std::string link_, flashOut_, log_;
    std::unique_ptr<Child> child_;
    bool ready_ = false;
};

bool Contains(const std::string& text, const std::string& part);
