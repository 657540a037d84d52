// Boot-loader status codes, their messages, and the status of an answer.
#include "engine/nxp/isp_status.h"

#include <cstring>

#include "engine/hooks.h"

static const char* const StatusMessages[] = {
    "CMD_SUCCESS\n",
    "INVALID_COMMAND\n",
    "SRC_ADDR_ERROR: Source address is not on word boundary.\n",
    "DST_ADDR_ERROR: Destination address is not on a correct boundary.\n",
    "SRC_ADDR_NOT_MAPPED: Source address is not mapped in the memory map.\n"
    "                     Count value is taken into consideration where applicable.\n",
    "DST_ADDR_NOT_MAPPED: Destination address is not mapped in the memory map.\n"
    "                     Count value is taken into consideration where applicable.\n",
    "COUNT_ERROR: Byte count is not multiple of 4 or is not a permitted value.\n",
    "INVALID_SECTOR: Sector number is invalid or end sector number is\n"
    "                greater than start sector number.\n",
    "SECTOR_NOT_BLANK\n",
    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION:\n"
    "Command to prepare sector for write operation was not executed.\n",
    "COMPARE_ERROR: Source and destination data not equal.\n",
    "BUSY: Flash programming hardware interface is busy.\n",
    "PARAM_ERROR: Insufficient number of parameters or invalid parameter.\n",
    "ADDR_ERROR: Address is not on word boundary.\n",
    "ADDR_NOT_MAPPED: Address is not mapped in the memory map.\n"
    "                 Count value is taken in to consideration where applicable.\n",
    "CMD_LOCKED\n",
    "INVALID_CODE: Unlock code is invalid.\n",
    "INVALID_BAUD_RATE: Invalid baud rate setting.\n",
    "INVALID_STOP_BIT: Invalid stop bit setting.\n",
    "CODE READ PROTECTION ENABLED\n",
};

enum { StatusMessageCount = sizeof StatusMessages / sizeof StatusMessages[0] };

void ReportIspStatus(uint8_t status)
{
    if (status == 255)
        return;
    if (status < StatusMessageCount)
        DiagPrintf(1, "%s", StatusMessages[status]);
    else
        DiagPrintf(1, "unknown error %u\n", static_cast<unsigned>(status));
}

// The low 8 bits of the decimal number at `digits`. Computed modulo 256 digit
// by digit, so a number of any length is read without overflow: for every
// number that fits in an int this is what the C library's conversion gives,
// and for longer digit strings it is still the low byte of the number itself.
static uint8_t LowByteOfDecimal(const char* digits)
{
    unsigned value = 0;
    for (; *digits >= '0' && *digits <= '9'; ++digits)
        value = (value * 10u + static_cast<unsigned>(*digits - '0')) & 0xFFu;
    return static_cast<uint8_t>(value);
}

uint8_t ParseIspStatus(const char* answer)
{
    uint8_t status = 255;
    const char* lineEnd = answer ? std::strchr(answer, '\n') : nullptr;
    if (lineEnd) {
        const char* rest = lineEnd + 1;
        if (*rest >= '0' && *rest <= '9')
            status = LowByteOfDecimal(rest);
        else
            DiagPrintf(1, "ErrorString: %s", rest);
    }
    ReportIspStatus(status);
    return status;
}
