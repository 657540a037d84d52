#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/hooks.h"
#include "engine/isp_context.h"
#include "engine/nxp/lpc_families.h"
#include "engine/nxp/lpc_parts.h"
#include "support/log_capture.h"

namespace {

struct ReferenceRow {
    std::vector<std::string> Cells;  // the ten columns, trimmed
};

std::string Trim(const std::string& s)
{
    size_t b = s.find_first_not_of(' ');
    size_t e = s.find_last_not_of(' ');
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Table rows of a file in tests/data: "| Row | ... |" lines whose first cell
// is a number.
std::vector<ReferenceRow> ReadReference(const char* file = "lpc_parts_reference.md")
{
    std::ifstream in(std::string(ROZ_SOURCE_DIR) + "/tests/data/" + file);
    std::vector<ReferenceRow> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() < 3 || line[0] != '|')
            continue;
        std::vector<std::string> cells;
        std::stringstream ss(line.substr(1));
        std::string cell;
        while (std::getline(ss, cell, '|'))
            cells.push_back(Trim(cell));
        if (!cells.empty() && cells.back().empty())
            cells.pop_back();
        if (cells.empty() || cells[0].empty() || cells[0][0] < '0' || cells[0][0] > '9')
            continue;
        rows.push_back({cells});
    }
    return rows;
}

char LayoutLetter(const uint32_t* layout)
{
    const uint32_t* const layouts[] = {SectorLayoutA, SectorLayoutB, SectorLayoutC, SectorLayoutD,
                                       SectorLayoutE, SectorLayoutF, SectorLayoutG, SectorLayoutH,
                                       SectorLayoutI, SectorLayoutJ};
    for (int i = 0; i < 10; ++i)
        if (layouts[i] == layout)
            return static_cast<char>('A' + i);
    return '?';
}

uint32_t Number(const std::string& text) { return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 0)); }

TEST(LpcPartTable, EveryRowMatchesTheReference)
{
    const std::map<std::string, uint32_t> variants = {
        {"Lpc43xx", Lpc43xx}, {"Lpc2xxx", Lpc2xxx}, {"Lpc18xx", Lpc18xx}, {"Lpc17xx", Lpc17xx},
        {"Lpc13xx", Lpc13xx}, {"Lpc11xx", Lpc11xx}, {"Lpc8xx", Lpc8xx}};
    std::vector<ReferenceRow> reference = ReadReference();
    ASSERT_EQ(reference.size(), LpcPartRows - 1u);
    for (size_t i = 0; i < reference.size(); ++i) {
        const std::vector<std::string>& c = reference[i].Cells;
        ASSERT_EQ(c.size(), 10u) << "reference line for row " << i + 1;
        uint32_t row = Number(c[0]);
        ASSERT_EQ(row, i + 1);
        const LpcPart& p = LpcParts[row];
        SCOPED_TRACE("row " + c[0] + " " + c[3]);
        EXPECT_EQ(p.PartId, Number(c[1]));
        bool uses = c[2] != "-";
        EXPECT_EQ(p.UsesSecondWord, uses ? 1u : 0u);
        EXPECT_EQ(p.SecondWordByte, uses ? Number(c[2]) : 0u);
        EXPECT_STREQ(p.PartName, c[3].c_str());
        EXPECT_EQ(p.FlashKiB, Number(c[4]));
        EXPECT_EQ(p.RamKiB, Number(c[5]));
        EXPECT_EQ(p.SectorCount, Number(c[6]));
        EXPECT_EQ(p.CopyBlockSize, Number(c[7]));
        EXPECT_EQ(std::string(1, LayoutLetter(p.SectorLayout)), c[8]);
        ASSERT_EQ(variants.count(c[9]), 1u) << c[9];
        EXPECT_EQ(p.ChipVariant, variants.at(c[9]));
    }
}

