// Every failure code in words: the line a front end prints after
// "Error number N occured!", naming the step that failed and the boot
// loader's status by its name, or the tool's own reason.
#pragma once

#include <cstddef>
#include <cstdint>

// The boot loader's name of a status code ("SECTOR_NOT_BLANK"), or null for
// a code that has none (20 and above).
const char* IspStatusName(uint8_t status);

// The words for `code` as one line with its line end, in text (cut to size).
void FailureInWords(int code, char* text, std::size_t size);

// Prints FailureInWords at level 0.
void ReportFailureInWords(int code);
