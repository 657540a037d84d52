// Shared by the fuzz targets: the engine's log goes nowhere, but every byte
// of it is read, so that a bad length shows up under the address checker.
#pragma once

#include <cstddef>

#include "engine/hooks.h"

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