TEST(LpcPartTable, RowZeroIsTheEmptyUnknownPart)
{
    const LpcPart& p = LpcParts[0];
    EXPECT_EQ(p.PartId, 0u);
    EXPECT_EQ(p.SecondWordByte, 0u);
    EXPECT_EQ(p.UsesSecondWord, 0u);
    ASSERT_NE(p.PartName, nullptr);
    EXPECT_STREQ(p.PartName, "");
    EXPECT_EQ(p.FlashKiB | p.RamKiB | p.SectorCount | p.CopyBlockSize | p.ChipVariant, 0u);
    EXPECT_EQ(SectorLayoutEntries(p.SectorLayout), 0u);
}

TEST(LpcPartTable, LayoutsHaveTheirEntriesAndSizes)
{
    struct Case {
        const uint32_t* Layout;
        uint32_t Entries;
        uint32_t SumKiB;
    } cases[] = {
        {SectorLayoutA, 15, 120}, {SectorLayoutB, 8, 32},  {SectorLayoutC, 8, 64},
        {SectorLayoutD, 17, 248}, {SectorLayoutE, 15, 512}, {SectorLayoutF, 28, 504},
        {SectorLayoutG, 32, 128}, {SectorLayoutH, 30, 512}, {SectorLayoutI, 16, 16},
        {SectorLayoutJ, 64, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("layout ") + LayoutLetter(c.Layout));
        ASSERT_EQ(SectorLayoutEntries(c.Layout), c.Entries);
        uint32_t sum = 0;
        for (uint32_t k = 0; k < c.Entries; ++k)
            sum += c.Layout[k];
        EXPECT_EQ(sum, c.SumKiB * 1024);
    }
    // Runs of equal sizes as listed for the split layouts.
    EXPECT_EQ(SectorLayoutD[7], 8192u);
    EXPECT_EQ(SectorLayoutD[8], 65536u);
    EXPECT_EQ(SectorLayoutD[9], 65536u);
    EXPECT_EQ(SectorLayoutD[10], 8192u);
    EXPECT_EQ(SectorLayoutE[7], 8192u);
    EXPECT_EQ(SectorLayoutE[8], 65536u);
    EXPECT_EQ(SectorLayoutF[7], 4096u);
    EXPECT_EQ(SectorLayoutF[8], 32768u);
    EXPECT_EQ(SectorLayoutF[21], 32768u);
    EXPECT_EQ(SectorLayoutF[22], 4096u);
    EXPECT_EQ(SectorLayoutH[15], 4096u);
    EXPECT_EQ(SectorLayoutH[16], 32768u);

    static const uint32_t lookalike[15] = {};
    EXPECT_EQ(SectorLayoutEntries(nullptr), 0u);
    EXPECT_EQ(SectorLayoutEntries(lookalike), 0u);
    EXPECT_EQ(SectorLayoutEntries(SectorLayoutA + 1), 0u);
}

TEST(LpcPartTable, Invariants)
{
    for (uint32_t row = 1; row < LpcPartRows; ++row) {
        const LpcPart& p = LpcParts[row];
        SCOPED_TRACE("row " + std::to_string(row));
        uint32_t entries = SectorLayoutEntries(p.SectorLayout);
        ASSERT_GT(entries, 0u);
        EXPECT_LE(p.SectorCount, entries);
        bool dualWord = p.ChipVariant == Lpc18xx || p.ChipVariant == Lpc43xx;
        EXPECT_EQ(p.UsesSecondWord, dualWord ? 1u : 0u);
        if (!p.UsesSecondWord) {
            EXPECT_EQ(p.SecondWordByte, 0u);
        }
        // A PartId needing the second word never appears in a row without it.
        for (uint32_t other = 1; other < LpcPartRows; ++other) {
            if (LpcParts[other].PartId == p.PartId) {
                EXPECT_EQ(LpcParts[other].UsesSecondWord, p.UsesSecondWord) << "other row " << other;
            }
        }
    }
}

