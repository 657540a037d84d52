// The table of known NXP LPC parts, their sector layouts and RAM addresses.
#pragma once

#include <cstdint>

struct IspContext;

enum ChipVariant : uint32_t {
    Lpc43xx = 1,
    Lpc2xxx = 2,
    Lpc18xx = 3,
    Lpc17xx = 4,
    Lpc13xx = 5,
    Lpc11xx = 6,
    Lpc8xx = 7,
};

struct LpcPart {
    uint32_t PartId;
    uint32_t SecondWordByte;
    uint32_t UsesSecondWord;
    const char* PartName;
    uint32_t FlashKiB;
    uint32_t RamKiB;
    uint32_t SectorCount;
    uint32_t CopyBlockSize;
    const uint32_t* SectorLayout;
    uint32_t ChipVariant;
};

// Row 0 is the unknown part; rows 1 to 189 are the first table, the rows
// after them the LPC8xx parts added since (LPC82x, 83x, 84x, 80x).
enum { LpcPartRows = 213 };
extern const LpcPart LpcParts[LpcPartRows];

// The constant sector layouts: sector sizes in bytes, sector 0 first.
extern const uint32_t SectorLayoutA[15];
extern const uint32_t SectorLayoutB[8];
extern const uint32_t SectorLayoutC[8];
extern const uint32_t SectorLayoutD[17];
extern const uint32_t SectorLayoutE[15];
extern const uint32_t SectorLayoutF[28];
extern const uint32_t SectorLayoutG[32];
extern const uint32_t SectorLayoutH[30];
extern const uint32_t SectorLayoutI[16];
extern const uint32_t SectorLayoutJ[64];

// Number of entries of one of the constant sector layouts (0 for an unknown
// pointer). A layout is never read past this count: every row's SectorCount
// lies within its layout (the part table test checks it), and users of
// SectorLayout still clamp the sector count to SectorLayoutEntries.
uint32_t SectorLayoutEntries(const uint32_t* layout);

// Highest matching row from the last down, 0 when none.
uint32_t FindPart(uint32_t partId);
uint32_t FindPartWithSecondWord(uint32_t partId, uint32_t secondWord);

// RAM start and write-buffer address of the detected part, from its family
// row (lpc_families.cpp); FailRun(1) with a message for no part.
uint32_t ReturnValueLpcRamStart(IspContext* ctx);
uint32_t ReturnValueLpcRamBase(IspContext* ctx);

// Bytes from address 0 up that show the part's boot ROM instead of its flash
// while the boot loader runs (read and compare commands there see the ROM);
// 0 when none is known. Reading and comparing leave them out. From the
// family row (lpc_families.cpp).
uint32_t BootRomWindowBytes(uint32_t row);
