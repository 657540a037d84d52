// Loading speed of the firmware loader: writes a 1 MiB image as Intel HEX
// (16 data bytes per record, CR LF line ends, about 2.9 MB of text) into a
// temporary directory, loads it N times through LoadImage and prints the time
// per load. Usage: hex_load_bench [loads, default 20]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench_help.h"
#include "engine/hooks.h"
#include "engine/image/image_loader.h"
#include "engine/isp_context.h"

namespace {

// Builds a synthetic image as HEX text in memory, writes it to disk once, then times repeated
// loads of that one file. AppendRecord produces the text record by record, and main owns the file,
// the timing and the cleanup. Discard is installed as the diagnostic sink around the timed loop,
// so text sent to it is dropped. A failed load or a wrong image length ends the loop early, but
// the temporary directory is still removed.
void Discard(const char*, std::size_t) {}

void AppendRecord(std::string* text, unsigned type, unsigned offset, const uint8_t* data,
                  unsigned count)
{
    char line[600];
    int n = std::snprintf(line, sizeof line, ":%02X%04X%02X", count, offset, type);
    unsigned sum = count + (offset >> 8) + (offset & 0xFF) + type;
    for (unsigned i = 0; i < count; ++i) {
        n += std::snprintf(line + n, sizeof line - n, "%02X", data[i]);
        sum += data[i];
    }
    // The checksum makes all bytes of the record add up to 0 modulo 256. For the end record the
    // sum is 1, giving FF; the outer mask turns 0x100 into 00 when the sum is already a multiple
    // of 256.
    std::snprintf(line + n, sizeof line - n, "%02X\r\n", (0x100 - (sum & 0xFF)) & 0xFF);
    text->append(line);
}

}  // namespace

int main(int argc, char** argv)
{
    static const char usage[] =
        "usage: hex_load_bench [LOADS]\n"
        "Converts a 1 MiB Intel HEX text LOADS times (default 20) and prints the time per load.\n";
    if (AskedForHelp(argc, argv, usage))
        return 0;
    int loads = argc > 1 ? std::atoi(argv[1]) : 20;
    if (loads < 1)
        loads = 1;
    const unsigned imageSize = 1u << 20;

    std::string text;
    text.reserve(3u << 20);
    for (unsigned address = 0; address < imageSize; address += 16) {
        // A record's offset has only 16 bits, so each 64 KiB block starts with a type 4 record
        // holding the upper address half: 00 01 for address 0x10000.
        if (address % 0x10000 == 0) {
            uint8_t upper[2] = {uint8_t(address >> 24), uint8_t(address >> 16)};
            AppendRecord(&text, 4, 0, upper, 2);
        }
        uint8_t data[16];
        // The first term repeats every 256 bytes; adding the 4 KiB block number makes the blocks
        // differ.
        for (unsigned i = 0; i < 16; ++i)
            data[i] = uint8_t((address + i) * 7 + (address >> 12));
        AppendRecord(&text, 0, address & 0xFFFF, data, 16);
    }
    AppendRecord(&text, 1, 0, nullptr, 0);

    namespace fs = std::filesystem;
    char pattern[] = "/tmp/hex_load_bench.XXXXXX";
    if (!mkdtemp(pattern)) {
        std::perror("mkdtemp");
        return 1;
    }
    fs::path dir = pattern;
    std::string path = (dir / "image.hex").string();
    if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    } else {
        std::perror(path.c_str());
        return 1;
    }

    SetDiagSink(Discard);
    Verbosity = 2;
    double totalMs = 0;
    double bestMs = 1e9;
    bool ok = true;
    for (int i = 0; i < loads; ++i) {
        // A fresh context per load keeps one round's results out of the next.
        IspContext ctx;
        AddHexFile(&ctx, path.c_str());
        auto start = std::chrono::steady_clock::now();
        try {
            LoadImage(&ctx);
        } catch (const IspFailure& failure) {
            std::fprintf(stderr, "load failed with code %d\n", failure.Code);
            ok = false;
            break;
        }
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        totalMs += ms;
        if (ms < bestMs)
            bestMs = ms;
        if (ctx.BinaryLength != imageSize) {
            std::fprintf(stderr, "image length %u, expected %u\n", ctx.BinaryLength, imageSize);
            ok = false;
            break;
        }
    }
    SetDiagSink(nullptr);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    if (!ok)
        return 1;

    // Reached only if every load completed, so dividing by the requested count is right. With a
    // 100 ms budget, the mean in milliseconds is also the percentage.
    double meanMs = totalMs / loads;
    std::printf("hex_load: %.2f MB Intel HEX -> %u-byte image, %d loads: %.2f ms per load "
                "(best %.2f ms), %.0f%% of the 100 ms budget, %.0f MB/s of text\n",
                text.size() / 1e6, imageSize, loads, meanMs, bestMs, meanMs, text.size() / 1e3 / meanMs);
    return 0;
}
