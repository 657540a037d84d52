/*
 * Turns a failure code, or a whole IspFailure, into one or two "Reason: " lines in a buffer of the
 * caller. A lost port takes precedence over the code; otherwise the code is looked up among the
 * tool's own reasons, then among the ranges of the boot loader steps, and a code found in neither
 * is printed as a number. A hint in the failure appends the second line. The tables are constant
 * and writes are bounded by the given size, so the functions share no changing state.
 * ReportFailureInWords does the same with a local buffer and prints the result.
 */
#include "engine/failure_words.h"

#include <cstdio>
#include <cstring>

#include "engine/hooks.h"

namespace {

// The position is the status value: entry 8 is SECTOR_NOT_BLANK, entry 19 the last. An entry
// inserted or removed in the middle would rename every status after it.
const char* const StatusNames[] = {
    "CMD_SUCCESS",
    "INVALID_COMMAND",
    "SRC_ADDR_ERROR",
    "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED",
    "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",
    "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",
    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",
    "BUSY",
    "PARAM_ERROR",
    "ADDR_ERROR",
    "ADDR_NOT_MAPPED",
    "CMD_LOCKED",
    "INVALID_CODE",
    "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",
    "CODE_READ_PROTECTION_ENABLED",
};

// The failure codes that carry a boot-loader status in their low byte.
struct StatusFamily {
    // The low byte is zero, so code - Base is the status itself: 0x1308 belongs to 0x1300,
    // erasing, with status 8.
    int Base;
    // Stands in mid-sentence, before "failed" or "refused by the boot loader", so it has to read
    // as the name of an action.
    const char* Step;
};

// The bases lie at least 0x100 apart, so the ranges do not overlap and a code fits one entry at
// most.
const StatusFamily Families[] = {
    {0x1100, "unlock (U)"},
    {0x1200, "prepare sectors for erase or write (P)"},
    {0x1300, "erase sectors (E)"},
    {0x1400, "write to RAM (W)"},
    {0x1500, "prepare sector for the copy (P)"},
    {0x1600, "copy RAM to flash (C) or compare (M)"},
    {0x1700, "start the new code (G)"},
    {0x1800, "set the active boot flash bank (S)"},
    {0x1900, "read the flash (R), blank check (I) or flash CRC (S)"},
};

// The tool's own codes, in the console program's words and, where those
// name an option or a key the window does not have, in the window's.
struct OwnWords {
    // Matched exactly, and the first match wins, so a second entry with the same code would have
    // no effect.
    int Code;
    // Written without a final full stop, because FailureInWords puts "Reason: " before it and a
    // full stop and line end after it.
    const char* Console;
    const char* Window;  // null: the console's words serve both
};

// Searched before Families, so an entry here can replace the general wording of a boot loader
// status. 0x1913 does this: it would otherwise be status 19 of the 0x1900 family and read as a
// refused flash read.
const OwnWords OwnCodes[] = {
    {1, "the command line, a firmware file or the detected part (see the message above)",
     "the firmware file cannot be used (see the message above)"},
    {2, "the serial port could not be opened", nullptr},
    {3, "the serial port refused its settings (baud rate or XON/XOFF)", nullptr},
    {0x1001, "no answer from the boot loader to \"?\" (synchronisation)", nullptr},
    {0x1002, "the boot loader did not confirm the synchronisation (\"Synchronized\" without \"OK\")", nullptr},
    {0x1003, "the boot loader did not accept the crystal frequency", nullptr},
    {0x1004, "no answer to the boot-code version command (K)", nullptr},
    {0x1005, "no or incomplete answer to the part-ID command (J)", nullptr},
    {0x1006, "a data line or raw data block came back wrong while writing to RAM", nullptr},
    {0x1007, "a block checksum was rejected three times while writing to RAM", nullptr},
    {0x1008, "the last block checksum was rejected three times while writing to RAM", nullptr},
    {0x1009, "the firmware image is too large for the part", nullptr},
    {0x100A, "synchronisation aborted (Escape, Ctrl-C, or no answer within the attempts allowed)",
     "synchronisation aborted (Escape, or no answer within the attempts allowed)"},
    {0x100B, "the RAM image cannot be started: its start address is not among the bytes sent (refused before "
             "erasing)",
     nullptr},
    {0x100C, "sending stopped: the port's output was held by an XOFF from the device", nullptr},
    {0x100D, "a block read from the flash came damaged or short every time it was asked for", nullptr},
    {0x100E, "the device's flash differs from the firmware (see the line above)", nullptr},
    {0x100F, "the file for the flash read could not be written", nullptr},
    {0x1010, "the serial port went away during the terminal, after the new code had started (see the line above)",
     nullptr},
    {0x1011, "the firmware would lock the device's boot loader out for good (code read protection CRP3 or "
             "NO_ISP, see the line above); nothing was changed, -allowcrp programs it anyway",
     "the firmware would lock the device's boot loader out for good (code read protection CRP3 or NO_ISP, see "
     "the line above); nothing was changed"},
    {0x1012, "the device's part is not in the table of known parts (see the line above); -detectonly shows what "
             "it is without changing the device",
     "this tool does not support the device's processor (see the line above); the device was not changed"},
    {0x1013, "the firmware is linked for the part's RAM, not for its flash (refused before erasing, by the "
             "window only)",
     "the file is linked for the device's RAM, not for its flash, so it is not a firmware for the device "
     "(nothing was erased)"},
    {0x1913, "the device's code is read-protected (CRP): it cannot be read or verified", nullptr},
};

const char* OwnReason(int code, FailureFace face)
{
    for (const OwnWords& words : OwnCodes)
        if (words.Code == code)
            return face == WindowFace && words.Window ? words.Window : words.Console;
    // Null sends the caller on to the status families.
    return nullptr;
}

// A run whose port went away failed at whatever step it was in: the step's
// code says nothing about the cause, so the words name the loss instead and
// what it means for the device.
const char* LossReason(int loss)
{
    // RunEngine fills in the value through PortLossOf, which derives it from how far the flash had
    // been changed. PortKept ends in the default branch, and null there lets the failure code
    // speak.
    switch (loss) {
    case PortLostBeforeErasing:
        return "the serial port went away (adapter unplugged or device without power) before anything "
               "was erased: the device is unchanged";
    // PortLossOf gives this value for erasing and programming alike, and also as its fallback for
    // a flash state it does not list, so the words must hold for a partly written device.
    case PortLostWhileProgramming:
        return "the serial port went away (adapter unplugged or device without power) after erasing had "
               "begun: run the update again once the device is back in its boot loader; sector 0 is "
               "written last, so the device stays in its boot loader until an update completes";
    case PortLostAfterProgramming:
        return "the serial port went away (adapter unplugged or device without power) after every sector "
               "was written: the device should start the new firmware when it is powered on again; if it "
               "stays in its boot loader, run the update again";
    default: return nullptr;
    }
}

// A second line for a failure whose likely cause its code does not tell.
const char* HintReason(int hint, FailureFace face)
{
    // Both faces name the same cause but a different remedy: the console has the -bin option,
    // while the window user renames the file. Null means no second line.
    switch (hint) {
    case HintNotIntelHex:
        return face == WindowFace ? "the file does not look like Intel HEX; a binary file's name must end in "
                                    ".bin (rename it)"
                                  : "the file does not look like Intel HEX; for a binary file give -bin";
    default: return nullptr;
    }
}

}  // namespace

