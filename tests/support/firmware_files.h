// Firmware images and the files that carry them, for whole engine runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#ifdef ROZ_HAVE_SIM
#include "sim/lpc_sim.h"
#endif

// A file name in the test temporary folder, private to this process.
std::string TempPath(const std::string& name);

// Intel HEX text: an extended linear address record per 64 KiB, 16-byte
// data records, an optional start linear address record (when `start` is
// not 0), the end record.
std::string HexText(const std::vector<uint8_t>& bytes, uint32_t base = 0, uint32_t start = 0);
void WriteHex(const std::string& path, const std::vector<uint8_t>& bytes, uint32_t base = 0,
              uint32_t start = 0);

// The first of the boot loader commands a run sent that changes the device
// (prepare, erase, write to RAM, copy, go); "" when none did.
std::string FirstChangingCommand(const std::vector<std::string>& commands);

// Firmware-like bytes: a vector table (stack pointer, handlers with bit 0
// set) and then code-ish pseudo-random bytes; optional all-0xFF stretch.
std::vector<uint8_t> Firmware(std::size_t length, uint32_t seed, std::size_t ffFrom = 0,
                              std::size_t ffTo = 0);

// The image as the part must hold it: the vector checksum word in its slot
// (0x14 for family 2, the ARM7 parts; 0x1C for the Cortex-M families).
std::vector<uint8_t> Patched(std::vector<uint8_t> image, int family);

#ifdef ROZ_HAVE_SIM
// Flash after an update: sectors the image reaches hold the image and 0xFF
// after its end; the others are erased with a wipe and untouched without.
std::vector<uint8_t> ExpectedFlash(const std::vector<uint8_t>& before, const std::vector<uint8_t>& image,
                                   const lpcsim::PartInfo& part, bool wipe);
#endif
