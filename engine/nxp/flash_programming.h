// Flash erase and programming through the boot loader, and the RAM download
// of an image whose base lies in the part's RAM.
#pragma once

#include <cstdint>

struct IspContext;

// Where and how one run writes the image. Built from the detected part's
// row, or replaced for a RAM download; never written into the part table.
struct ProgrammingPlan {
    bool RamDownload = false;      // image base in RAM: write to RAM only
    uint32_t SectorCount = 0;      // usable sectors (never past the layout)
    uint32_t CopyBlockSize = 0;    // largest piece written and copied at once
    const uint32_t* Layout = nullptr;  // sector sizes, sector 0 first
    uint32_t RamSector[1] = {0};   // the one "sector" of a RAM download
    uint32_t FirstImageOffset = 0; // image offset that sector 0 starts at
    uint32_t RamBuffer = 0;        // address the write commands fill
    uint32_t RamEnd = 0;           // first address past the part's RAM
    uint32_t RamEntry = 0;         // RAM download: where the go command starts it
    bool RamEntryInImage = false;  // ... and that address lies in the bytes sent
    uint32_t FlashBank = 0;        // Lpc18xx/43xx: 1 for an image linked for bank B (0x1B000000)
};

// The RAM-download decision, made in every run after identification (a
// detect-only run included). FailRun(1) for an unknown part.
void PlanProgramming(IspContext* ctx, ProgrammingPlan* plan);

// The bytes of the flash (or bank) the plan's sectors cover.
uint64_t PlannedFlashBytes(const ProgrammingPlan* plan);

// Erases and writes the image; sector 0 last. answer is the dialogue's
// answer buffer (IspAnswerSize bytes). Before erasing, the front end may
// hold the run and hand over a serial number for the image
// (HoldBeforeErasing, serial_number_image.h). 0 or a failure code (0x1006-0x1009,
// 0x100B: a RAM image that cannot be started, refused before erasing;
// 0x1200-0x16FF).
int ProgramImage(IspContext* ctx, const ProgrammingPlan* plan, char* answer);

// Write length of one piece of copyLength bytes: the uuencoded families send
// whole 180-byte units, Lpc8xx sends raw bytes.
uint32_t WriteLengthFor(uint32_t copyLength, bool rawTransfer);

// Copy size for a piece: 512 below a 512-byte write, else 1024 for a chunk
// below 1024, 4096 below 4096, else 8192; never above copyBlockSize.
uint32_t CopySizeFor(uint32_t writeLength, uint32_t chunk, uint32_t copyBlockSize);
