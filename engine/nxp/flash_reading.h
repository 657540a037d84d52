// Reading the device's flash through the boot loader: -readflash (the flash
// into a file) and -verifyonly (the flash against the firmware image), with
// the read command (uuencoded blocks with checksums, or raw bytes on the
// Lpc8xx parts), the blank check that spares reading erased sectors, and the
// Lpc8xx CRC command that spares reading identical ones.
#pragma once

#include <cstdint>

#include "engine/nxp/uu_codec.h"

struct IspContext;
struct ProgrammingPlan;

enum {
    ReadDamagedCode = 0x100D,   // a read block came damaged or short too often
    FlashDiffersCode = 0x100E,  // -verifyonly: the flash differs from the image
    ReadFileCode = 0x100F,      // -readflash: the file could not be written
    ReadRefusedBase = 0x1900,   // + status: read, blank check or CRC refused
};

// Reads the flash (all sectors of the part's table; blank sectors and the
// boot ROM window left out) and writes it whole to ctx->ReadFlashFile: Intel
// HEX with the bytes read when the name ends in ".hex", else a binary image
// from the flash base with 0xFF for what was not read. A regular file (or a
// link's target) is written under a temporary name and renamed; on any
// failure nothing is left. A FIFO, a character device or "-" (standard
// output) is written directly. 0 or a failure code. answer is the
// dialogue's answer buffer.
int ReadFlashIntoFile(IspContext* ctx, char* answer);

// With -readflash (not -detectonly): checks before anything is read that
// the file can be written (its folder exists and takes a file, it is not a
// folder); FailRun(ReadFileCode) with the reason when not.
void CheckReadFlashOutput(const IspContext* ctx);

// Compares the sectors the image occupies with the image as programming
// would leave them (image bytes, 0xFF to the end of the last sector), the
// boot ROM window left out. 0 when identical, FlashDiffersCode when not (the
// log names the first differing address and the counts), or a failure code.
int VerifyFlashOnly(IspContext* ctx, const ProgrammingPlan* plan, char* answer);

// Reads count bytes (a multiple of 4) from address (word-aligned) with the
// read command in the detected part's encoding. 0 or a failure code.
int ReadFlashBytes(IspContext* ctx, uint32_t address, uint32_t count, uint8_t* out, char* answer);

// CRC-32 as the Lpc8xx CRC command is taken to compute it: polynomial
// 0x04C11DB7 reflected, initial value and final XOR 0xFFFFFFFF (the check
// value 0xCBF43926 of the manual's example).
uint32_t FlashCrc32(const uint8_t* data, uint32_t length);
