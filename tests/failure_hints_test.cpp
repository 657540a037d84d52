// Failures explained: every failure code in words, the hint after a failed
// synchronisation decided from what the device sent (simulated faults over
// a pseudo-terminal), a line that holds the port's output with XOFF, and a
// console program whose standard output goes away.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/failure_words.h"
#include "engine/hooks.h"
#include "engine/nxp/isp_status.h"
#include "support/engine_run.h"
#include "support/firmware_files.h"
#include "support/log_capture.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string Words(int code)
{
    char text[200];
    FailureInWords(code, text, sizeof text);
    return text;
}

// ------------------------------------------------------- failure in words

TEST(FailureWordsTest, EveryCodeFamilyIsNamed)
{
    struct Case {
        int Code;
        const char* Words;
    };
    const Case cases[] = {
        {1, "Reason: the command line, a firmware file or the detected part (see the message above).\n"},
        {2, "Reason: the serial port could not be opened.\n"},
        {3, "Reason: the serial port refused its settings (baud rate or XON/XOFF).\n"},
        {4097, "Reason: no answer from the boot loader to \"?\" (synchronisation).\n"},
        {4098, "Reason: the boot loader did not confirm the synchronisation (\"Synchronized\" without \"OK\").\n"},
        {4099, "Reason: the boot loader did not accept the crystal frequency.\n"},
        {4100, "Reason: no answer to the boot-code version command (K).\n"},
        {4101, "Reason: no or incomplete answer to the part-ID command (J).\n"},
        {4102, "Reason: a data line or raw data block came back wrong while writing to RAM.\n"},
        {4103, "Reason: a block checksum was rejected three times while writing to RAM.\n"},
        {4104, "Reason: the last block checksum was rejected three times while writing to RAM.\n"},
        {4105, "Reason: the firmware image is too large for the part.\n"},
        {4106, "Reason: synchronisation aborted (Escape, Ctrl-C, or no answer within the attempts allowed).\n"},
        {4107, "Reason: sending stopped: the port's output was held by an XOFF from the device.\n"},
        {0x1110, "Reason: unlock (U) refused by the boot loader: INVALID_CODE.\n"},
        {0x11FF, "Reason: unlock (U) failed: no status in the boot loader's answer.\n"},
        {0x120B, "Reason: prepare sectors for erase or write (P) refused by the boot loader: BUSY.\n"},
        {0x1308, "Reason: erase sectors (E) refused by the boot loader: SECTOR_NOT_BLANK.\n"},
        {0x1413, "Reason: write to RAM (W) refused by the boot loader: CODE_READ_PROTECTION_ENABLED.\n"},
        {0x1507, "Reason: prepare sector for the copy (P) refused by the boot loader: INVALID_SECTOR.\n"},
        {0x1609,
         "Reason: copy RAM to flash (C) or compare (M) refused by the boot loader: "
         "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION.\n"},
        {0x160A, "Reason: copy RAM to flash (C) or compare (M) refused by the boot loader: COMPARE_ERROR.\n"},
        {0x1700, "Reason: start the new code (G) failed: the boot loader's answer did not echo the command.\n"},
        {0x1713, "Reason: start the new code (G) refused by the boot loader: CODE_READ_PROTECTION_ENABLED.\n"},
        {0x180C, "Reason: set the active boot flash bank (S) refused by the boot loader: PARAM_ERROR.\n"},
        {0x182C, "Reason: set the active boot flash bank (S) refused by the boot loader: unknown status 44.\n"},
        {0, "Reason: unknown failure code 0.\n"},
        {0x1900, "Reason: unknown failure code 6400.\n"},
        {-1, "Reason: unknown failure code -1.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Code);
        EXPECT_EQ(Words(c.Code), c.Words);
    }
    char small[8];
    FailureInWords(0x1609, small, sizeof small);
    EXPECT_STREQ(small, "Reason:");
}

// The status names are the boot loader's own: each is the start of the
// status message the engine prints, with blanks as underscores.
TEST(FailureWordsTest, StatusNamesMatchTheStatusMessages)
{
    LogCapture log;
    int savedVerbosity = Verbosity;
    Verbosity = 1;
    for (unsigned status = 0; status < 20; ++status) {
        SCOPED_TRACE(status);
        log.Clear();
        ReportIspStatus(static_cast<uint8_t>(status));
        std::string message = log.Text();
        std::string head = message.substr(0, message.find_first_of(":\n"));
        for (char& c : head)
            if (c == ' ')
                c = '_';
        ASSERT_NE(IspStatusName(static_cast<uint8_t>(status)), nullptr);
        EXPECT_EQ(head, IspStatusName(static_cast<uint8_t>(status)));
    }
    EXPECT_EQ(IspStatusName(20), nullptr);
    EXPECT_EQ(IspStatusName(255), nullptr);
    Verbosity = savedVerbosity;
}

}  // namespace