// Copy sizes the boot ROM of each family accepts in its copy command (the
// NXP user manuals' ISP chapters): 64 to 1024 on Lpc8xx; 256 to 4096 on the
// Cortex-M0/M3 parts; 512 to 4096 on Lpc18xx/43xx; the first LPC21xx/22xx
// ROMs also copy 8192.
bool RomAcceptsCopySize(uint32_t variant, uint32_t size)
{
    std::vector<uint32_t> sizes;
    switch (variant) {
    case Lpc8xx: sizes = {64, 128, 256, 512, 1024}; break;
    case Lpc11xx:
    case Lpc13xx:
    case Lpc17xx: sizes = {256, 512, 1024, 4096}; break;
    case Lpc2xxx: sizes = {256, 512, 1024, 4096, 8192}; break;
    case Lpc18xx:
    case Lpc43xx: sizes = {512, 1024, 4096}; break;
    default: break;
    }
    for (uint32_t s : sizes)
        if (s == size)
            return true;
    return false;
}

// Every row agrees with itself: its sectors cover the flash it reports, its
// copy block is a size its boot ROM accepts, and a whole copy block fits
// into the RAM from the write buffer up.
TEST(LpcPartTable, EveryRowIsConsistent)
{
    Verbosity = 2;
    for (uint32_t row = 1; row < LpcPartRows; ++row) {
        const LpcPart& p = LpcParts[row];
        SCOPED_TRACE("row " + std::to_string(row) + " LPC" + p.PartName);
        ASSERT_LE(p.SectorCount, SectorLayoutEntries(p.SectorLayout));
        uint64_t covered = 0;
        for (uint32_t s = 0; s < p.SectorCount; ++s)
            covered += p.SectorLayout[s];
        uint64_t flash = p.FlashKiB * 1024ull;
        if (p.ChipVariant == Lpc18xx || p.ChipVariant == Lpc43xx) {
            // The sectors of bank A; parts with bank B have two equal banks.
            EXPECT_TRUE(covered == flash || 2 * covered == flash) << covered << " of " << flash;
        } else if (p.ChipVariant == Lpc2xxx) {
            // The ARM7 boot loader sits in the top 8 KiB (LPC2138/2148: 12 KiB)
            // of the flash, which the sectors leave out.
            uint64_t bootBlock = flash - covered;
            EXPECT_TRUE(covered <= flash && (bootBlock == 0 || bootBlock == 8192 || bootBlock == 12288))
                << covered << " of " << flash;
        } else {
            EXPECT_EQ(covered, flash);
        }
        EXPECT_TRUE(RomAcceptsCopySize(p.ChipVariant, p.CopyBlockSize)) << p.CopyBlockSize;
        IspContext ctx;
        ctx.DetectedDevice = row;
        uint64_t bufferEnd = ReturnValueLpcRamBase(&ctx) - ReturnValueLpcRamStart(&ctx) + uint64_t{p.CopyBlockSize};
        EXPECT_LE(bufferEnd, p.RamKiB * 1024ull);
        // On the LPC8xx parts it also stays below the top 32 bytes of RAM,
        // which the boot loader's flash commands use (the 1 KiB LPC1110
        // has no room for that; see lpc_parts_changes.md).
        if (p.ChipVariant == Lpc8xx) {
            EXPECT_LE(bufferEnd + 32, p.RamKiB * 1024ull);
        }
    }
}

// The rows listed as changed beside the reference hold their new values.
TEST(LpcPartTable, ListedChangesHoldTheirNewValues)
{
    const std::map<std::string, size_t> columns = {
        {"FlashKiB", 4}, {"RamKiB", 5}, {"SectorCount", 6}, {"CopyBlockSize", 7}, {"SectorLayout", 8}};
    std::vector<ReferenceRow> reference = ReadReference();
    std::vector<ReferenceRow> changes = ReadReference("lpc_parts_changes.md");
    ASSERT_FALSE(changes.empty());
    for (const ReferenceRow& change : changes) {
        const std::vector<std::string>& c = change.Cells;
        ASSERT_EQ(c.size(), 5u);
        SCOPED_TRACE("row " + c[0] + " " + c[2]);
        uint32_t row = Number(c[0]);
        ASSERT_TRUE(row >= 1 && row <= reference.size());
        const std::vector<std::string>& ref = reference[row - 1].Cells;
        EXPECT_EQ(ref[3], c[1]);
        ASSERT_EQ(columns.count(c[2]), 1u);
        EXPECT_EQ(ref[columns.at(c[2])], c[4]);
        EXPECT_NE(c[3], c[4]);
    }
}