const char* IspStatusName(uint8_t status)
{
    // The limit comes from the table's own size, so it follows when names are added. The status is
    // unsigned, which makes the upper bound sufficient.
    return status < sizeof StatusNames / sizeof StatusNames[0] ? StatusNames[status] : nullptr;
}

void FailureInWords(int code, char* text, std::size_t size, FailureFace face)
{
    // With no room even for a terminator, text is not touched. The overload below counts on this
    // when it passes a size of 0 on.
    if (size == 0)
        return;
    // Has to come before the family loop, or the entry for 0x1913 could not take effect.
    if (const char* reason = OwnReason(code, face)) {
        std::snprintf(text, size, "Reason: %s.\n", reason);
        return;
    }
    for (const StatusFamily& family : Families) {
        if (code < family.Base || code > family.Base + 0xFF)
            continue;
        // The range test above leaves 0 to 255, so the cast loses nothing. 0x1609 gives 9, which
        // is reported as SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION under the copy or compare step.
        uint8_t status = static_cast<uint8_t>(code - family.Base);
        const char* name = IspStatusName(status);
        // 255 and 0 stand for answers without a usable status and must be tested before the name.
        // Otherwise 0 would be reported as refused with CMD_SUCCESS, and 255 as an unknown status.
        // Values from 20 to 254 have no name and are printed as numbers.
        if (status == 255)
            std::snprintf(text, size, "Reason: %s failed: no status in the boot loader's answer.\n", family.Step);
        else if (status == 0)
            std::snprintf(text, size, "Reason: %s failed: the boot loader's answer did not echo the command.\n",
                          family.Step);
        else if (name)
            std::snprintf(text, size, "Reason: %s refused by the boot loader: %s.\n", family.Step, name);
        else
            std::snprintf(text, size, "Reason: %s refused by the boot loader: unknown status %u.\n",
                          family.Step, static_cast<unsigned>(status));
        return;
    }
    // Reached by codes outside both tables, in decimal: 0x1000 is printed as 4096.
    std::snprintf(text, size, "Reason: unknown failure code %d.\n", code);
}

void FailureInWords(const IspFailure& failure, char* text, std::size_t size, FailureFace face)
{
    // Looked up first because the step named by the code was merely where the run stood when the
    // port went away.
    const char* loss = LossReason(failure.Loss);
    if (loss && size > 0)
        std::snprintf(text, size, "Reason: %s.\n", loss);
    else
        FailureInWords(failure.Code, text, size, face);
    const char* hint = HintReason(failure.Hint, face);
    // Either branch above has left a terminated text when size is not 0, which strlen needs. For
    // size 0 the length is set to 0, so the test below fails and nothing is appended.
    std::size_t used = size > 0 ? std::strlen(text) : 0;
    // Writing starts on the terminator of the first line, with the rest of the buffer as the
    // limit: after 60 characters in 400 bytes, 340 remain. If the first line filled the buffer,
    // one byte is left and just the terminator is written again.
    if (hint && used < size)
        std::snprintf(text + used, size - used, "Reason: %s.\n", hint);
}

void ReportFailureInWords(const IspFailure& failure, FailureFace face)
{
    // Both lines share this buffer and are cut without notice when they do not fit, so a longer
    // reason or hint has to be measured against it.
    char text[400];
    FailureInWords(failure, text, sizeof text, face);
    DiagPrintf(0, "%s", text);
}

// Wraps the bare code in an IspFailure so that printing has a single path. The face is left at its
// default, so these are the console's words.
void ReportFailureInWords(int code) { ReportFailureInWords(IspFailure{code}); }
