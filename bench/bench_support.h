// Small helpers shared by the benchmark programs: the machine's load, the
// test image and its Intel HEX file, the check of the simulated flash after a
// run, the program's own folder and the run of an engine process.
#pragma once

#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "sim/lpc_sim.h"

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

// Why the simulated flash does not hold the image, "" when it does: every
// byte but the vector checksum word (bytes 28 to 31, which the engine
// writes), and a valid vector checksum.
inline std::string FlashMismatch(const lpcsim::Simulator& sim, const std::vector<uint8_t>& image)
{
    std::vector<uint8_t> flash = sim.Flash();
    if (flash.size() < image.size())
        return "simulated flash smaller than the image";
    for (std::size_t i = 0; i < image.size(); ++i) {
        if ((i < 28 || i >= 32) && flash[i] != image[i]) {
            char text[80];
            std::snprintf(text, sizeof text, "flash differs from the image at offset 0x%zX", i);
            return text;
        }
    }
    return sim.VectorChecksumValid() ? "" : "vector checksum not valid";
}

// The end of a log, for the report of a failed run.
inline std::string TailOf(const std::string& log)
{
    return log.size() > 1200 ? "..." + log.substr(log.size() - 1200) : log;
}

inline double SecondsBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// The folder of the running benchmark program, "." when it cannot tell.
inline std::string SelfFolder()
{
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return ".";
    path[n] = 0;
    std::string self(path);
    std::size_t slash = self.rfind('/');
    return slash == std::string::npos ? "." : self.substr(0, slash);
}

// True when the program at `path` can be started; else says so on the
// error output, named by the benchmark `bench`, and the benchmark must fail.
inline bool CanStart(const char* bench, const std::string& path)
{
    if (access(path.c_str(), X_OK) == 0)
        return true;
    std::fprintf(stderr, "%s: cannot start %s: %s\n", bench, path.c_str(), std::strerror(errno));
    return false;
}

inline double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

// Runs argv (ending in nullptr) with its output and errors going to logFd,
// which it closes, and every other descriptor above 2 closed; its input comes
// from /dev/null when nullInput is set. Waits for it: its wait status, its
// resource use and the wall time from fork to its end. False when it could
// not be started.
inline bool RunLogged(std::vector<char*>& argv, int logFd, bool nullInput, int* status, rusage* usage,
                      double* wallSeconds)
{
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec: the simulator
        // thread is running in the parent.
        dup2(logFd, 1);
        dup2(logFd, 2);
        if (nullInput) {
            int devNull = open("/dev/null", O_RDONLY);
            if (devNull >= 0)
                dup2(devNull, 0);
        }
        for (int fd = 3; fd < 1024; ++fd)
            close(fd);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(logFd);
    if (pid < 0)
        return false;
    *status = 0;
    *usage = rusage{};
    while (wait4(pid, status, 0, usage) < 0 && errno == EINTR) {
    }
    *wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return true;
}
