// Fuzz target: the Intel HEX conversion over arbitrary text. A NUL byte in
// the input splits it into several files converted one after the other into
// the same image, as a command line with several HEX files does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/hooks.h"
#include "engine/image/image_loader.h"
#include "engine/isp_context.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Every message is formatted, but level 4 (traces and the image dump
    // file) stays off.
    DiscardLogOnce(3);

    IspContext ctx;
    HexLoadState state;
    std::size_t start = 0;
    try {
        while (start <= size) {
            const void* nul = std::memchr(data + start, 0, size - start);
            std::size_t end = nul ? static_cast<std::size_t>(static_cast<const uint8_t*>(nul) - data) : size;
            // Each file's text in its own exact allocation, so a read past
            // its end is caught.
            std::vector<char> text(data + start, data + end);
            if (ConvertHexText(&ctx, &state, "fuzz.hex", text.data(), text.size()) != 0)
                break;
            start = end + 1;
        }
    } catch (const IspFailure& failure) {
        if (failure.Code != 1)
            std::abort();
    }

    // Whatever was loaded is one readable image of BinaryLength bytes.
    if (ctx.BinaryLength > 0 && !ctx.BinaryContent)
        std::abort();
    volatile uint8_t sum = 0;
    for (uint32_t i = 0; i < ctx.BinaryLength; ++i)
        sum = sum + ctx.BinaryContent[i];
    (void)sum;
    return 0;
}
