// Code read protection (CRP): the flash word the part reads at start-up as
// its protection level, at an address of its family (CrpAddress in the
// family table, lpc_families.cpp). CRP3 and NO_ISP lock the serial boot
// loader out for good, so an image that would set them is refused before
// anything on the device changes, unless -allowcrp asks for it; CRP1 and
// CRP2 are programmed with a warning. The same number anywhere else in an
// image is data.
#pragma once

#include <cstdint>

struct IspContext;
struct LpcFamily;
struct ProgrammingPlan;

// The failure code of a refused image (CRP3 or NO_ISP without -allowcrp).
const int CrpRefusedCode = 0x1011;

enum CrpLevel {
    CrpNone = 0,
    Crp1,     // 0x12345678
    Crp2,     // 0x87654321
    Crp3,     // 0x43218765: no ISP entry any more
    CrpNoIsp, // 0x4E697370: the boot loader pin is no longer sampled
};

// The level a protection word sets; CrpNone for any other value.
CrpLevel CrpLevelOf(uint32_t word);
// "CRP1", "CRP2", "CRP3", "NO_ISP"; "" for none.
const char* CrpLevelName(CrpLevel level);
// CRP3 and NO_ISP: this tool can never reach the device again.
inline bool CrpLocksBootLoader(CrpLevel level) { return level == Crp3 || level == CrpNoIsp; }

// Where a part of `family` reads its protection word when it boots from
// flash bank `bank` (0 on a part with one bank); 0 for a family without one.
uint32_t CrpAddressFor(const LpcFamily& family, uint32_t bank);

// The little-endian word that programming `length` image bytes from `base`
// on leaves at `address`: the image's bytes where it has them, 0xFF (erased
// flash) where it has none.
uint32_t ImageWordAt(const uint8_t* image, uint32_t length, uint32_t base, uint32_t address);

// Before erasing, on the image as it will be programmed (vector checksum
// patched): the protection it sets on the detected part. CRP3 or NO_ISP
// without ctx->AllowCrp: a "Reason: " line that names the level, its
// address, what it would do and how to program it anyway, and
// CrpRefusedCode. CRP1 or CRP2: one warning line, and 0. A RAM download programs
// no flash and is never judged.
int CheckCodeReadProtection(const IspContext* ctx, const ProgrammingPlan* plan);

// For a front end that asks before a run, while the part is not known yet:
// the first locking level (CRP3, NO_ISP) the image would set on any family
// (at any family's protection word), and that word's address. The vector
// checksum patch never touches these words, so the file's image as loaded
// is judged as it would be programmed.
struct CrpFinding {
    CrpLevel Level = CrpNone;
    uint32_t Address = 0;
};
CrpFinding FindBootLoaderLock(const uint8_t* image, uint32_t length, uint32_t base);
