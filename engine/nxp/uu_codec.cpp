// Uuencoding both ways and the block checksum line.
#include "engine/nxp/uu_codec.h"

#include <cstring>

namespace {

// Value 0 is the grave accent, 1 to 63 are "!" to "_".
inline char UuChar(uint32_t value)
{
    // The mask lets callers pass a shifted group with its higher bits still set.
    value &= 0x3F;
    return value == 0 ? '`' : static_cast<char>(value + 0x20);
}

}  // namespace

uint32_t UuencodeLine(const uint8_t* data, char* line)
{
    uint32_t sum = 0;
    char* out = line;
    *out++ = static_cast<char>(0x20 + UuLineBytes);  // "M"
    for (int i = 0; i < UuLineBytes; i += 3) {
        // Three bytes become four 6-bit values, highest first: 0x43 0x61 0x74 gives 16, 54, 5 and
        // 52, sent as "0V%T", and adds 280 to the sum.
        uint32_t group = (static_cast<uint32_t>(data[i]) << 16) |
                         (static_cast<uint32_t>(data[i + 1]) << 8) | data[i + 2];
        sum += static_cast<uint32_t>(data[i]) + data[i + 1] + data[i + 2];
        *out++ = UuChar(group >> 18);
        *out++ = UuChar(group >> 12);
        *out++ = UuChar(group >> 6);
        *out++ = UuChar(group);
    }
    *out++ = '\r';
    *out++ = '\n';
    *out = '\0';
    return sum;
}

int DecodeUuLine(const char* line, uint8_t* out)
{
    std::size_t length = std::strlen(line);
    if (length < 1)
        return -1;
    // Both the space and the grave accent are accepted, and both decode to 0.
    for (std::size_t i = 0; i < length; ++i)
        if (line[i] < 0x20 || line[i] > 0x60)
            return -1;
    uint32_t n = (static_cast<uint32_t>(line[0]) - 0x20) & 0x3F;
    // The length must match the count exactly, with a partial group sent whole: 16 bytes need 6
    // groups, so 25 characters.
    if (n == 0 || n > UuLineBytes || length != 1 + 4 * ((n + 2) / 3))
        return -1;
    uint32_t got = 0;
    for (std::size_t i = 1; got < n; i += 4) {
        uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k)
            group = (group << 6) | ((static_cast<uint32_t>(line[i + k]) - 0x20) & 0x3F);
        // Stopping at n drops the padding of the last group; for 16 bytes it yields one byte.
        for (int k = 2; k >= 0 && got < n; --k)
            out[got++] = static_cast<uint8_t>(group >> (8 * k));
    }
    return static_cast<int>(n);
}

bool ReadBlockChecksum(const char* line, uint32_t* sum)
{
    std::size_t length = std::strlen(line);
    // Ten digits cannot overflow the 64-bit value, so the 32-bit limit can be tested after the
    // loop.
    if (length == 0 || length > 10)
        return false;
    uint64_t value = 0;
    for (const char* p = line; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        value = value * 10 + static_cast<uint64_t>(*p - '0');
    }
    if (value > 0xFFFFFFFFull)
        return false;
    *sum = static_cast<uint32_t>(value);
    return true;
}
