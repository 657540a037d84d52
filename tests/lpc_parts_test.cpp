#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/hooks.h"
#include "engine/isp_context.h"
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

// Rows of the parts reference: "| Row | PartId | ... |" lines whose first
// cell is a number.
std::vector<ReferenceRow> ReadReference()
{
    std::ifstream in(std::string(ROZ_SOURCE_DIR) + "/tests/data/lpc_parts_reference.md");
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
    const uint32_t* const layouts[] = {SectorLayoutA, SectorLayoutB, SectorLayoutC,
                                       SectorLayoutD, SectorLayoutE, SectorLayoutF,
                                       SectorLayoutG, SectorLayoutH, SectorLayoutI};
    for (int i = 0; i < 9; ++i)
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
    ASSERT_EQ(reference.size(), 189u);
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
        if (row >= 73 && row <= 77) {
            // The table gives 32 sectors for a 30-entry layout; users clamp.
            EXPECT_EQ(p.SectorCount, 32u);
            EXPECT_EQ(entries, 30u);
        } else {
            EXPECT_LE(p.SectorCount, entries);
        }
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
