#include <gtest/gtest.h>

#include <string>

#include "engine/hooks.h"
#include "engine/nxp/isp_status.h"
#include "support/log_capture.h"

namespace {

class IspStatusTest : public ::testing::Test {
protected:
    void SetUp() override { Verbosity = 1; }
    void TearDown() override { Verbosity = 2; }
    LogCapture Log;
};

TEST_F(IspStatusTest, EveryCodePrintsItsMessage)
{
    struct Case {
        unsigned Code;
        const char* Text;
    } cases[] = {
        {0, "CMD_SUCCESS\n"},
        {1, "INVALID_COMMAND\n"},
        {2, "SRC_ADDR_ERROR: Source address is not on word boundary.\n"},
        {3, "DST_ADDR_ERROR: Destination address is not on a correct boundary.\n"},
        {4, "SRC_ADDR_NOT_MAPPED: Source address is not mapped in the memory map.\n"
            "                     Count value is taken into consideration where applicable.\n"},
        {5, "DST_ADDR_NOT_MAPPED: Destination address is not mapped in the memory map.\n"
            "                     Count value is taken into consideration where applicable.\n"},
        {6, "COUNT_ERROR: Byte count is not multiple of 4 or is not a permitted value.\n"},
        {7, "INVALID_SECTOR: Sector number is invalid or end sector number is\n"
            "                greater than start sector number.\n"},
        {8, "SECTOR_NOT_BLANK\n"},
        {9, "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION:\n"
            "Command to prepare sector for write operation was not executed.\n"},
        {10, "COMPARE_ERROR: Source and destination data not equal.\n"},
        {11, "BUSY: Flash programming hardware interface is busy.\n"},
        {12, "PARAM_ERROR: Insufficient number of parameters or invalid parameter.\n"},
        {13, "ADDR_ERROR: Address is not on word boundary.\n"},
        {14, "ADDR_NOT_MAPPED: Address is not mapped in the memory map.\n"
             "                 Count value is taken in to consideration where applicable.\n"},
        {15, "CMD_LOCKED\n"},
        {16, "INVALID_CODE: Unlock code is invalid.\n"},
        {17, "INVALID_BAUD_RATE: Invalid baud rate setting.\n"},
        {18, "INVALID_STOP_BIT: Invalid stop bit setting.\n"},
        {19, "CODE READ PROTECTION ENABLED\n"},
        {20, "unknown error 20\n"},
        {44, "unknown error 44\n"},
        {254, "unknown error 254\n"},
        {255, ""},
    };
    for (const Case& c : cases) {
        Log.Clear();
        ReportIspStatus(static_cast<uint8_t>(c.Code));
        EXPECT_EQ(Log.Text(), c.Text) << "code " << c.Code;
    }
    // The blank counts of the continuation lines, spelled out.
    Log.Clear();
    ReportIspStatus(4);
    EXPECT_NE(Log.Text().find("map.\n" + std::string(21, ' ') + "Count"), std::string::npos);
    Log.Clear();
    ReportIspStatus(7);
    EXPECT_NE(Log.Text().find("is\n" + std::string(16, ' ') + "greater"), std::string::npos);
    Log.Clear();
    ReportIspStatus(14);
    EXPECT_NE(Log.Text().find("map.\n" + std::string(17, ' ') + "Count"), std::string::npos);
}

TEST_F(IspStatusTest, MessagesAreErrorLevel)
{
    Verbosity = 0;
    ReportIspStatus(0);
    ReportIspStatus(99);
    EXPECT_EQ(ParseIspStatus("x\nnot a status\n"), 255);
    EXPECT_EQ(Log.Text(), "");
}

TEST_F(IspStatusTest, ParsesTheSecondLine)
{
    struct Case {
        const char* Answer;
        unsigned Status;
        const char* Text;
    } cases[] = {
        {"", 255, ""},
        {"U 07673", 255, ""},
        {"U 07673\n", 255, "ErrorString: "},
        {"U 07673\n16\n", 16, "INVALID_CODE: Unlock code is invalid.\n"},
        {"garbled\n0\n", 0, "CMD_SUCCESS\n"},
        {"E 0 3\n9\n", 9, "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION:\n"
                            "Command to prepare sector for write operation was not executed.\n"},
        {"C 0 268435968 4096\n300\n", 44, "unknown error 44\n"},
        {"G 0 T\n256\n", 0, "CMD_SUCCESS\n"},
        {"G 0 T\n255\n", 255, ""},
        {"x\n19abc\n", 19, "CODE READ PROTECTION ENABLED\n"},
        {"x\n007\n", 7, "INVALID_SECTOR: Sector number is invalid or end sector number is\n"
                        "                greater than start sector number.\n"},
        {"J\nbusy\nmore\n", 255, "ErrorString: busy\nmore\n"},
        {"J\n 5\n", 255, "ErrorString:  5\n"},
        {"J\n-5\n", 255, "ErrorString: -5\n"},
        {"\n\n3\n", 255, "ErrorString: \n3\n"},
        {"\n3\n", 3, "DST_ADDR_ERROR: Destination address is not on a correct boundary.\n"},
        // Larger than an int: the low byte of the number itself.
        {"x\n4294967297\n", 1, "INVALID_COMMAND\n"},                              // 2^32 + 1
        {"x\n18446744073709551618\n", 2,                                          // 2^64 + 2
         "SRC_ADDR_ERROR: Source address is not on word boundary.\n"},
        {"x\n2147483647\n", 255, ""},                                             // INT_MAX
    };
    for (const Case& c : cases) {
        Log.Clear();
        EXPECT_EQ(ParseIspStatus(c.Answer), c.Status) << "answer '" << c.Answer << "'";
        EXPECT_EQ(Log.Text(), c.Text) << "answer '" << c.Answer << "'";
    }
}

TEST_F(IspStatusTest, AbsurdlyLongDigitStringIsReadSafely)
{
    // 1 followed by 5000 zeros: 10^5000 = 2^5000 * 5^5000, low byte 0.
    std::string answer = "x\n1" + std::string(5000, '0') + "\n";
    EXPECT_EQ(ParseIspStatus(answer.c_str()), 0);
    EXPECT_EQ(Log.Text(), "CMD_SUCCESS\n");
    Log.Clear();
    std::string nines = "x\n" + std::string(5000, '9');  // 10^5000 - 1: low byte 255
    EXPECT_EQ(ParseIspStatus(nines.c_str()), 255);
    EXPECT_EQ(Log.Text(), "");
}

}  // namespace
