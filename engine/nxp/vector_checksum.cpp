// The vector-table checksum the boot ROM checks before it runs flash code.
#include "engine/nxp/vector_checksum.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/hooks.h"
#include "engine/isp_context.h"
#include "engine/nxp/lpc_families.h"

enum { VectorAreaSize = 32 };

// Grows an image shorter than the vector area to its size, filling with 0xFF
// as erased flash reads. Ends the run when memory runs out.
static void PadToVectorArea(IspContext* ctx)
{
    if (ctx->BinaryContent && ctx->BinaryLength >= VectorAreaSize)
        return;
    uint32_t length = ctx->BinaryContent ? ctx->BinaryLength : 0;
    uint8_t* grown = static_cast<uint8_t*>(std::realloc(ctx->BinaryContent, VectorAreaSize));
    if (!grown) {
        DiagPrintf(1, "Out of memory: cannot pad the %u byte image to %d bytes for the vector checksum\n",
                   static_cast<unsigned>(length), static_cast<int>(VectorAreaSize));
        FailRun(1);
    }
    std::memset(grown + length, 0xFF, VectorAreaSize - length);
    ctx->BinaryContent = grown;
    ctx->BinaryLength = VectorAreaSize;
}

void PatchVectorChecksum(IspContext* ctx)
{
    if (ctx->DetectOnly)
        return;

    // The slot is the family's: 0x14 on the ARM7 parts, 0x1C on Cortex-M.
    uint32_t slot = DetectedFamily(ctx).ChecksumSlot;
    if (slot == 0) {
        DiagPrintf(1, "Internal error: wrong chip variant %d (detected device %d)\n",
                   static_cast<int>(VariantOfRow(ctx->DetectedDevice)), static_cast<int>(ctx->DetectedDevice));
        FailRun(1);
    }

    PadToVectorArea(ctx);
    uint8_t* image = ctx->BinaryContent;
    std::memset(image + slot, 0, 4);

    uint32_t sum = 0;
    for (uint32_t word = 0; word < VectorAreaSize / 4; ++word) {
        const uint8_t* p = image + 4 * word;
        sum += static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
               static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    }
    uint32_t checksum = 0u - sum;
    for (int i = 0; i < 4; ++i)
        image[slot + i] = static_cast<uint8_t>(checksum >> (8 * i));

    if (slot == 0x14)
        DiagPrintf(3, "Position 0x14 patched: ivt_CRC = 0x%08lX\n", static_cast<unsigned long>(checksum));
    else
        DiagPrintf(3, "Position 0x1C patched: ivt_CRC = 0x%08lX\n", static_cast<unsigned long>(checksum));
}
