// roz4400-gang's command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gang/serial_number.h"

struct GangOptions {
    std::string Baud = "115200";
    std::string Oscillator = "14746";  // kHz
    std::vector<std::string> EngineOptions = {"-wipe"};
    std::string Record;                // empty: no record
    bool Verify = true;                // every copy compared on the device (-Verify)
    bool Continuous = false;
    bool Window = false;               // the production-line window instead of status lines
    bool Help = false;
    std::string ExpectSha256;          // lower-case hex; empty: not checked
    std::string Firmware;
    // The file the engines read: the gang's private copy of Firmware as
    // taken at start (empty: Firmware itself). The format still goes by
    // Firmware's name.
    std::string ImagePath;
    std::vector<std::string> Ports;
    // The line database (--line-db URL; empty: none), the station's name in
    // it (empty: the host name), and serial numbers (--serial as given;
    // empty: none) from SerialFirst to SerialLast (when not given: as far as
    // the format and the database reach).
    std::string LineDb;
    std::string Station;
    std::string Serial;
    SerialPlace SerialAt;  // Serial read
    uint64_t SerialFirst = 1;
    uint64_t SerialLast = 0;
    bool SerialLastGiven = false;
};

extern const char GangUsage[];

// Reads argv[1..argc-1]. Returns an empty text, or what is wrong with it
// (a usage error).
std::string ParseGangOptions(int argc, const char* const argv[], GangOptions* options);

// True for a firmware file name that means a binary image (".bin", any
// case); any other is Intel HEX.
bool FirmwareIsBinary(const std::string& name);

// The engine's argument vector for one port (argv[0] is `program`).
std::vector<std::string> EngineArguments(const GangOptions& options, const std::string& program,
                                         const std::string& port);
