// The family table: the facts the dialogue asks instead of comparing a
// part's ChipVariant, and the parts that differ from their family.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "engine/nxp/lpc_families.h"
#include "engine/nxp/lpc_parts.h"

namespace {

// A mention of a family by its ChipVariant, in code (comments left out).
bool MentionsVariantInCode(const std::string& line)
{
    static const std::regex variant(R"(\b(Lpc43xx|Lpc2xxx|Lpc18xx|Lpc17xx|Lpc13xx|Lpc11xx|Lpc8xx|ChipVariant)\b)");
    std::string code = line.substr(0, line.find("//"));
    return std::regex_search(code, variant);
}

uint32_t RowOf(const char* name)
{
    for (uint32_t row = 1; row < LpcPartRows; ++row)
        if (std::string(LpcParts[row].PartName) == name)
            return row;
    ADD_FAILURE() << "no part " << name;
    return 0;
}

}  // namespace

// Only the part table and the family table know which family a part is:
// every other file of the programs (engine, window, console, gang) asks the
// family row.
TEST(FamilyTable, NoEngineFileComparesVariants)
{
    EXPECT_TRUE(MentionsVariantInCode("    if (variant == Lpc8xx)"));
    EXPECT_TRUE(MentionsVariantInCode("uint32_t v = part.ChipVariant; // raw"));
    EXPECT_FALSE(MentionsVariantInCode("    bool Raw;  // raw data (Lpc8xx)"));

    namespace fs = std::filesystem;
    const std::vector<std::string> tables = {"lpc_parts.h", "lpc_parts.cpp", "lpc_families.cpp"};
    int files = 0;
    for (const char* folder : {"engine", "app", "console", "gang"})
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(ROZ_SOURCE_DIR) / folder)) {
        std::string name = entry.path().filename().string();
        std::string ext = entry.path().extension().string();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h"))
            continue;
        ++files;
        if (std::find(tables.begin(), tables.end(), name) != tables.end())
            continue;
        std::ifstream in(entry.path());
        std::string line;
        for (int number = 1; std::getline(in, line); ++number)
            EXPECT_FALSE(MentionsVariantInCode(line)) << entry.path().string() << ":" << number << ": " << line;
    }
    EXPECT_GT(files, 20);  // the scan found the sources
}

// A part that differs from its family has its own value; the others, and
// the row of no part, keep the family's.
TEST(FamilyTable, PartsDifferFromTheirFamilyWhereListed)
{
    struct Case {
        uint32_t Row;
        uint32_t Window;
        uint32_t RamBase;
    };
    const Case cases[] = {
        {RowOf("1768"), 512, 0x10000200u},  // Lpc17xx
        {RowOf("1778"), 0, 0x10000200u},    // LPC177x: flash from address 0
        {RowOf("1788"), 0, 0x10000200u},    // LPC178x: user report
        {RowOf("812M101FDH20"), 512, 0x10000270u},
        {RowOf("2148"), 64, 0x40000200u},
        {0, 0, 0},
        {LpcPartRows, 0, 0},
        {0xFFFFFFFFu, 0, 0},
    };
    for (const Case& c : cases) {
        LpcFamily family = LpcFamilyOf(c.Row);
        EXPECT_EQ(family.BootRomWindow, c.Window) << "row " << c.Row;
        EXPECT_EQ(BootRomWindowBytes(c.Row), c.Window) << "row " << c.Row;
        EXPECT_EQ(family.RamBase, c.RamBase) << "row " << c.Row;
    }
    EXPECT_STREQ(LpcFamilyOf(0).Name, "");
    EXPECT_EQ(LpcFamilyOf(0).RamStart, 0u);
}

// Every part's copy block is a size its family's copy command accepts, and
// the buffer below it lies in the RAM.
TEST(FamilyTable, EveryPartCopiesASizeItsFamilyAccepts)
{
    for (uint32_t row = 1; row < LpcPartRows; ++row) {
        const LpcPart& p = LpcParts[row];
        LpcFamily family = LpcFamilyOf(row);
        SCOPED_TRACE("row " + std::to_string(row) + " LPC" + p.PartName + " " + family.Name);
        ASSERT_NE(family.RamStart, 0u);
        bool accepted = false;
        for (uint32_t size : family.CopySizes)
            accepted = accepted || (size != 0 && size == p.CopyBlockSize);
        EXPECT_TRUE(accepted) << p.CopyBlockSize;
        EXPECT_GE(family.RamBase, family.RamStart);
    }
}
