// The device's serial number written into the image before the sectors are
// planned, after the checks that keep it off the flash's reserved words.
#include "engine/nxp/serial_number_image.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/isp_context.h"
#include "engine/nxp/code_read_protection.h"
#include "engine/nxp/flash_banks.h"
#include "engine/nxp/flash_programming.h"
#include "engine/nxp/lpc_families.h"
#include "engine/nxp/lpc_parts.h"

namespace {

// Converts a serial number and its address between text and SerialNumberBytes, and copies the
// bytes into the run's image buffer. ParseSerialNumberBytes reads the text form and
// SerialNumberText writes the same form back. InsertSerialNumber goes through its checks first
// (RAM download, flash range, reserved words) and changes ctx->BinaryContent and ctx->BinaryLength
// only after all of them pass, so a return of 0x1009 leaves the image as it was.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Whether [address, address + count) and [start, start + length) share a byte.
bool Overlaps(uint32_t address, uint32_t count, uint32_t start, uint32_t length)
{
    // The ends are exclusive and held in 64 bits, so a range at the top of the address space does
    // not wrap: 0xFFFFFFF0 with 0x20 bytes ends at 0x100000010.
    uint64_t end = static_cast<uint64_t>(address) + count;
    uint64_t otherEnd = static_cast<uint64_t>(start) + length;
    return address < otherEnd && start < end;
}

const char* DetectedPartName(const IspContext* ctx)
{
    return ctx->DetectedDevice < LpcPartRows ? LpcParts[ctx->DetectedDevice].PartName : "";
}

}  // namespace

