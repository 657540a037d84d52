// A part ID that is not in the part table, in words.
#include "engine/nxp/unknown_part.h"

#include <cstdio>

#include "engine/hooks.h"
#include "engine/nxp/lpc_parts.h"

namespace {

// Part IDs of families that answer the same boot loader dialogue but that
// the part table does not hold (their sectors, RAM and data format are not
// known well enough to program them). From a table that cites the NXP user
// manuals: LPC15xx UM10736 T489, LPC11U6x/E6x UM10732 T377, LPC546xx
// UM10912 T232.
struct FamilyPattern {
    uint32_t Mask;
    uint32_t Value;
    const char* Family;
};

const FamilyPattern UnsupportedFamilies[] = {
    {0xFFFFFF00u, 0x00001500u, "LPC15xx"},       // 0x1517 to 0x1519, 0x1547 to 0x1549
    {0xFFFFFFFFu, 0x0000DCC8u, "LPC11U6x/E6x"},  // U66
    {0xFFFFFFFFu, 0x0000DCC1u, "LPC11U6x/E6x"},  // E66
    {0xFFFFFFFFu, 0x0000BC88u, "LPC11U6x/E6x"},  // U67
    {0xFFFFFFFFu, 0x0000BC80u, "LPC11U6x/E6x"},  // U67
    {0xFFFFFFFFu, 0x0000BC81u, "LPC11U6x/E6x"},  // E67
    {0xFFFFFFFFu, 0x00007C08u, "LPC11U6x/E6x"},  // U68
    {0xFFFFFFFFu, 0x00007C00u, "LPC11U6x/E6x"},  // U68
    {0xFFFFFFFFu, 0x00007C01u, "LPC11U6x/E6x"},  // E68
    {0xFFFFFF00u, 0x7F954600u, "LPC546xx"},      // the J256 parts, 0x7F95460x
    {0xFFFFFF00u, 0xFFF54600u, "LPC546xx"},      // the J512 parts, 0xFFF54608, ...18, ...28
};

}  // namespace

const char* UnsupportedFamilyOf(uint32_t partId)
{
    for (const FamilyPattern& p : UnsupportedFamilies)
        if ((partId & p.Mask) == p.Value)
            return p.Family;
    return nullptr;
}

void UnknownPartInWords(uint32_t partId, uint32_t secondWord, char* text, std::size_t size)
{
    if (size == 0)
        return;
    unsigned long id = static_cast<unsigned long>(partId);
    uint32_t row = FindPart(partId);
    if (row != 0 && LpcParts[row].UsesSecondWord) {
        std::snprintf(text, size, "part ID 0x%08lX with second word 0x%08lX is not in the table of known parts",
                      id, static_cast<unsigned long>(secondWord));
    } else if (partId == 0) {
        std::snprintf(text, size,
                      "the boot loader's answer to the part-ID command (J) held no part ID (read as 0x00000000), "
                      "so the part is not in the table of known parts");
    } else if (const char* family = UnsupportedFamilyOf(partId)) {
        std::snprintf(text, size,
                      "part ID 0x%08lX is not in the table of known parts: it is an %s, a family this tool does "
                      "not support",
                      id, family);
    } else {
        std::snprintf(text, size, "part ID 0x%08lX is not in the table of known parts", id);
    }
}

void ReportUnknownPart(uint32_t partId, uint32_t secondWord, bool detectOnly)
{
    char text[300];
    UnknownPartInWords(partId, secondWord, text, sizeof text);
    // A detection has done what it was asked: the words are its finding.
    if (detectOnly)
        DiagPrintf(2, "Not supported: %s.\n", text);
    else
        DiagPrintf(1, "Reason: %s.\n", text);
}
