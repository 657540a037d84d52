// Shared by the fuzz targets: the engine's log goes nowhere, but every byte
// of it is read, so that a bad length shows up under the address checker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/hooks.h"
#include "engine/isp_context.h"

inline void DiscardLog(const char* text, std::size_t length)
{
    volatile unsigned char sink = 0;
    for (std::size_t i = 0; i < length; ++i)
        sink = sink ^ static_cast<unsigned char>(text[i]);
    (void)sink;
}

// On the first input only: the log discarded, the verbosity set.
inline void DiscardLogOnce(int verbosity)
{
    static bool ready = false;
    if (!ready) {
        SetDiagSink(DiscardLog);
        Verbosity = verbosity;
        ready = true;
    }
}

// The run's firmware image: `length` bytes of a fixed pattern (no stretch of
// erased bytes). False when there is no memory for it.
inline bool MakeFuzzImage(IspContext* ctx, uint32_t length)
{
    ctx->BinaryContent = static_cast<uint8_t*>(std::malloc(length));
    if (!ctx->BinaryContent)
        return false;
    for (uint32_t i = 0; i < length; ++i)
        ctx->BinaryContent[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    ctx->BinaryLength = length;
    return true;
}
