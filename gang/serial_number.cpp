/*
 * Parses the text of --serial into an address and a format, checks that place against the device's
 * memory, and turns a number into the bytes and the go line that carry it. The functions keep no
 * state between calls: a SerialPlace passes from the parser to the checks, and the range found by
 * PartFlash is what SerialOutsideFlash takes. SerialFormatBytes is the one source of the byte
 * count, so parsing, both address checks and encoding agree on it. Encoding doesn't check its
 * number, so SerialFits or SerialFitError has to come first. The checks that return text use an
 * empty string for "no objection".
 */
#include "gang/serial_number.h"

#include <cstdio>

#include "engine/hooks.h"
#include "engine/isp_context.h"
#include "engine/nxp/flash_banks.h"
#include "engine/nxp/flash_programming.h"
#include "engine/nxp/lpc_families.h"
#include "engine/nxp/lpc_parts.h"
#include "engine/nxp/serial_number_image.h"

namespace {

// A whole decimal number, or 0x and hex digits; false past 64 bits.
bool ReadNumber(const std::string& text, uint64_t* value)
{
    // A bare "0x" is too short to count as hex, so it is read as decimal and fails at the 'x'.
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    std::size_t at = hex ? 2 : 0;
    if (at >= text.size())
        return false;
    uint64_t base = hex ? 16 : 10;
    uint64_t result = 0;
    for (; at < text.size(); ++at) {
        char c = text[at];
        uint64_t digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint64_t>(c - '0');
        else if (hex && c >= 'a' && c <= 'f')
            digit = static_cast<uint64_t>(c - 'a' + 10);
        else if (hex && c >= 'A' && c <= 'F')
            digit = static_cast<uint64_t>(c - 'A' + 10);
        else
            return false;
        // Tests before multiplying, since the product itself could wrap. With 1844674407370955161
        // read so far, a next digit 5 gives exactly UINT64_MAX and passes, while 6 lowers the
        // quotient by one and is refused.
        if (result > (UINT64_MAX - digit) / base)
            return false;
        result = result * base + digit;
    }
    *value = result;
    return true;
}

std::string Hex32(uint64_t value)
{
    // The longest text is "0x", 16 digits and the terminator, 19 characters. Eight digits is only
    // the minimum: a value past 32 bits prints longer.
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value));
    return text;
}

// "the serial number at 0x000002FC (4 bytes)"
std::string BytesAt(const SerialPlace& place)
{
    uint32_t count = SerialFormatBytes(place.Format);
    return "the serial number at " + Hex32(place.Address) + " (" + std::to_string(count) +
           (count == 1 ? " byte)" : " bytes)");
}

// Below base^width without overflow: true when the power exceeds 64 bits.
bool Below(uint64_t number, uint64_t base, int width)
{
    uint64_t limit = 1;
    for (int i = 0; i < width; ++i) {
        // dec:20 and hex:16 end here: 10^19 and 16^15 still fit, but one more factor would not, so
        // every 64-bit number is below the power.
        if (limit > UINT64_MAX / base)
            return true;
        limit *= base;
    }
    return number < limit;
}

}  // namespace

