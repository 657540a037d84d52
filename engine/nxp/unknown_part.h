// The words for a part ID that is not in the part table, printed after
// "Read part ID: unknown (0x...)" (and the unique ID): they say what the ID
// is and name the family when the ID belongs to one this tool does not
// program. What to do about it is the failure code's to say (UnknownPartCode,
// engine/failure_words.cpp), in each front end's own words.
#pragma once

#include <cstddef>
#include <cstdint>

// The family of a part ID that this tool knows of but does not support
// ("LPC15xx", "LPC11U6x/E6x", "LPC546xx"), or null.
const char* UnsupportedFamilyOf(uint32_t partId);

// The words, without line end, for a part that the table does not hold:
// `partId` as read, and `secondWord` as read (0 when none was), which
// matters only for an ID whose rows need the second word.
void UnknownPartInWords(uint32_t partId, uint32_t secondWord, char* text, std::size_t size);

// Prints them: in a run that ends on the part, as "Reason: ...\n" at level 1
// (the run's first reason line); in a detect-only run, which succeeds, as
// "Not supported: ...\n" at level 2.
void ReportUnknownPart(uint32_t partId, uint32_t secondWord, bool detectOnly);
