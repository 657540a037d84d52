// Small helpers shared by the benchmark programs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

// The machine's one-minute load average, printed beside every figure: on a
// busy machine every round trip waits for the scheduler.
inline double LoadAverage()
{
    double load = 0;
    if (FILE* file = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(file, "%lf", &load) != 1)
            load = 0;
        std::fclose(file);
    }
    return load;
}

// xorshift: the same image on every machine for a given size. Every 1 KiB
// stretch starts with a byte other than 0xFF, so every sector is really
// written.
inline std::vector<uint8_t> MakeImage(uint32_t size)
{
    uint64_t state = size * 0x9E3779B97F4A7C15ull + 1;
    std::vector<uint8_t> image(size);
    for (uint32_t i = 0; i < size; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        image[i] = static_cast<uint8_t>(state >> 16);
    }
    for (uint32_t i = 0; i < size; i += 1024)
        if (image[i] == 0xFF)
            image[i] = 0x5A;
    return image;
}

// Intel HEX at address 0, 32 bytes a record, Windows line ends.
inline bool WriteHex(const std::string& path, const std::vector<uint8_t>& image)
{
    std::string text;
    char field[32];
    for (std::size_t offset = 0; offset < image.size(); offset += 32) {
        if (offset % 0x10000 == 0) {
            unsigned upper = static_cast<unsigned>(offset >> 16);
            unsigned sum = 2 + 4 + (upper >> 8) + (upper & 0xFF);
            std::snprintf(field, sizeof field, ":02000004%04X%02X\r\n", upper, (0x100 - (sum & 0xFF)) & 0xFF);
            text += field;
        }
        std::size_t count = image.size() - offset < 32 ? image.size() - offset : 32;
        unsigned address = static_cast<unsigned>(offset & 0xFFFF);
        unsigned sum = static_cast<unsigned>(count) + (address >> 8) + (address & 0xFF);
        std::snprintf(field, sizeof field, ":%02X%04X00", static_cast<unsigned>(count), address);
        text += field;
        for (std::size_t i = 0; i < count; ++i) {
            std::snprintf(field, sizeof field, "%02X", image[offset + i]);
            text += field;
            sum += image[offset + i];
        }
        std::snprintf(field, sizeof field, "%02X\r\n", (0x100 - (sum & 0xFF)) & 0xFF);
        text += field;
    }
    text += ":00000001FF\r\n";
    std::ofstream out(path, std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    return static_cast<bool>(out);
}
