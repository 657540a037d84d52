// The table of known NXP LPC parts, their sector layouts and RAM addresses.
#include "engine/nxp/lpc_parts.h"


// Sector sizes in bytes, sector 0 first.
const uint32_t SectorLayoutA[15] = {
    8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192,
    8192, 8192, 8192, 8192, 8192, 8192, 8192};
// Eight sectors of 4 KiB make 32 KiB, exactly the flash of the 2103, the one part that uses this
// layout. SectorLayoutF opens with the same eight sizes, but the two must stay separate arrays:
// SectorLayoutEntries tells layouts apart by address and answers 8 for this one, 28 for that one.
const uint32_t SectorLayoutB[8] = {
    4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096};
// Eight sectors of 8 KiB make 64 KiB, the whole flash of the 2109, its only user. The sizes equal
// the first eight of SectorLayoutA, yet sharing that array would raise the entry count from 8 to
// 15 and let an index run past this part's flash.
const uint32_t SectorLayoutC[8] = {
    8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192};
// Large sectors sit between small ones, so a sector number can't be had by dividing an address;
// the sizes must be added up from sector 0. Sector 8 starts at 8 * 8 KiB = 0x10000, sector 9 at
// 0x20000, sector 10 at 0x30000. The sum is 64 + 128 + 56 = 248 KiB, while the rows with these 17
// sectors list 256 KiB of flash: the last 8 KiB belong to no sector here, so take the end from the
// sizes, not from the flash column.
const uint32_t SectorLayoutD[17] = {
    8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192,
    65536, 65536,
    8192, 8192, 8192, 8192, 8192, 8192, 8192};
// For the Lpc18xx and Lpc43xx rows with two banks this describes a single bank, and the sector
// count in the row is per bank as well. Eight sectors of 8 KiB plus seven of 64 KiB are 512 KiB,
// half of the 1024 KiB of a 4357. A 4353 uses 11 sectors, 64 + 3 * 64 = 256 KiB, half of its 512,
// and a 4325 uses 13, 384 KiB, half of its 768. The 4312 with 512 KiB and 15 sectors has all its
// flash in one such run.
const uint32_t SectorLayoutE[15] = {
    8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192,
    65536, 65536, 65536, 65536, 65536, 65536, 65536};
// Parts of different sizes share this layout and use only its first sectors: 9 for 64 KiB (32 +
// 32), 11 for 128 KiB (32 + 3 * 32), 15 for 256 KiB (32 + 7 * 32). The six small sectors at the
// end start at 32 + 14 * 32 = 480 KiB, 0x78000. Rows with 512 KiB of flash use 27 or 28 entries,
// which add up to 500 or 504 KiB, so the sector count of the row, not its flash size, says where
// the writable sectors end.
const uint32_t SectorLayoutF[28] = {
    4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096,
    32768, 32768, 32768, 32768, 32768, 32768, 32768,
    32768, 32768, 32768, 32768, 32768, 32768, 32768,
    4096, 4096, 4096, 4096, 4096, 4096};
// With equal sectors throughout, the sector number is the address divided by 4096, and each
// Lpc11xx row has a sector count of its flash KiB divided by 4: 56 KiB gives 14, 128 KiB gives all
// 32. A part with more than 128 KiB would need a longer layout.
const uint32_t SectorLayoutG[32] = {
    4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096,
    4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096,
    4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096,
    4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096};
// Sixteen sectors of 4 KiB cover the first 64 KiB, then sectors of 32 KiB follow from 0x10000. The
// counts in the Lpc13xx and Lpc17xx rows come out exactly: 18 sectors are 64 + 2 * 32 = 128 KiB,
// 22 are 64 + 6 * 32 = 256 KiB, and all 30 are 64 + 14 * 32 = 512 KiB. Parts of 64 KiB or less
// never reach the large sectors.
const uint32_t SectorLayoutH[30] = {
    4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096,
    4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096,
    32768, 32768, 32768, 32768, 32768, 32768, 32768,
    32768, 32768, 32768, 32768, 32768, 32768, 32768};
// Sixteen sectors of 1 KiB, so an Lpc8xx row using it has as many sectors as KiB of flash: 4 for
// the 810, 16 for the 812. A part above 16 KiB must not point here, since its sector 16 would lie
// past the end of the array.
const uint32_t SectorLayoutI[16] = {
    1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024,
    1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024};
// The larger LPC8xx parts (LPC824, 834, 804: 32 KiB; LPC84x: 64 KiB).
const uint32_t SectorLayoutJ[64] = {
    1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024,
    1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024,
    1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024,
    1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024,
    1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024,
    1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024,
    1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024,
    1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024};

// Works only on a real array, whose size is part of its type: for SectorLayoutD it is 17 * 4 bytes
// / 4 bytes = 17. Given a pointer, such as the layout field of a part row, it would still compile
// but divide the size of the pointer instead, so the count has to be taken here, where the arrays
// are defined.
#define LAYOUT_ENTRIES(layout) (sizeof(layout) / sizeof((layout)[0]))

