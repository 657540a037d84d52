// The device's serial number as roz4400-gang writes it: where it goes in
// flash and in which form (--serial=ADDRESS[,FORMAT]), the bytes of one
// number, the go line that hands them to the engine, and the checks of the
// address at start and for each identified part. No database, no I/O.
//
// The engine writes the bytes into the image before it plans the sectors and
// refuses them itself as well (engine/nxp/serial_number_image.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SerialFormat {
    enum Kind { U32Le, U32Be, U64Le, Dec, Hex };
    Kind kind = U32Le;
    int width = 0;  // Dec: 1 to 20 ASCII digits; Hex: 1 to 16 upper-case digits; else 0
};

// --serial's value: the flash address of the number's first byte and its form.
struct SerialPlace {
    uint32_t Address = 0;
    SerialFormat Format;
};

// Reads "ADDRESS[,FORMAT]": ADDRESS decimal or 0x hex (32 bits), FORMAT
// u32le (the default), u32be, u64le, dec:W or hex:W. "" when sound, else
// what is wrong (an unknown format, a width out of range, an address whose
// bytes run past 4 GiB).
std::string ParseSerialOption(const std::string& value, SerialPlace* place);

// "u32le", "u32be", "u64le", "dec:8", "hex:6".
std::string SerialFormatName(const SerialFormat& format);

// The bytes a number takes in `format`: 4, 4, 8, or the width.
uint32_t SerialFormatBytes(const SerialFormat& format);

// Whether `number` fits `format`: u32 up to 0xFFFFFFFF, dec:W below 10^W,
// hex:W below 16^W, u64le every number.
bool SerialFits(uint64_t number, const SerialFormat& format);
// "" when it fits, else the words that say why not.
std::string SerialFitError(uint64_t number, const SerialFormat& format);

// The bytes of `number` in `format`, in the order they lie in flash: u32le
// and u64le little-endian, u32be big-endian, dec:W and hex:W the digits,
// zero-padded to W, most significant first. Only for a number that fits.
std::vector<uint8_t> EncodeSerial(uint64_t number, const SerialFormat& format);

// The bytes as the go line's HEXBYTES ("2A000000"), and the whole line the
// engine takes while it holds before erasing:
// "go serial=0x0007F000:2A000000\n".
std::string SerialHexBytes(const std::vector<uint8_t>& bytes);
std::string SerialGoLine(uint32_t address, const std::vector<uint8_t>& bytes);

// At start, while no part is known: "" or what the bytes at `place` would
// overlap on a part of any family whose flash holds them: the vector table's
// checksummed words (0x00 to 0x1F of the flash's start, of each bank on the
// two-bank parts) or the family's code read protection word. An address in
// no family's reserved words is left to the check per device.
std::string SerialOverlapAtStart(const SerialPlace& place);

// For an identified part: "" or why the number's bytes lie (partly) outside
// the flash from `flashBase` on, `flashBytes` long.
std::string SerialOutsideFlash(const SerialPlace& place, uint32_t flashBase, uint64_t flashBytes);

// The flash that the engine programs on the part the log names ("LPC1768")
// for an image whose first byte is at `imageBase` (0 for most firmware; the
// bank's address on the LPC18xx/43xx), as the engine plans it. False for a
// part the table lacks, or an image that would go into the part's RAM.
bool PartFlash(const std::string& partName, uint32_t imageBase, uint32_t* flashBase, uint64_t* flashBytes);
