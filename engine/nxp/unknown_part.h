// The words for a part ID that is not in the part table: the "Reason:" line
// printed after "Read part ID: unknown (0x...)", which says what the ID is,
// names the family when the ID belongs to one this tool does not program,
// and points to -detectonly.
#pragma once

#include <cstddef>
#include <cstdint>

// The family of a part ID that this tool knows of but does not support
// ("LPC15xx", "LPC11U6x/E6x", "LPC546xx"), or null.
const char* UnsupportedFamilyOf(uint32_t partId);

// The "Reason: ..." line, with its line end, for a part that the table does
// not hold: `partId` as read, and `secondWord` as read (0 when none was),
// which matters only for an ID whose rows need the second word.
void UnknownPartInWords(uint32_t partId, uint32_t secondWord, char* text, std::size_t size);

// Prints UnknownPartInWords at level 1.
void ReportUnknownPart(uint32_t partId, uint32_t secondWord);
