// The family table: one row per ChipVariant with every fact of the dialogue
// that differs between families, and the parts that differ from their
// family. Each fact carries where it comes from: a manual, a user's report,
// or a belief (taken from a related part, not seen in the family's manual);
// a belief is chosen so that the dialogue stays safe if it proves wrong.
//
// Synchronisation itself is the same for every family: the part is known
// only after it (from the part ID). The LPC43xx manual asks for a line "0"
// after the crystal's "OK" for older tools; nothing is sent for it.
#include "engine/nxp/lpc_families.h"

#include <cstring>

#include "engine/hooks.h"
#include "engine/isp_context.h"
#include "engine/nxp/lpc_parts.h"

namespace {

// Indexed by ChipVariant; row 0 is no part.
const LpcFamily Families[] = {
    // No part: nothing is known, RamStart 0 ends a run that needs RAM.
    {"", false, false, false, false, 0, GoAtThumbStartAddress, "T", 0, 0, 0, {0}, true, 0},
    // Lpc43xx (UM10503):
    // - P, E and I take the flash bank; "S bank" selects the boot bank (manual).
    // - N answers the unique ID (manual); no CRC command, S is the bank choice.
    // - Flash at 0x1A000000, not at address 0: no boot ROM window known.
    // - RAM from 0x10000000; the buffer at 0x10000200 (belief, as LPC17xx).
    // - Copy sizes 512 to 4096 (belief).
    // - The code read protection word at offset 0x2FC of bank A (belief:
    //   the Cortex-M offset, in the bank the part boots from).
    {"Lpc43xx", false, true, false, true, 0, GoAtThumbStartAddress, "T", 0x1C, 0x10000000u, 0x10000200u,
     {512, 1024, 4096, 0}, true, 0x1A0002FCu},
    // Lpc2xxx (ARM7; LPC2119 and LPC24xx manuals):
    // - Go in ARM state at the start address as given (manual, "G 0 A").
    // - The checksum word is the reserved vector at 0x14 (manual).
    // - No N in the ARM7 boot loaders (manual's command list).
    // - The interrupt vectors (0x00-0x3F) are mapped to the boot block while
    //   it runs: a 64-byte window.
    // - RAM from 0x40000000, the boot loader's own below 0x40000200 (belief).
    // - Copy sizes 256 to 8192 (belief; the first LPC210x boot loaders 512 up).
    // - The code read protection word at 0x1FC (belief, from the LPC21xx and
    //   LPC23xx manuals as remembered, not at hand).
    {"Lpc2xxx", false, false, false, false, 64, GoAtStartAddress, "A", 0x14, 0x40000000u, 0x40000200u,
     {256, 512, 1024, 4096, 8192, 0}, true, 0x1FCu},
    // Lpc18xx: as Lpc43xx (UM10430 not at hand; belief from UM10503).
    {"Lpc18xx", false, true, false, true, 0, GoAtThumbStartAddress, "T", 0x1C, 0x10000000u, 0x10000200u,
     {512, 1024, 4096, 0}, true, 0x1A0002FCu},
    // Lpc17xx (UM10360):
    // - N answers the unique ID (manual); the boot loader uses RAM up to
    //   0x100001FF (manual), the buffer at 0x10000200.
    // - User reports: "R 0 512" on an LPC1765 and compare on an LPC1769 see
    //   the boot ROM: a 512-byte window (the LPC177x/178x differ, below).
    // - Copy sizes 256 to 4096 (belief).
    // - The code read protection word at 0x2FC, as on every Cortex-M part
    //   (the address from the LPC82x manual; CRP3's effect from this one's).
    {"Lpc17xx", false, false, false, true, 512, GoAtThumbStartAddress, "T", 0x1C, 0x10000000u, 0x10000200u,
     {256, 512, 1024, 4096, 0}, true, 0x2FCu},
    // Lpc13xx (UM10375): write buffer above 0x10000300 as on LPC11xx
    // (belief); the 512-byte window as the LPC1102 manual's compare command
    // (belief, not in its manual); N (belief). Copy sizes 256 to 4096 (belief).
    // The code read protection word at 0x2FC, as on every Cortex-M part.
    {"Lpc13xx", false, false, false, true, 512, GoAtThumbStartAddress, "T", 0x1C, 0x10000000u, 0x10000300u,
     {256, 512, 1024, 4096, 0}, true, 0x2FCu},
    // Lpc11xx (UM10429, UM10398, UM10462):
    // - Writes allowed above 0x10000300 (LPC1102 manual).
    // - Compare: the first 512 bytes are re-mapped to the boot ROM (LPC1102
    //   manual); 111x/11Uxx believed the same.
    // - N on the LPC1102 (manual); the others believed the same.
    // - Copy sizes 256 to 4096 (the 256 minimum from the manual, the list a belief).
    // - The code read protection word at 0x2FC, as on every Cortex-M part
    //   (CRP levels in the LPC11xx manual's ISP command table).
    {"Lpc11xx", false, false, false, true, 512, GoAtThumbStartAddress, "T", 0x1C, 0x10000000u, 0x10000300u,
     {256, 512, 1024, 4096, 0}, true, 0x2FCu},
    // Lpc8xx (UM10601, UM10800):
    // - Read and write data are raw bytes, no line checksums (manual).
    // - "S address count" answers a CRC-32 (LPC81x manual); N (manual).
    // - The ISP stack sits at 0x10000270 and grows down (LPC82x manual):
    //   the buffer starts there.
    // - Go at address 0 in Thumb state (belief: the boot ROM starts the code
    //   through its vector table).
    // - The 512-byte window as the LPC1102 manual's compare command (belief).
    // - Copy sizes 64 to 1024 (LPC81x manual).
    // - The code read protection word at 0x2FC (LPC82x manual).
    {"Lpc8xx", true, false, true, true, 512, GoAtZero, "T", 0x1C, 0x10000000u, 0x10000270u,
     {64, 128, 256, 512, 1024, 0}, true, 0x2FCu},
};
const uint32_t FamilyRows = sizeof Families / sizeof Families[0];
static_assert(FamilyRows == Lpc8xx + 1, "one row per ChipVariant");

// A part that differs from its family in one fact, matched by its family
// and the start of its name; SameAsFamily keeps the family's value.
const uint32_t SameAsFamily = 0xFFFFFFFFu;
struct PartDifference {
    uint32_t Variant;
    const char* NamePrefix;
    uint32_t RamBase;
    uint32_t BootRomWindow;
};
const PartDifference PartDifferences[] = {
    // LPC177x: shares the LPC178x manual (UM10470); taken to behave as the LPC1788.
    {Lpc17xx, "177", SameAsFamily, 0},
    // LPC178x: user report, an LPC1788 reads its flash correctly from address 0.
    {Lpc17xx, "178", SameAsFamily, 0},
    // LPC84x: under CRP1 "W allowed above 0x1000 0600" (UM11029); the boot
    // loader is taken to use the RAM below it, so nothing goes there.
    {Lpc8xx, "84", 0x10000600u, SameAsFamily},
};

}  // namespace

