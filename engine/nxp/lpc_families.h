// The family table: every fact of the boot loader's dialogue that differs
// between LPC families, one row per ChipVariant, and the few parts that
// differ from their family. The dialogue asks the detected part's row
// (LpcFamilyOf) and never compares a ChipVariant itself.
#pragma once

#include <cstdint>

struct IspContext;

// Where the go command ("G address mode") starts the new code.
enum GoAddress : uint32_t {
    GoAtStartAddress,      // the start address as given (ARM state)
    GoAtThumbStartAddress, // the start address with its Thumb bit cleared
    GoAtZero,              // address 0: the boot ROM takes the vectors from flash
};

struct LpcFamily {
    const char* Name;          // "" for the row of no part
    bool RawData;              // read and write data as raw bytes, else uuencoded lines with block checksums
    bool BankArgument;         // two flash banks: P, E and I name the bank, "S bank" picks the boot bank
    bool CrcCommand;           // "S address count" answers the CRC-32 of flash
    bool UniqueIdCommand;      // "N" answers the part's unique ID
    uint32_t BootRomWindow;    // bytes from address 0 that show the boot ROM while it runs
    GoAddress Go;              // the address of the go command ...
    const char* GoMode;        // ... and its mode: "A" ARM, "T" Thumb
    uint32_t ChecksumSlot;     // offset of the vector-table checksum word
    uint32_t RamStart;         // first address of the RAM; 0 for no part
    uint32_t RamBase;          // the write buffer: the boot loader's own RAM lies below it
    uint32_t CopySizes[6];     // byte counts the copy command accepts, 0-terminated
    bool Sector0LastPieceFirst;  // sector 0 written from its last piece to its first
    uint32_t CrpAddress;       // the flash word the part reads as its code read protection level; 0 for none
};

// The family row of a part-table row with the part's own differences
// applied; the row of no part (Name "", RamStart 0) for row 0, a row outside
// the table or a variant without a family.
LpcFamily LpcFamilyOf(uint32_t row);
LpcFamily DetectedFamily(const IspContext* ctx);
// The row of a ChipVariant as the table has it (no part's differences); the
// row of no part (Name "") past the last family, so a walk over the families
// runs from 1 until that row.
LpcFamily LpcFamilyOfVariant(uint32_t variant);

// The ChipVariant of a part-table row, 0 outside the table.
uint32_t VariantOfRow(uint32_t row);