// Recovers the length that is lost when a part row holds its layout as a plain pointer. It
// compares that pointer with the address of each layout array and returns the entry count stored
// beside it. The answer is the capacity of the array, not the sector count of a part: the 810 uses
// 4 sectors, but its layout answers 16. It is therefore the upper bound for an index, while the
// row's own count says where the part ends.
uint32_t SectorLayoutEntries(const uint32_t* layout)
{
    // Every layout that a part row points to needs an entry here. A new array left out of this
    // list still compiles and works as a layout, but its length is answered as 0. The list is
    // static and constant, so it is not set up again on each call, and its own length follows from
    // its initialiser, so an added entry is searched without further change.
    static const struct {
        // The address of the first element serves as the key. It refers to the array and copies
        // nothing; the arrays have static lifetime, so it stays valid for the whole run.
        const uint32_t* Layout;
        // Number of elements, not bytes: SectorLayoutI gives 16, although it takes 64 bytes of
        // memory.
        uint32_t Entries;
    } known[] = {
        {SectorLayoutA, LAYOUT_ENTRIES(SectorLayoutA)},
        {SectorLayoutB, LAYOUT_ENTRIES(SectorLayoutB)},
        {SectorLayoutC, LAYOUT_ENTRIES(SectorLayoutC)},
        {SectorLayoutD, LAYOUT_ENTRIES(SectorLayoutD)},
        {SectorLayoutE, LAYOUT_ENTRIES(SectorLayoutE)},
        {SectorLayoutF, LAYOUT_ENTRIES(SectorLayoutF)},
        {SectorLayoutG, LAYOUT_ENTRIES(SectorLayoutG)},
        {SectorLayoutH, LAYOUT_ENTRIES(SectorLayoutH)},
        {SectorLayoutI, LAYOUT_ENTRIES(SectorLayoutI)},
        {SectorLayoutJ, LAYOUT_ENTRIES(SectorLayoutJ)},
    };
    // Row 0, the unknown part, has a null layout, so a lookup on it is an ordinary case and gets 0
    // entries. No list entry is null, so the search would reach the same answer; the test settles
    // it before the loop.
    if (!layout)
        return 0;
    // Pointers are compared, never the sizes behind them, so an unknown pointer is not read
    // through. The caller must pass the start of one of the arrays: a copy with equal contents or
    // a pointer to a later sector does not match. Distinct arrays have distinct addresses, so at
    // most one entry fits and the order of the list does not matter.
    for (const auto& k : known)
        if (k.Layout == layout)
            return k.Entries;
    // A pointer outside the list gets the same 0 as null. Used as a bound, 0 permits no sector
    // index at all, which keeps a caller from reading an array of unknown length.
    return 0;
}