uint32_t VariantOfRow(uint32_t row)
{
    return row < LpcPartRows ? LpcParts[row].ChipVariant : 0;
}

LpcFamily LpcFamilyOf(uint32_t row)
{
    uint32_t variant = VariantOfRow(row);
    if (row == 0 || row >= LpcPartRows || variant == 0 || variant >= FamilyRows)
        return Families[0];
    LpcFamily family = Families[variant];
    const char* name = LpcParts[row].PartName;
    for (const PartDifference& d : PartDifferences) {
        if (d.Variant != variant || std::strncmp(name, d.NamePrefix, std::strlen(d.NamePrefix)) != 0)
            continue;
        if (d.RamBase != SameAsFamily)
            family.RamBase = d.RamBase;
        if (d.BootRomWindow != SameAsFamily)
            family.BootRomWindow = d.BootRomWindow;
    }
    return family;
}

LpcFamily DetectedFamily(const IspContext* ctx) { return LpcFamilyOf(ctx->DetectedDevice); }

LpcFamily LpcFamilyOfVariant(uint32_t variant) { return variant < FamilyRows ? Families[variant] : Families[0]; }

// The detected part's family; for no part, `asker` reports the variant and
// the run ends.
static LpcFamily FamilyWithRam(const IspContext* ctx, const char* asker)
{
    LpcFamily family = DetectedFamily(ctx);
    if (family.RamStart == 0) {
        DiagPrintf(1, "Error in %s (%d)\n", asker, static_cast<int>(VariantOfRow(ctx->DetectedDevice)));
        FailRun(1);
    }
    return family;
}

uint32_t ReturnValueLpcRamStart(IspContext* ctx) { return FamilyWithRam(ctx, "ReturnValueLpcRamStart").RamStart; }

uint32_t ReturnValueLpcRamBase(IspContext* ctx) { return FamilyWithRam(ctx, "ReturnValueLpcRamBase").RamBase; }

uint32_t BootRomWindowBytes(uint32_t row) { return LpcFamilyOf(row).BootRomWindow; }
