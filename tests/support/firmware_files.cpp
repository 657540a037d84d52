/*
 * Makes firmware images, writes them as Intel HEX and computes what a device should hold after
 * programming. A test starts from Firmware, passes the bytes to WriteHex for the engine to read,
 * and compares the flash with Patched and ExpectedFlash results. The images are repeatable: equal
 * arguments give equal bytes.
 */
#include "support/firmware_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

std::string TempPath(const std::string& name)
{
    return std::string(::testing::TempDir()) + "roz_" + std::to_string(getpid()) + "_" + name;
}

std::string HexText(const std::vector<uint8_t>& bytes, uint32_t base, uint32_t start)
{
    std::string out;
    auto record = [&](uint8_t type, uint16_t address, const uint8_t* data, size_t length) {
        char text[80];
        // The checksum covers the length, both address bytes, the type and the data. For the end
        // record the sum is 1, so the last byte is FF and the line reads :00000001FF.
        uint32_t sum = static_cast<uint32_t>(length) + (address >> 8) + (address & 0xFF) + type;
        std::snprintf(text, sizeof text, ":%02X%04X%02X", static_cast<unsigned>(length), address, type);
        out += text;
        for (size_t i = 0; i < length; ++i) {
            std::snprintf(text, sizeof text, "%02X", data[i]);
            out += text;
            sum += data[i];
        }
        // The outer mask matters when the low byte of the sum is 0: 0x100 would otherwise print as
        // three digits.
        std::snprintf(text, sizeof text, "%02X\r\n", (0x100 - (sum & 0xFF)) & 0xFF);
        out += text;
    };
    // No 16-bit upper half equals this value, so the first chunk is preceded by an address record
    // even at base 0.
    uint32_t upper = 0xFFFFFFFF;
    for (size_t i = 0; i < bytes.size(); i += 16) {
        uint32_t address = base + static_cast<uint32_t>(i);
        // Checked once per chunk, at its first byte, so base should be a multiple of 16 to keep a
        // chunk from crossing a 64 KiB boundary. Address 0x10000 gives upper 1, sent high byte
        // first as 00 01.
        if ((address >> 16) != upper) {
            upper = address >> 16;
            uint8_t ela[2] = {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)};
            record(4, 0, ela, 2);
        }
        size_t n = std::min<size_t>(16, bytes.size() - i);
        record(0, static_cast<uint16_t>(address & 0xFFFF), bytes.data() + i, n);
    }
    if (start) {
        uint8_t s[4] = {static_cast<uint8_t>(start >> 24), static_cast<uint8_t>(start >> 16),
                        static_cast<uint8_t>(start >> 8), static_cast<uint8_t>(start)};
        record(5, 0, s, 4);
    }
    record(1, 0, nullptr, 0);
    return out;
}

void WriteHex(const std::string& path, const std::vector<uint8_t>& bytes, uint32_t base, uint32_t start)
{
    std::ofstream(path, std::ios::binary) << HexText(bytes, base, start);
}

std::vector<uint8_t> Firmware(std::size_t length, uint32_t seed, std::size_t ffFrom, std::size_t ffTo)
{
    std::vector<uint8_t> bytes(length);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < length; ++i) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23, because the low bits of such a generator repeat after short
        // periods.
        bytes[i] = static_cast<uint8_t>(x >> 16);
    }
    // Overwrites up to eight little-endian words, and only those that fit whole in length. Word 1
    // becomes 0x00000111 and word 2 0x00000121, odd as Thumb handler addresses must be.
    for (size_t w = 0; w < 8 && 4 * w + 3 < length; ++w) {
        uint32_t v = w == 0 ? 0x10008000u : 0x00000101u + 0x10 * static_cast<uint32_t>(w);
        for (int b = 0; b < 4; ++b)
            bytes[4 * w + b] = static_cast<uint8_t>(v >> (8 * b));
    }
    // Runs after the vector table is written, so a stretch starting at 0 blanks the table too;
    // equal bounds blank nothing.
    for (size_t i = ffFrom; i < ffTo && i < length; ++i)
        bytes[i] = 0xFF;
    return bytes;
}

std::vector<uint8_t> Patched(std::vector<uint8_t> image, int family)
{
    // The image needs at least 32 bytes, as the eight vector words are read and one of them
    // written without a length check.
    size_t slot = family == 2 ? 0x14 : 0x1C;
    // Cleared first so that an old value in the slot does not enter the sum.
    for (int b = 0; b < 4; ++b)
        image[slot + b] = 0;
    uint32_t sum = 0;
    for (size_t w = 0; w < 8; ++w)
        sum += static_cast<uint32_t>(image[4 * w]) | image[4 * w + 1] << 8 | image[4 * w + 2] << 16 |
               static_cast<uint32_t>(image[4 * w + 3]) << 24;
    // Makes the eight words add up to 0 modulo 2^32: a sum of 0x10008000 gives the check word
    // 0xEFFF8000.
    uint32_t check = 0u - sum;
    for (int b = 0; b < 4; ++b)
        image[slot + b] = static_cast<uint8_t>(check >> (8 * b));
    return image;
}

#ifdef ROZ_HAVE_SIM
std::vector<uint8_t> ExpectedFlash(const std::vector<uint8_t>& before, const std::vector<uint8_t>& image,
                                   const lpcsim::PartInfo& part, bool wipe)
{
    std::vector<uint8_t> flash = before;
    size_t offset = 0;
    for (uint32_t size : part.sectorSizes) {
        // The first sector counts as reached even for an empty image. With 4096-byte sectors, a
        // 5000-byte image reaches sectors 0 and 1, and bytes 5000 to 8191 become 0xFF.
        bool touched = offset < image.size() || offset == 0;
        for (size_t i = offset; i < offset + size && i < flash.size(); ++i)
            flash[i] = touched ? (i < image.size() ? image[i] : 0xFF) : (wipe ? 0xFF : before[i]);
        offset += size;
    }
    return flash;
}
#endif

std::string FirstChangingCommand(const std::vector<std::string>& commands)
{
    // The outer loop follows the order of sending, so the earliest match wins whichever letter it
    // has.
    for (const std::string& command : commands)
        for (const char* changing : {"P ", "E ", "W ", "C ", "G "})
            if (command.compare(0, 2, changing) == 0)
                return command;
    return "";
}