// PartId, second byte, uses second word, name, flash KiB, RAM KiB, sectors,
// copy block, layout, variant. Row numbers matter: the searches go from the
// highest row down, so among equal keys the highest row wins.
const LpcPart LpcParts[LpcPartRows] = {
    {0, 0, 0, "", 0, 0, 0, 0, nullptr, 0},  // 0: unknown part, never matched
    {0x00008100, 0x00, 0, "810M021FN8", 4, 1, 4, 256, SectorLayoutI, Lpc8xx},  // 1
    {0x00008110, 0x00, 0, "811M001FDH16", 8, 2, 8, 1024, SectorLayoutI, Lpc8xx},  // 2
    {0x00008120, 0x00, 0, "812M101FDH16", 16, 4, 16, 1024, SectorLayoutI, Lpc8xx},  // 3
    {0x00008121, 0x00, 0, "812M101FD20", 16, 4, 16, 1024, SectorLayoutI, Lpc8xx},  // 4
    {0x00008122, 0x00, 0, "812M101FDH20", 16, 4, 16, 1024, SectorLayoutI, Lpc8xx},  // 5
    {0x2500102B, 0x00, 0, "1102", 32, 8, 8, 4096, SectorLayoutG, Lpc11xx},  // 6
    {0x0A07102B, 0x00, 0, "1110.../002", 4, 1, 1, 256, SectorLayoutG, Lpc11xx},  // 7
    {0x1A07102B, 0x00, 0, "1110.../002", 4, 1, 1, 256, SectorLayoutG, Lpc11xx},  // 8
    {0x0A16D02B, 0x00, 0, "1111.../002", 8, 2, 2, 1024, SectorLayoutG, Lpc11xx},  // 9
    {0x1A16D02B, 0x00, 0, "1111.../002", 8, 2, 2, 1024, SectorLayoutG, Lpc11xx},  // 10
    {0x041E502B, 0x00, 0, "1111.../101", 8, 2, 2, 1024, SectorLayoutG, Lpc11xx},  // 11
    {0x2516D02B, 0x00, 0, "1111.../102", 8, 2, 2, 1024, SectorLayoutG, Lpc11xx},  // 12
    {0x00010013, 0x00, 0, "1111.../103", 8, 2, 2, 1024, SectorLayoutG, Lpc11xx},  // 13
    {0x0416502B, 0x00, 0, "1111.../201", 8, 4, 2, 1024, SectorLayoutG, Lpc11xx},  // 14
    {0x2516902B, 0x00, 0, "1111.../202", 8, 4, 2, 1024, SectorLayoutG, Lpc11xx},  // 15
    {0x00010012, 0x00, 0, "1111.../203", 8, 4, 2, 1024, SectorLayoutG, Lpc11xx},  // 16
    {0x042D502B, 0x00, 0, "1112.../101", 16, 2, 4, 1024, SectorLayoutG, Lpc11xx},  // 17
    {0x2524D02B, 0x00, 0, "1112.../102", 16, 2, 4, 1024, SectorLayoutG, Lpc11xx},  // 18
    {0x0A24902B, 0x00, 0, "1112.../102", 16, 4, 4, 1024, SectorLayoutG, Lpc11xx},  // 19
    {0x1A24902B, 0x00, 0, "1112.../102", 16, 4, 4, 1024, SectorLayoutG, Lpc11xx},  // 20
    {0x00020023, 0x00, 0, "1112.../103", 16, 2, 4, 1024, SectorLayoutG, Lpc11xx},  // 21
    {0x0425502B, 0x00, 0, "1112.../201", 16, 4, 4, 1024, SectorLayoutG, Lpc11xx},  // 22
    {0x2524902B, 0x00, 0, "1112.../202", 16, 4, 4, 1024, SectorLayoutG, Lpc11xx},  // 23
    {0x00020022, 0x00, 0, "1112.../203", 16, 4, 4, 1024, SectorLayoutG, Lpc11xx},  // 24
    {0x0434502B, 0x00, 0, "1113.../201", 24, 4, 6, 1024, SectorLayoutG, Lpc11xx},  // 25
    {0x2532902B, 0x00, 0, "1113.../202", 24, 4, 6, 1024, SectorLayoutG, Lpc11xx},  // 26
    {0x00030032, 0x00, 0, "1113.../203", 24, 4, 6, 1024, SectorLayoutG, Lpc11xx},  // 27
    {0x0434102B, 0x00, 0, "1113.../301", 24, 8, 6, 4096, SectorLayoutG, Lpc11xx},  // 28
    {0x2532102B, 0x00, 0, "1113.../302", 24, 8, 6, 4096, SectorLayoutG, Lpc11xx},  // 29
    {0x00030030, 0x00, 0, "1113.../303", 24, 8, 6, 1024, SectorLayoutG, Lpc11xx},  // 30
    {0x0A40902B, 0x00, 0, "1114.../102", 32, 4, 8, 1024, SectorLayoutG, Lpc11xx},  // 31
    {0x1A40902B, 0x00, 0, "1114.../102", 32, 4, 8, 1024, SectorLayoutG, Lpc11xx},  // 32
    {0x0444502B, 0x00, 0, "1114.../201", 32, 4, 8, 1024, SectorLayoutG, Lpc11xx},  // 33
    {0x2540902B, 0x00, 0, "1114.../202", 32, 4, 8, 1024, SectorLayoutG, Lpc11xx},  // 34
    {0x00040042, 0x00, 0, "1114.../203", 32, 8, 8, 4096, SectorLayoutG, Lpc11xx},  // 35
    {0x0444102B, 0x00, 0, "1114.../301", 32, 8, 8, 4096, SectorLayoutG, Lpc11xx},  // 36
    {0x2540102B, 0x00, 0, "1114.../302", 32, 8, 8, 4096, SectorLayoutG, Lpc11xx},  // 37
    {0x00040040, 0x00, 0, "1114.../303", 32, 8, 8, 4096, SectorLayoutG, Lpc11xx},  // 38
    {0x00040060, 0x00, 0, "1114.../323", 48, 8, 12, 4096, SectorLayoutG, Lpc11xx},  // 39
    {0x00040070, 0x00, 0, "1114.../333", 56, 8, 14, 4096, SectorLayoutG, Lpc11xx},  // 40
    {0x00050080, 0x00, 0, "1115.../303", 64, 8, 16, 4096, SectorLayoutG, Lpc11xx},  // 41
    {0x1421102B, 0x00, 0, "11C12.../301", 16, 8, 4, 4096, SectorLayoutG, Lpc11xx},  // 42
    {0x1440102B, 0x00, 0, "11C14.../301", 32, 8, 8, 4096, SectorLayoutG, Lpc11xx},  // 43
    {0x1431102B, 0x00, 0, "11C22.../301", 16, 8, 4, 4096, SectorLayoutG, Lpc11xx},  // 44
    {0x1430102B, 0x00, 0, "11C24.../301", 32, 8, 8, 4096, SectorLayoutG, Lpc11xx},  // 45
    {0x293E902B, 0x00, 0, "11E11FHN33/101", 8, 4, 2, 1024, SectorLayoutG, Lpc11xx},  // 46
    {0x2954502B, 0x00, 0, "11E12FBD48/201", 16, 6, 4, 4096, SectorLayoutG, Lpc11xx},  // 47
    {0x296A102B, 0x00, 0, "11E13FBD48/301", 24, 8, 6, 4096, SectorLayoutG, Lpc11xx},  // 48
    {0x2980102B, 0x00, 0, "11E14(FHN33,FBD48,FBD64)/401", 32, 10, 8, 4096, SectorLayoutG, Lpc11xx},  // 49
    {0x00009C41, 0x00, 0, "11E36(FBD64,FHN33)/501", 96, 12, 24, 4096, SectorLayoutG, Lpc11xx},  // 50
    {0x00007C45, 0x00, 0, "11E37HFBD64/401", 128, 10, 32, 4096, SectorLayoutG, Lpc11xx},  // 51
    {0x00007C41, 0x00, 0, "11E37(FBD48,FBD64)/501", 128, 12, 32, 4096, SectorLayoutG, Lpc11xx},  // 52
    {0x095C802B, 0x00, 0, "11U12(FHN33,FBD48)/201", 16, 6, 4, 4096, SectorLayoutG, Lpc11xx},  // 53
    {0x295C802B, 0x00, 0, "11U12(FHN33,FBD48)/201", 16, 6, 4, 4096, SectorLayoutG, Lpc11xx},  // 54
    {0x097A802B, 0x00, 0, "11U13FBD48/201", 24, 6, 6, 4096, SectorLayoutG, Lpc11xx},  // 55
    {0x297A802B, 0x00, 0, "11U13FBD48/201", 24, 6, 6, 4096, SectorLayoutG, Lpc11xx},  // 56
    {0x0998802B, 0x00, 0, "11U14FHN33/201", 32, 6, 8, 4096, SectorLayoutG, Lpc11xx},  // 57
    {0x2998802B, 0x00, 0, "11U14(FHN,FHI)33/201", 32, 6, 8, 4096, SectorLayoutG, Lpc11xx},  // 58
    {0x0998802B, 0x00, 0, "11U14(FBD,FET)48/201", 32, 6, 8, 4096, SectorLayoutG, Lpc11xx},  // 59
    {0x2998802B, 0x00, 0, "11U14(FBD,FET)48/201", 32, 6, 8, 4096, SectorLayoutG, Lpc11xx},  // 60
    {0x2972402B, 0x00, 0, "11U23FBD48/301", 24, 8, 6, 4096, SectorLayoutG, Lpc11xx},  // 61
    {0x2988402B, 0x00, 0, "11U24(FHI33,FBD48,FET48)/301", 32, 8, 8, 4096, SectorLayoutG, Lpc11xx},  // 62
    {0x2980002B, 0x00, 0, "11U24(FHN33,FBD48,FBD64)/401", 32, 10, 8, 4096, SectorLayoutG, Lpc11xx},  // 63
    {0x0003D440, 0x00, 0, "11U34(FHN33,FBD48)/311", 40, 8, 10, 4096, SectorLayoutG, Lpc11xx},  // 64
    {0x0001CC40, 0x00, 0, "11U34(FHN33,FBD48)/421", 48, 10, 12, 4096, SectorLayoutG, Lpc11xx},  // 65
    {0x0001BC40, 0x00, 0, "11U35(FHN33,FBD48,FBD64)/401", 64, 10, 16, 4096, SectorLayoutG, Lpc11xx},  // 66
    {0x0000BC40, 0x00, 0, "11U35(FHI33,FET48)/501", 64, 12, 16, 4096, SectorLayoutG, Lpc11xx},  // 67
    {0x00019C40, 0x00, 0, "11U36(FBD48,FBD64)/401", 96, 10, 24, 4096, SectorLayoutG, Lpc11xx},  // 68
    {0x00017C40, 0x00, 0, "11U37FBD48/401", 128, 10, 32, 4096, SectorLayoutG, Lpc11xx},  // 69
    {0x00007C44, 0x00, 0, "11U37HFBD64/401", 128, 10, 32, 4096, SectorLayoutG, Lpc11xx},  // 70
    {0x00007C40, 0x00, 0, "11U37FBD64/501", 128, 12, 32, 4096, SectorLayoutG, Lpc11xx},  // 71
    {0x3640C02B, 0x00, 0, "1224.../101", 32, 8, 8, 1024, SectorLayoutG, Lpc11xx},  // 72
    {0x3642C02B, 0x00, 0, "1224.../121", 48, 12, 12, 4096, SectorLayoutG, Lpc11xx},  // 73
    {0x3650002B, 0x00, 0, "1225.../301", 64, 16, 16, 4096, SectorLayoutG, Lpc11xx},  // 74
    {0x3652002B, 0x00, 0, "1225.../321", 80, 20, 20, 4096, SectorLayoutG, Lpc11xx},  // 75
    {0x3660002B, 0x00, 0, "1226", 96, 24, 24, 4096, SectorLayoutG, Lpc11xx},  // 76
    {0x3670002B, 0x00, 0, "1227", 128, 32, 32, 4096, SectorLayoutG, Lpc11xx},  // 77
    {0x2C42502B, 0x00, 0, "1311", 8, 4, 2, 1024, SectorLayoutH, Lpc13xx},  // 78
    {0x1816902B, 0x00, 0, "1311/01", 8, 4, 2, 1024, SectorLayoutH, Lpc13xx},  // 79
    {0x2C40102B, 0x00, 0, "1313", 32, 8, 8, 4096, SectorLayoutH, Lpc13xx},  // 80
    {0x1830102B, 0x00, 0, "1313/01", 32, 8, 8, 4096, SectorLayoutH, Lpc13xx},  // 81
    {0x3A010523, 0x00, 0, "1315", 32, 8, 8, 4096, SectorLayoutH, Lpc13xx},  // 82
    {0x1A018524, 0x00, 0, "1316", 48, 8, 12, 4096, SectorLayoutH, Lpc13xx},  // 83
    {0x1A020525, 0x00, 0, "1317", 64, 8, 16, 4096, SectorLayoutH, Lpc13xx},  // 84
    {0x3D01402B, 0x00, 0, "1342", 16, 4, 4, 1024, SectorLayoutH, Lpc13xx},  // 85
    {0x3D00002B, 0x00, 0, "1343", 32, 8, 8, 4096, SectorLayoutH, Lpc13xx},  // 86
    {0x28010541, 0x00, 0, "1345", 32, 8, 8, 4096, SectorLayoutH, Lpc13xx},  // 87
    {0x08018542, 0x00, 0, "1346", 48, 8, 12, 4096, SectorLayoutH, Lpc13xx},  // 88
    {0x08020543, 0x00, 0, "1347", 64, 8, 16, 4096, SectorLayoutH, Lpc13xx},  // 89
    {0x25001118, 0x00, 0, "1751", 32, 8, 8, 4096, SectorLayoutH, Lpc17xx},  // 90
    {0x25001121, 0x00, 0, "1752", 64, 16, 16, 4096, SectorLayoutH, Lpc17xx},  // 91
    {0x25011722, 0x00, 0, "1754", 128, 32, 18, 4096, SectorLayoutH, Lpc17xx},  // 92
    {0x25011723, 0x00, 0, "1756", 256, 32, 22, 4096, SectorLayoutH, Lpc17xx},  // 93
    {0x25013F37, 0x00, 0, "1758", 512, 64, 30, 4096, SectorLayoutH, Lpc17xx},  // 94
    {0x25113737, 0x00, 0, "1759", 512, 64, 30, 4096, SectorLayoutH, Lpc17xx},  // 95
    {0x26012033, 0x00, 0, "1763", 256, 64, 22, 4096, SectorLayoutH, Lpc17xx},  // 96
    {0x26011922, 0x00, 0, "1764", 128, 32, 18, 4096, SectorLayoutH, Lpc17xx},  // 97
    {0x26013733, 0x00, 0, "1765", 256, 64, 22, 4096, SectorLayoutH, Lpc17xx},  // 98
    {0x26013F33, 0x00, 0, "1766", 256, 64, 22, 4096, SectorLayoutH, Lpc17xx},  // 99
    {0x26012837, 0x00, 0, "1767", 512, 64, 30, 4096, SectorLayoutH, Lpc17xx},  // 100
    {0x26013F37, 0x00, 0, "1768", 512, 64, 30, 4096, SectorLayoutH, Lpc17xx},  // 101
    {0x26113F37, 0x00, 0, "1769", 512, 64, 30, 4096, SectorLayoutH, Lpc17xx},  // 102
    {0x27011132, 0x00, 0, "1774", 128, 40, 18, 4096, SectorLayoutH, Lpc17xx},  // 103
    {0x27191F43, 0x00, 0, "1776", 256, 80, 22, 4096, SectorLayoutH, Lpc17xx},  // 104
    {0x27193747, 0x00, 0, "1777", 512, 96, 30, 4096, SectorLayoutH, Lpc17xx},  // 105
    {0x27193F47, 0x00, 0, "1778", 512, 96, 30, 4096, SectorLayoutH, Lpc17xx},  // 106
    {0x281D1743, 0x00, 0, "1785", 256, 80, 22, 4096, SectorLayoutH, Lpc17xx},  // 107
    {0x281D1F43, 0x00, 0, "1786", 256, 80, 22, 4096, SectorLayoutH, Lpc17xx},  // 108
    {0x281D3747, 0x00, 0, "1787", 512, 96, 30, 4096, SectorLayoutH, Lpc17xx},  // 109
    {0x281D3F47, 0x00, 0, "1788", 512, 96, 30, 4096, SectorLayoutH, Lpc17xx},  // 110
    {0xF00B1B3F, 0x00, 1, "1810", 0, 32, 0, 4096, SectorLayoutE, Lpc18xx},  // 111
    {0xF001D830, 0x00, 1, "1812", 512, 32, 15, 4096, SectorLayoutE, Lpc18xx},  // 112
    {0xF001D830, 0x00, 1, "1813", 512, 32, 11, 4096, SectorLayoutE, Lpc18xx},  // 113
    {0xF001D830, 0x00, 1, "1815", 768, 32, 13, 4096, SectorLayoutE, Lpc18xx},  // 114
    {0xF001D830, 0x00, 1, "1817", 1024, 32, 15, 4096, SectorLayoutE, Lpc18xx},  // 115
    {0xF00A9B3C, 0x00, 1, "1820", 0, 32, 0, 4096, SectorLayoutE, Lpc18xx},  // 116
    {0xF001D830, 0x00, 1, "1822", 512, 32, 15, 4096, SectorLayoutE, Lpc18xx},  // 117
    {0xF001D830, 0x00, 1, "1823", 512, 32, 11, 4096, SectorLayoutE, Lpc18xx},  // 118
    {0xF001D830, 0x00, 1, "1825", 768, 32, 13, 4096, SectorLayoutE, Lpc18xx},  // 119
    {0xF001D830, 0x00, 1, "1827", 1024, 32, 15, 4096, SectorLayoutE, Lpc18xx},  // 120
    {0xF0009A30, 0x00, 1, "1830", 0, 32, 0, 4096, SectorLayoutE, Lpc18xx},  // 121
    {0xF001DA30, 0x44, 1, "1833", 512, 32, 11, 4096, SectorLayoutE, Lpc18xx},  // 122
    {0xF001DA30, 0x00, 1, "1837", 1024, 32, 15, 4096, SectorLayoutE, Lpc18xx},  // 123
    {0xF0009830, 0x00, 1, "1850", 0, 32, 0, 4096, SectorLayoutE, Lpc18xx},  // 124
    {0xF001D830, 0x44, 1, "1853", 512, 32, 11, 4096, SectorLayoutE, Lpc18xx},  // 125
    {0xF001D830, 0x00, 1, "1857", 1024, 32, 15, 4096, SectorLayoutE, Lpc18xx},  // 126
    {0x0004FF11, 0x00, 0, "2103", 32, 8, 8, 4096, SectorLayoutB, Lpc2xxx},  // 127
    {0xFFF0FF12, 0x00, 0, "2104", 128, 16, 15, 8192, SectorLayoutA, Lpc2xxx},  // 128
    {0xFFF0FF22, 0x00, 0, "2105", 128, 32, 15, 8192, SectorLayoutA, Lpc2xxx},  // 129
    {0xFFF0FF32, 0x00, 0, "2106", 128, 64, 15, 8192, SectorLayoutA, Lpc2xxx},  // 130
    {0x0201FF01, 0x00, 0, "2109", 64, 8, 8, 4096, SectorLayoutC, Lpc2xxx},  // 131
    {0x0101FF12, 0x00, 0, "2114", 128, 16, 15, 8192, SectorLayoutA, Lpc2xxx},  // 132
    {0x0201FF12, 0x00, 0, "2119", 128, 16, 15, 8192, SectorLayoutA, Lpc2xxx},  // 133
    {0x0101FF13, 0x00, 0, "2124", 256, 16, 17, 8192, SectorLayoutD, Lpc2xxx},  // 134
    {0x0201FF13, 0x00, 0, "2129", 256, 16, 17, 8192, SectorLayoutD, Lpc2xxx},  // 135
    {0x0002FF01, 0x00, 0, "2131", 32, 8, 8, 4096, SectorLayoutF, Lpc2xxx},  // 136
    {0x0002FF11, 0x00, 0, "2132", 64, 16, 9, 4096, SectorLayoutF, Lpc2xxx},  // 137
    {0x0002FF12, 0x00, 0, "2134", 128, 16, 11, 4096, SectorLayoutF, Lpc2xxx},  // 138
    {0x0002FF23, 0x00, 0, "2136", 256, 32, 15, 4096, SectorLayoutF, Lpc2xxx},  // 139
    {0x0002FF25, 0x00, 0, "2138", 512, 32, 27, 4096, SectorLayoutF, Lpc2xxx},  // 140
    {0x0402FF01, 0x00, 0, "2141", 32, 8, 8, 4096, SectorLayoutF, Lpc2xxx},  // 141
    {0x0402FF11, 0x00, 0, "2142", 64, 16, 9, 4096, SectorLayoutF, Lpc2xxx},  // 142
    {0x0402FF12, 0x00, 0, "2144", 128, 16, 11, 4096, SectorLayoutF, Lpc2xxx},  // 143
    {0x0402FF23, 0x00, 0, "2146", 256, 40, 15, 4096, SectorLayoutF, Lpc2xxx},  // 144
    {0x0402FF25, 0x00, 0, "2148", 512, 40, 27, 4096, SectorLayoutF, Lpc2xxx},  // 145
    {0x0301FF13, 0x00, 0, "2194", 256, 16, 17, 8192, SectorLayoutD, Lpc2xxx},  // 146
    {0x0301FF12, 0x00, 0, "2210", 0, 16, 0, 8192, SectorLayoutA, Lpc2xxx},  // 147
    {0x0401FF12, 0x00, 0, "2212", 128, 16, 15, 8192, SectorLayoutA, Lpc2xxx},  // 148
    {0x0601FF13, 0x00, 0, "2214", 256, 16, 17, 8192, SectorLayoutD, Lpc2xxx},  // 149
    {0x0401FF13, 0x00, 0, "2292", 256, 16, 17, 8192, SectorLayoutD, Lpc2xxx},  // 150
    {0x0501FF13, 0x00, 0, "2294", 256, 16, 17, 8192, SectorLayoutD, Lpc2xxx},  // 151
    {0x1600F701, 0x00, 0, "2361", 128, 34, 11, 4096, SectorLayoutF, Lpc2xxx},  // 152
    {0x1600FF22, 0x00, 0, "2362", 128, 34, 11, 4096, SectorLayoutF, Lpc2xxx},  // 153
    {0x0603FB02, 0x00, 0, "2364", 128, 34, 11, 4096, SectorLayoutF, Lpc2xxx},  // 154
    {0x1600F902, 0x00, 0, "2364", 128, 34, 11, 4096, SectorLayoutF, Lpc2xxx},  // 155
    {0x1600E823, 0x00, 0, "2365", 256, 58, 15, 4096, SectorLayoutF, Lpc2xxx},  // 156
    {0x0603FB23, 0x00, 0, "2366", 256, 58, 15, 4096, SectorLayoutF, Lpc2xxx},  // 157
    {0x1600F923, 0x00, 0, "2366", 256, 58, 15, 4096, SectorLayoutF, Lpc2xxx},  // 158
    {0x1600E825, 0x00, 0, "2367", 512, 58, 28, 4096, SectorLayoutF, Lpc2xxx},  // 159
    {0x0603FB25, 0x00, 0, "2368", 512, 58, 28, 4096, SectorLayoutF, Lpc2xxx},  // 160
    {0x1600F925, 0x00, 0, "2368", 512, 58, 28, 4096, SectorLayoutF, Lpc2xxx},  // 161
    {0x1700E825, 0x00, 0, "2377", 512, 58, 28, 4096, SectorLayoutF, Lpc2xxx},  // 162
    {0x0703FF25, 0x00, 0, "2378", 512, 58, 28, 4096, SectorLayoutF, Lpc2xxx},  // 163
    {0x1600FD25, 0x00, 0, "2378", 512, 58, 28, 4096, SectorLayoutF, Lpc2xxx},  // 164
    {0x1700FD25, 0x00, 0, "2378", 512, 58, 28, 4096, SectorLayoutF, Lpc2xxx},  // 165
    {0x1700FF35, 0x00, 0, "2387", 512, 98, 28, 4096, SectorLayoutF, Lpc2xxx},  // 166
    {0x1800F935, 0x00, 0, "2387", 512, 98, 28, 4096, SectorLayoutF, Lpc2xxx},  // 167
    {0x1800FF35, 0x00, 0, "2388", 512, 98, 28, 4096, SectorLayoutF, Lpc2xxx},  // 168
    {0x1500FF35, 0x00, 0, "2458", 512, 98, 28, 4096, SectorLayoutF, Lpc2xxx},  // 169
    {0x1600FF30, 0x00, 0, "2460", 0, 98, 0, 4096, SectorLayoutF, Lpc2xxx},  // 170
    {0x1600FF35, 0x00, 0, "2468", 512, 98, 28, 4096, SectorLayoutF, Lpc2xxx},  // 171
    {0x1701FF30, 0x00, 0, "2470", 0, 98, 0, 4096, SectorLayoutF, Lpc2xxx},  // 172
    {0x1701FF35, 0x00, 0, "2478", 512, 98, 28, 4096, SectorLayoutF, Lpc2xxx},  // 173
    {0xA00A8B3F, 0x00, 1, "4310", 0, 168, 0, 4096, SectorLayoutE, Lpc43xx},  // 174
    {0xA00BCB3F, 0x80, 1, "4312", 512, 104, 15, 4096, SectorLayoutE, Lpc43xx},  // 175
    {0xA00BCB3F, 0x44, 1, "4313", 512, 104, 11, 4096, SectorLayoutE, Lpc43xx},  // 176
    {0xA001CB3F, 0x22, 1, "4315", 768, 136, 13, 4096, SectorLayoutE, Lpc43xx},  // 177
    {0xA001CB3F, 0x00, 1, "4317", 1024, 136, 15, 4096, SectorLayoutE, Lpc43xx},  // 178
    {0xA0008B3C, 0x00, 1, "4320", 0, 200, 0, 4096, SectorLayoutE, Lpc43xx},  // 179
    {0xA00BCB3C, 0x80, 1, "4322", 512, 104, 15, 4096, SectorLayoutE, Lpc43xx},  // 180
    {0xA00BCB3C, 0x44, 1, "4323", 512, 104, 11, 4096, SectorLayoutE, Lpc43xx},  // 181
    {0xA001CB3C, 0x22, 1, "4325", 768, 136, 13, 4096, SectorLayoutE, Lpc43xx},  // 182
    {0xA001CB3C, 0x00, 1, "4327", 1024, 136, 15, 4096, SectorLayoutE, Lpc43xx},  // 183
    {0xA0000A30, 0x00, 1, "4330", 0, 264, 0, 4096, SectorLayoutE, Lpc43xx},  // 184
    {0xA001CA30, 0x44, 1, "4333", 512, 512, 11, 4096, SectorLayoutE, Lpc43xx},  // 185
    {0xA001CA30, 0x00, 1, "4337", 1024, 512, 15, 4096, SectorLayoutE, Lpc43xx},  // 186
    {0xA0000830, 0x00, 1, "4350", 0, 264, 0, 4096, SectorLayoutE, Lpc43xx},  // 187
    {0xA001C830, 0x44, 1, "4353", 512, 512, 11, 4096, SectorLayoutE, Lpc43xx},  // 188
    {0xA001C830, 0x00, 1, "4357", 1024, 512, 15, 4096, SectorLayoutE, Lpc43xx},  // 189

    // The LPC8xx parts after the LPC81x: the same boot ROM traits (raw data,
    // 1 KiB sectors, 64-byte pages, copies of 64 to 1024 bytes on 64-byte
    // boundaries, the CRC command). Part IDs: LPC82x UM10800 T324, LPC84x
    // UM11029 T29 (NXP manuals); LPC83x UM11021 T317, LPC80x UM11045/UM11065
    // T21 as a secondary table cites them, with the LPC83x/80x sizes.
    // Remembered, not read in a manual: the LPC82x and LPC84x sizes, the
    // packages of the LPC83x and LPC80x IDs (only 0x8022 "M011" and 0x8043
    // "M111" are cited); names are for the log only.
    {0x00008221, 0x00, 0, "822M101JHI33", 16, 4, 16, 1024, SectorLayoutI, Lpc8xx},  // 190
    {0x00008222, 0x00, 0, "822M101JDH20", 16, 4, 16, 1024, SectorLayoutI, Lpc8xx},  // 191
    {0x00008241, 0x00, 0, "824M201JHI33", 32, 8, 32, 1024, SectorLayoutJ, Lpc8xx},  // 192
    {0x00008242, 0x00, 0, "824M201JDH20", 32, 8, 32, 1024, SectorLayoutJ, Lpc8xx},  // 193
    {0x00008322, 0x00, 0, "832M101FDH20", 16, 4, 16, 1024, SectorLayoutI, Lpc8xx},  // 194
    {0x00008341, 0x00, 0, "834M101FHI33", 32, 4, 32, 1024, SectorLayoutJ, Lpc8xx},  // 195
    // LPC84x: UM11029 Rev 1.0 T29 gives 0x8442 for both JBD48 and JHI48;
    // Rev 1.7 (DEVICE_ID, as cited) gives 0x8443 for JHI48. Both are taken.
    {0x00008441, 0x00, 0, "844M201JBD64", 64, 8, 64, 1024, SectorLayoutJ, Lpc8xx},  // 196
    {0x00008442, 0x00, 0, "844M201(JBD48,JHI48)", 64, 8, 64, 1024, SectorLayoutJ, Lpc8xx},  // 197
    {0x00008443, 0x00, 0, "844M201JHI48", 64, 8, 64, 1024, SectorLayoutJ, Lpc8xx},  // 198
    {0x00008444, 0x00, 0, "844M201JHI33", 64, 8, 64, 1024, SectorLayoutJ, Lpc8xx},  // 199
    {0x00008451, 0x00, 0, "845M301JBD64", 64, 16, 64, 1024, SectorLayoutJ, Lpc8xx},  // 200
    {0x00008452, 0x00, 0, "845M301JBD48", 64, 16, 64, 1024, SectorLayoutJ, Lpc8xx},  // 201
    {0x00008453, 0x00, 0, "845M301JHI48", 64, 16, 64, 1024, SectorLayoutJ, Lpc8xx},  // 202
    {0x00008454, 0x00, 0, "845M301JHI33", 64, 16, 64, 1024, SectorLayoutJ, Lpc8xx},  // 203
    {0x00008021, 0x00, 0, "802M001JDH20", 16, 2, 16, 1024, SectorLayoutI, Lpc8xx},  // 204
    {0x00008022, 0x00, 0, "802M011JDH20", 16, 2, 16, 1024, SectorLayoutI, Lpc8xx},  // 205
    {0x00008023, 0x00, 0, "802M001JDH16", 16, 2, 16, 1024, SectorLayoutI, Lpc8xx},  // 206
    {0x00008024, 0x00, 0, "802M001JHI33", 16, 2, 16, 1024, SectorLayoutI, Lpc8xx},  // 207
    {0x00008040, 0x00, 0, "804UK", 32, 4, 32, 1024, SectorLayoutJ, Lpc8xx},  // 208
    {0x00008041, 0x00, 0, "804M101JDH20", 32, 4, 32, 1024, SectorLayoutJ, Lpc8xx},  // 209
    {0x00008042, 0x00, 0, "804M101JDH24", 32, 4, 32, 1024, SectorLayoutJ, Lpc8xx},  // 210
    {0x00008043, 0x00, 0, "804M111JDH24", 32, 4, 32, 1024, SectorLayoutJ, Lpc8xx},  // 211
    {0x00008044, 0x00, 0, "804M101JHI33", 32, 4, 32, 1024, SectorLayoutJ, Lpc8xx},  // 212
};