std::string ParseSerialOption(const std::string& value, SerialPlace* place)
{
    std::size_t comma = value.find(',');
    std::string address = value.substr(0, comma);
    // Only a missing comma selects the default. "0x2FC," leaves an empty format, which is refused
    // as unknown.
    std::string format = comma == std::string::npos ? "u32le" : value.substr(comma + 1);
    // Filled in separately, so *place stays untouched when any check fails.
    SerialPlace parsed;
    uint64_t number = 0;
    if (!ReadNumber(address, &number) || number > 0xFFFFFFFFull)
        return "--serial: \"" + address + "\" is not an address (decimal, or hex after 0x, below 4 GiB)";
    parsed.Address = static_cast<uint32_t>(number);
    std::string kind = format.substr(0, format.find(':'));
    if (format == "u32le")
        parsed.Format.kind = SerialFormat::U32Le;
    else if (format == "u32be")
        parsed.Format.kind = SerialFormat::U32Be;
    else if (format == "u64le")
        parsed.Format.kind = SerialFormat::U64Le;
    else if (kind == "dec" || kind == "hex") {
        bool dec = kind == "dec";
        int most = dec ? 20 : 16;
        uint64_t width = 0;
        // The length test comes first because it guards substr(4) and format[4]. Refusing a
        // leading '0' rules out widths such as "08" and also hex ones such as "0x8", which
        // ReadNumber would accept.
        if (format.size() <= 4 || !ReadNumber(format.substr(4), &width) || format[4] == '0' ||
            width < 1 || width > static_cast<uint64_t>(most))
            return "--serial: the width of \"" + format + "\" must be 1 to " + std::to_string(most) + " digits";
        parsed.Format.kind = dec ? SerialFormat::Dec : SerialFormat::Hex;
        parsed.Format.width = static_cast<int>(width);
    } else {
        return "--serial: unknown format \"" + format + "\" (u32le, u32be, u64le, dec:W or hex:W)";
    }
    // The sum is taken in 64 bits so that it can't wrap. Ending exactly at 4 GiB is allowed: u32le
    // at 0xFFFFFFFC passes, at 0xFFFFFFFD it is refused.
    if (static_cast<uint64_t>(parsed.Address) + SerialFormatBytes(parsed.Format) > 0x100000000ull)
        return "--serial: " + BytesAt(parsed) + " runs past the end of the 4 GiB address space";
    *place = parsed;
    return "";
}

std::string SerialFormatName(const SerialFormat& format)
{
    switch (format.kind) {
    case SerialFormat::U32Le: return "u32le";
    case SerialFormat::U32Be: return "u32be";
    case SerialFormat::U64Le: return "u64le";
    case SerialFormat::Dec: return "dec:" + std::to_string(format.width);
    case SerialFormat::Hex: return "hex:" + std::to_string(format.width);
    }
    return "";
}

uint32_t SerialFormatBytes(const SerialFormat& format)
{
    switch (format.kind) {
    case SerialFormat::U32Le:
    case SerialFormat::U32Be: return 4;
    case SerialFormat::U64Le: return 8;
    case SerialFormat::Dec:
    case SerialFormat::Hex: return static_cast<uint32_t>(format.width);
    }
    return 0;
}

bool SerialFits(uint64_t number, const SerialFormat& format)
{
    switch (format.kind) {
    case SerialFormat::U32Le:
    case SerialFormat::U32Be: return number <= 0xFFFFFFFFull;
    case SerialFormat::U64Le: return true;
    case SerialFormat::Dec: return Below(number, 10, format.width);
    case SerialFormat::Hex: return Below(number, 16, format.width);
    }
    return false;
}

std::string SerialFitError(uint64_t number, const SerialFormat& format)
{
    if (SerialFits(number, format))
        return "";
    return "the serial number " + std::to_string(number) + " does not fit the format " + SerialFormatName(format);
}

std::vector<uint8_t> EncodeSerial(uint64_t number, const SerialFormat& format)
{
    uint32_t count = SerialFormatBytes(format);
    std::vector<uint8_t> bytes(count);
    for (uint32_t i = 0; i < count; ++i) {
        switch (format.kind) {
        case SerialFormat::U32Le:
        case SerialFormat::U64Le: bytes[i] = static_cast<uint8_t>(number >> (8 * i)); break;
        // Byte i counts from the least significant end, so big-endian output is filled from the
        // back: 42 becomes 00 00 00 2A.
        case SerialFormat::U32Be: bytes[count - 1 - i] = static_cast<uint8_t>(number >> (8 * i)); break;
        case SerialFormat::Dec:
            // Digits come off the low end and fill the buffer backwards, which also pads with '0':
            // 42 in dec:4 gives "0042". A number too large loses its leading digits without any
            // sign, 12345 becoming "2345".
            bytes[count - 1 - i] = static_cast<uint8_t>('0' + number % 10);
            number /= 10;
            break;
        case SerialFormat::Hex:
            bytes[count - 1 - i] = static_cast<uint8_t>("0123456789ABCDEF"[number % 16]);
            number /= 16;
            break;
        }
    }
    return bytes;
}