bool ParseSerialNumberBytes(const char* text, SerialNumberBytes* serial)
{
    if (text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
        return false;
    const char* p = text + 2;
    // Filled here and copied to the caller only at the end, which is how a rejected text leaves
    // *serial untouched.
    SerialNumberBytes parsed;
    int digits = 0;
    for (; HexDigit(*p) >= 0; ++p) {
        // A ninth digit is refused before the shift, which would otherwise push the first digit
        // out of the 32-bit address.
        if (++digits > 8)
            return false;
        parsed.Address = parsed.Address << 4 | static_cast<uint32_t>(HexDigit(*p));
    }
    if (digits == 0 || *p != ':')
        return false;
    for (++p; *p; p += 2) {
        int high = HexDigit(p[0]);
        // The second digit is read only when the first one is valid, so the terminator is never
        // passed. With "2A0" the second pair is '0' and the terminator, which is no digit, and the
        // text is refused.
        int low = high >= 0 ? HexDigit(p[1]) : -1;
        if (low < 0 || parsed.Count == SerialNumberMaxBytes)
            return false;
        parsed.Bytes[parsed.Count++] = static_cast<uint8_t>(high << 4 | low);
    }
    if (parsed.Count == 0)
        return false;
    *serial = parsed;
    return true;
}

void SerialNumberText(const SerialNumberBytes& serial, char* text, std::size_t size)
{
    if (size == 0)
        return;
    int used = std::snprintf(text, size, "0x%08lX:", static_cast<unsigned long>(serial.Address));
    // snprintf returns the length it wanted, not what fitted, so used can reach or pass size once
    // the text is cut. The loop must stop there, because size - used would wrap to a huge value.
    for (uint32_t i = 0; i < serial.Count && used > 0 && static_cast<std::size_t>(used) < size; ++i)
        used += std::snprintf(text + used, size - used, "%02X", serial.Bytes[i]);
}

// The vector table is tested first, so a range that touches both areas is reported as the vector
// table. *at is written only when an overlap is found.
const char* SerialNumberOverlap(const LpcFamily& family, uint32_t bank, uint32_t address, uint32_t count,
                                uint32_t* at)
{
    uint32_t flashStart = FlashBankBase(family.BankArgument, bank);
    if (Overlaps(address, count, flashStart, ChecksummedVectorBytes)) {
        *at = flashStart;
        return "the vector table's checksummed words";
    }
    uint32_t crp = CrpAddressFor(family, bank);
    // A family whose CrpAddress is 0 skips this test.
    if (family.CrpAddress != 0 && Overlaps(address, count, crp, 4)) {
        *at = crp;
        return "the code read protection word";
    }
    return nullptr;
}

int InsertSerialNumber(IspContext* ctx, const ProgrammingPlan* plan, const SerialNumberBytes& serial)
{
    if (serial.Count == 0)
        return 0;
    unsigned long address = serial.Address;
    unsigned long count = serial.Count;
    const char* plural = count == 1 ? "" : "s";
    if (plan->RamDownload) {
        DiagPrintf(1, "Reason: the firmware is linked for the part's RAM (0x%08lX), and the serial number at "
                      "0x%08lX (%lu byte%s) is written into flash only. Nothing was erased.\n",
                   static_cast<unsigned long>(ctx->BinaryOffset), address, count, plural);
        return 0x1009;
    }
    LpcFamily family = DetectedFamily(ctx);
    uint32_t flashStart = FlashBankBase(family.BankArgument, plan->FlashBank);
    uint64_t flashEnd = flashStart + PlannedFlashBytes(plan);
    uint64_t end = static_cast<uint64_t>(serial.Address) + serial.Count;
    // An address below BinaryOffset must be refused even when it lies in flash: the image grows
    // only at its end, and the subtraction that gives the offset further down would wrap. The end
    // is exclusive, so a last byte at flashEnd - 1 is still accepted.
    if (serial.Address < flashStart || serial.Address < ctx->BinaryOffset || end > flashEnd) {
        DiagPrintf(1, "Reason: the serial number at 0x%08lX (%lu byte%s) lies outside the flash of LPC%s "
                      "(0x%08lX to 0x%08lX). Nothing was erased.\n",
                   address, count, plural, DetectedPartName(ctx), static_cast<unsigned long>(flashStart),
                   static_cast<unsigned long>(flashEnd - 1));
        return 0x1009;
    }
    uint32_t at = 0;
    if (const char* what = SerialNumberOverlap(family, plan->FlashBank, serial.Address, serial.Count, &at)) {
        DiagPrintf(1, "Reason: the serial number at 0x%08lX (%lu byte%s) would overlap %s (at 0x%08lX) of "
                      "LPC%s. Nothing was erased.\n",
                   address, count, plural, what, static_cast<unsigned long>(at), DetectedPartName(ctx));
        return 0x1009;
    }

    // Past the image's end the image grows; the bytes between are erased
    // flash (0xFF), as anywhere the file leaves out.
    uint32_t offset = serial.Address - ctx->BinaryOffset;
    // With BinaryOffset 0 and a BinaryLength of 0x1000, four bytes at 0x1010 give a new length of
    // 0x1014. The 0x14 new bytes are set to 0xFF, and the copy then replaces the last four.
    if (end - ctx->BinaryOffset > ctx->BinaryLength) {
        uint32_t length = static_cast<uint32_t>(end - ctx->BinaryOffset);
        // The result goes into its own pointer because a failed realloc leaves the old block
        // valid, and ctx must keep pointing to it.
        uint8_t* grown = static_cast<uint8_t*>(std::realloc(ctx->BinaryContent, length));
        if (!grown) {
            DiagPrintf(1, "Out of memory for the serial number. Nothing was erased.\n");
            return 0x1009;
        }
        std::memset(grown + ctx->BinaryLength, 0xFF, length - ctx->BinaryLength);
        ctx->BinaryContent = grown;
        ctx->BinaryLength = length;
    }
    std::memcpy(ctx->BinaryContent + offset, serial.Bytes, serial.Count);

    // The address part needs 12 characters with its colon and terminator, so the 16 extra ones
    // hold the longest serial number uncut.
    char text[2 * SerialNumberMaxBytes + 16];
    SerialNumberText(serial, text, sizeof text);
    char* colon = std::strchr(text, ':');
    if (colon)
        *colon = ' ';
    DiagPrintf(1, "Serial number: %s\n", text);
    return 0;
}