// Finds a part by the first ID word alone and returns its row number, the index that LpcFamilyOf
// and VariantOfRow take. Neither the second byte nor the flag for the second word is looked at, so
// for parts that share a first word the choice falls to row order: 0xA001CB3F stands in row 177
// (4315, byte 0x22) and row 178 (4317, byte 0x00), and the answer is 178. To tell such parts
// apart, call FindPartWithSecondWord.
uint32_t FindPart(uint32_t partId)
{
    // The rows are not sorted by ID, so the search is linear. Going downwards makes the last of
    // several equal IDs win: 0x0998802B is in rows 57 and 59 and gives 59. A new row with an ID
    // already present therefore changes the result if it is placed below the others. The condition
    // must stay at row >= 1: row is unsigned, so a test for >= 0 would always hold, and the
    // decrement from 0 would wrap far outside the table.
    for (uint32_t row = LpcPartRows - 1; row >= 1; --row)
        if (LpcParts[row].PartId == partId)
            return row;
    // Row 0 doubles as "not found" and is still a valid index. LpcFamilyOf turns it into the row
    // of no part, with an empty name and RamStart 0, and asking that family for its RAM ends the
    // run.
    return 0;
}

// Finds a part whose first ID word and second byte both match, for IDs that several parts share:
// 0xA001CA30 with byte 0x44 is row 185 (4333, 11 sectors), with byte 0x00 row 186 (4337, 15
// sectors). There is no fallback to the first word alone: 0xA00BCB3F is listed with 0x80 and 0x44,
// so with 0x00 the result is 0. The flag for the second word is not checked; rows without it hold
// byte 0x00 and match only a second word whose low byte is zero.
uint32_t FindPartWithSecondWord(uint32_t partId, uint32_t secondWord)
{
    // Only the low byte of the second word takes part in the match. A word of 0x12345622 is
    // reduced to 0x22 and finds the 4315; compared whole, it would match no row, because the table
    // stores just that byte.
    uint32_t secondByte = secondWord & 0xFFu;
    // Both keys must match in the same row, and the downward order again decides between rows
    // where both are equal. For 0xF001D830, byte 0x44 gives row 125 (1853); byte 0x00 stands in
    // several rows and gives the highest, 126 (1857). A row added with the same pair of keys takes
    // precedence over those above it in the table.
    for (uint32_t row = LpcPartRows - 1; row >= 1; --row)
        if (LpcParts[row].PartId == partId && LpcParts[row].SecondWordByte == secondByte)
            return row;
    // As in FindPart, 0 is the unknown part. It covers both an unlisted first word and a listed
    // one whose second byte fits no row; a caller that needs to know which of the two happened can
    // ask FindPart with the same first word.
    return 0;
}