std::string SerialHexBytes(const std::vector<uint8_t>& bytes)
{
    std::string text;
    // Two digits and the terminator that snprintf writes.
    char pair[3];
    for (uint8_t byte : bytes) {
        std::snprintf(pair, sizeof pair, "%02X", byte);
        text += pair;
    }
    return text;
}

std::string SerialGoLine(uint32_t address, const std::vector<uint8_t>& bytes)
{
    return "go serial=" + Hex32(address) + ":" + SerialHexBytes(bytes) + "\n";
}

std::string SerialOverlapAtStart(const SerialPlace& place)
{
    uint32_t count = SerialFormatBytes(place.Format);
    LpcFamily family;
    // The condition also loads the family that the body uses; an empty name marks the end of the
    // variants.
    for (uint32_t variant = 1; *(family = LpcFamilyOfVariant(variant)).Name != '\0'; ++variant) {
        // Bank 1 is tried only for families whose commands take a bank argument.
        for (uint32_t bank = 0; bank <= (family.BankArgument ? 1u : 0u); ++bank) {
            uint32_t at = 0;
            // The first overlap found ends the search, and `at` then supplies the address for the
            // message. Name + 3 skips the name's first three characters, as the message brings its
            // own "LPC".
            if (const char* what = SerialNumberOverlap(family, bank, place.Address, count, &at))
                return "--serial: " + BytesAt(place) + " would overlap " + what + " (at " + Hex32(at) +
                       ") of the LPC" + (family.Name + 3) + " parts";
        }
    }
    return "";
}

std::string SerialOutsideFlash(const SerialPlace& place, uint32_t flashBase, uint64_t flashBytes)
{
    // `end` is one past the last byte, so a number may finish flush with the flash: with 0x80000
    // bytes from 0, u32le fits at 0x7FFFC but not at 0x7FFFD.
    uint64_t end = static_cast<uint64_t>(place.Address) + SerialFormatBytes(place.Format);
    if (place.Address >= flashBase && end <= flashBase + flashBytes)
        return "";
    // Must precede the range message, whose last address, base + size - 1, would wrap for an empty
    // flash at address 0.
    if (flashBytes == 0)
        return BytesAt(place) + " cannot go into flash: the part has none";
    return BytesAt(place) + " lies outside the part's flash (" + Hex32(flashBase) + " to " +
           Hex32(flashBase + flashBytes - 1) + ")";
}

bool PartFlash(const std::string& partName, uint32_t imageBase, uint32_t* flashBase, uint64_t* flashBytes)
{
    // The row index matters beyond the name match, because it becomes the context's
    // DetectedDevice.
    for (uint32_t row = 1; row < LpcPartRows; ++row) {
        if (partName != std::string("LPC") + LpcParts[row].PartName)
            continue;
        // A context holding just the device and the image base is enough to run the engine's own
        // planner, so the range follows the bank the engine would choose.
        IspContext ctx;
        ctx.DetectedDevice = row;
        ctx.BinaryOffset = imageBase;
        ProgrammingPlan plan;
        try {
            PlanProgramming(&ctx, &plan);
        } catch (const IspFailure&) {
            // A plan the engine refuses becomes a plain false. The outputs are written only on
            // success, so callers must not read them after false.
            return false;
        }
        if (plan.RamDownload)
            return false;
        *flashBase = FlashBankBase(DetectedFamily(&ctx).BankArgument, plan.FlashBank);
        *flashBytes = PlannedFlashBytes(&plan);
        return true;
    }
    return false;
}