TEST(LpcPartSearch, HighestMatchingRowWins)
{
    struct Case {
        uint32_t PartId;
        uint32_t Row;
    } cases[] = {
        {0x00000000, 0},   {0x26013F37, 101}, {0x0998802B, 59}, {0x2998802B, 60},
        {0xF001D830, 126}, {0x00008100, 1},   {0xA001C830, 189}, {0x12345678, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FindPart(c.PartId), c.Row) << std::hex << c.PartId;

    const LpcPart& p = LpcParts[FindPart(0x26013F37)];
    EXPECT_STREQ(p.PartName, "1768");
    EXPECT_EQ(p.FlashKiB, 512u);
    EXPECT_EQ(p.RamKiB, 64u);
    EXPECT_EQ(p.SectorCount, 30u);
    EXPECT_EQ(p.SectorLayout, SectorLayoutH);
    EXPECT_EQ(p.CopyBlockSize, 4096u);
    EXPECT_EQ(p.ChipVariant, static_cast<uint32_t>(Lpc17xx));
    EXPECT_EQ(LpcParts[FindPart(0xF001D830)].UsesSecondWord, 1u);
}

TEST(LpcPartSearch, SecondWordComparesOnlyItsLowByte)
{
    struct Case {
        uint32_t PartId;
        uint32_t SecondWord;
        uint32_t Row;
    } cases[] = {
        {0xF001D830, 0x00000000, 126}, {0xF001D830, 0x00000144, 125}, {0xF001D830, 0x00000022, 0},
        {0xF001D830, 0xFFFFFF00, 126}, {0xA001CB3F, 0x22, 177},        {0xA001CB3F, 0x00, 178},
        {0xF001DA30, 0x44, 122},       {0xF001DA30, 0x00, 123},        {0xA00BCB3F, 0x80, 175},
        {0x00000000, 0x00, 0},         {0x12345678, 0x00, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FindPartWithSecondWord(c.PartId, c.SecondWord), c.Row)
            << std::hex << c.PartId << " " << c.SecondWord;
}

class LpcRamLookup : public ::testing::Test {
protected:
    void SetUp() override { Verbosity = 2; }
    void TearDown() override { Verbosity = 2; }
};

TEST_F(LpcRamLookup, AddressesPerVariant)
{
    struct Case {
        uint32_t Row;
        uint32_t Start;
        uint32_t Base;
    } cases[] = {
        {1, 0x10000000, 0x10000270},   {6, 0x10000000, 0x10000300},   {77, 0x10000000, 0x10000300},
        {78, 0x10000000, 0x10000300},  {101, 0x10000000, 0x10000200}, {111, 0x10000000, 0x10000200},
        {127, 0x40000000, 0x40000200}, {147, 0x40000000, 0x40000200}, {189, 0x10000000, 0x10000200},
    };
    LogCapture log;
    for (const Case& c : cases) {
        IspContext ctx;
        ctx.DetectedDevice = c.Row;
        EXPECT_EQ(ReturnValueLpcRamStart(&ctx), c.Start) << "row " << c.Row;
        EXPECT_EQ(ReturnValueLpcRamBase(&ctx), c.Base) << "row " << c.Row;
    }
    EXPECT_EQ(log.Text(), "");
    EXPECT_EQ(LpcParts[147].SectorCount, 0u);
    EXPECT_EQ(LpcParts[147].RamKiB, 16u);
}

// The LPC8xx parts after the LPC81x, found by every ID the manuals give
// (both values for the LPC844 JHI48), with their sizes and write buffer:
// on the LPC84x above the RAM its boot loader uses (up to 0x10000600).
TEST_F(LpcRamLookup, LaterLpc8xxPartsByIdWithTheirWriteBuffer)
{
    struct Case {
        uint32_t PartId;
        const char* Name;
        uint32_t FlashKiB;
        uint32_t RamKiB;
        uint32_t Base;
    } cases[] = {
        {0x8221, "822M101JHI33", 16, 4, 0x10000270},  {0x8222, "822M101JDH20", 16, 4, 0x10000270},
        {0x8241, "824M201JHI33", 32, 8, 0x10000270},  {0x8242, "824M201JDH20", 32, 8, 0x10000270},
        {0x8322, "832M101FDH20", 16, 4, 0x10000270},  {0x8341, "834M101FHI33", 32, 4, 0x10000270},
        {0x8441, "844M201JBD64", 64, 8, 0x10000600},  {0x8442, "844M201(JBD48,JHI48)", 64, 8, 0x10000600},
        {0x8443, "844M201JHI48", 64, 8, 0x10000600},  {0x8444, "844M201JHI33", 64, 8, 0x10000600},
        {0x8451, "845M301JBD64", 64, 16, 0x10000600}, {0x8452, "845M301JBD48", 64, 16, 0x10000600},
        {0x8453, "845M301JHI48", 64, 16, 0x10000600}, {0x8454, "845M301JHI33", 64, 16, 0x10000600},
        {0x8021, "802M001JDH20", 16, 2, 0x10000270},  {0x8022, "802M011JDH20", 16, 2, 0x10000270},
        {0x8023, "802M001JDH16", 16, 2, 0x10000270},  {0x8024, "802M001JHI33", 16, 2, 0x10000270},
        {0x8040, "804UK", 32, 4, 0x10000270},         {0x8041, "804M101JDH20", 32, 4, 0x10000270},
        {0x8042, "804M101JDH24", 32, 4, 0x10000270},  {0x8043, "804M111JDH24", 32, 4, 0x10000270},
        {0x8044, "804M101JHI33", 32, 4, 0x10000270},
    };
    LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        uint32_t row = FindPart(c.PartId);
        ASSERT_GT(row, 189u) << "after the first table";
        const LpcPart& p = LpcParts[row];
        EXPECT_STREQ(p.PartName, c.Name);
        EXPECT_EQ(p.FlashKiB, c.FlashKiB);
        EXPECT_EQ(p.RamKiB, c.RamKiB);
        EXPECT_EQ(p.SectorCount, c.FlashKiB) << "1 KiB sectors";
        EXPECT_EQ(p.ChipVariant, LpcParts[1].ChipVariant) << "the LPC81x's family";
        IspContext ctx;
        ctx.DetectedDevice = row;
        EXPECT_EQ(ReturnValueLpcRamStart(&ctx), 0x10000000u);
        EXPECT_EQ(ReturnValueLpcRamBase(&ctx), c.Base);
    }
    EXPECT_EQ(log.Text(), "");
    // The first table's LPC8xx rows keep their family's buffer.
    for (uint32_t row = 1; row <= 5; ++row)
        EXPECT_EQ(LpcFamilyOf(row).RamBase, 0x10000270u) << row;
}

TEST_F(LpcRamLookup, UnknownPartEndsTheRunWithCodeOne)
{
    struct Case {
        uint32_t Row;
        const char* StartText;
        const char* BaseText;
    } cases[] = {
        {0, "Error in ReturnValueLpcRamStart (0)\n", "Error in ReturnValueLpcRamBase (0)\n"},
        // A row number past the table is never used as an index.
        {LpcPartRows, "Error in ReturnValueLpcRamStart (0)\n", "Error in ReturnValueLpcRamBase (0)\n"},
        {0xFFFFFFFF, "Error in ReturnValueLpcRamStart (0)\n", "Error in ReturnValueLpcRamBase (0)\n"},
    };
    for (const Case& c : cases) {
        IspContext ctx;
        ctx.DetectedDevice = c.Row;
        LogCapture log;
        try {
            ReturnValueLpcRamStart(&ctx);
            ADD_FAILURE() << "no failure for row " << c.Row;
        } catch (const IspFailure& f) {
            EXPECT_EQ(f.Code, 1);
        }
        EXPECT_EQ(log.Text(), c.StartText);
        log.Clear();
        try {
            ReturnValueLpcRamBase(&ctx);
            ADD_FAILURE() << "no failure for row " << c.Row;
        } catch (const IspFailure& f) {
            EXPECT_EQ(f.Code, 1);
        }
        EXPECT_EQ(log.Text(), c.BaseText);
    }
}

}  // namespace
