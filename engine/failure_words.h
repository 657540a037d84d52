// Every failure code in words: the line a front end prints after
// "Error number N occured!", naming the step that failed and the boot
// loader's status by its name, or the tool's own reason.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/hooks.h"

// The boot loader's name of a status code ("SECTOR_NOT_BLANK"), or null for
// a code that has none (20 and above).
const char* IspStatusName(uint8_t status);

// Whose words: the console program's, which may name its options and keys,
// or the window's, which names what a technician has there (a file's name,
// Escape). Most codes have the same words in both.
enum FailureFace { ConsoleFace, WindowFace };

// The words for `code` as one line with its line end, in text (cut to size).
void FailureInWords(int code, char* text, std::size_t size, FailureFace face = ConsoleFace);

// The same for a failure as it left the engine: when its serial port went
// away, the words say so and what that means for the device, whatever step
// the code names; a failure with a hint gets a second "Reason: " line
// (a firmware that is not Intel HEX: "for a binary file give -bin").
void FailureInWords(const IspFailure& failure, char* text, std::size_t size, FailureFace face = ConsoleFace);

// Prints FailureInWords at level 0.
void ReportFailureInWords(const IspFailure& failure, FailureFace face = ConsoleFace);
void ReportFailureInWords(int code);
