// Small helpers shared by the benchmark programs.
#pragma once

#include <cstdint>
#include <cstdio>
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
