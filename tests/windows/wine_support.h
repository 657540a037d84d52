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

// The COM ports a Windows program finds listed (SetupAPI's Ports class and
// HKLM\HARDWARE\DEVICEMAP\SERIALCOMM, which port discovery reads): under
// Wine only those its mount manager maps at a session's start from
// HKLM\Software\Wine\Ports. A dosdevices link (comN -> a pseudo-terminal)
// alone opens as the port but is listed nowhere. For the length of a test:
// Register() writes the given ports' comN links into that key (the device
// each link leads to as the value) and ends the Wine session, so that the
// next program starts one that lists them; when the test ends the key is
// emptied, the session ended, and the links Wine made for them removed.
// Wine adds this machine's own serial devices at free numbers (WinesOwnPort).
class ListedComPorts {
public:
    ListedComPorts() = default;
    ~ListedComPorts();
    ListedComPorts(const ListedComPorts&) = delete;
    ListedComPorts& operator=(const ListedComPorts&) = delete;
    void Register(const std::vector<int>& ports);

private:
    std::vector<std::pair<int, std::string>> ports_;
};

// A COM port Wine maps by itself to one of this machine's serial devices.
bool WinesOwnPort(int port);

// The COM ports Wine lists to programs now (SERIALCOMM), in numeric order.
std::vector<std::string> ListedComPortNames();

// Notices every open of the given files (inotify), from its making on: the
// devices behind mapped COM ports, to show that something opened none of
// them. The files must exist.
class OpenWatch {
public:
    explicit OpenWatch(const std::vector<std::string>& paths);
    ~OpenWatch();
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;
    // The files opened since the watch began, each once.
    std::vector<std::string> Opened();

private:
    int fd_ = -1;
    std::vector<std::pair<int, std::string>> watches_;
};

// The device a prefix's comN link leads to ("" when there is no link).
std::string ComDevice(int port);
