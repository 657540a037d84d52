// Intel HEX output: the bytes of a flash read, written as records.
#pragma once

#include <cstdint>
#include <cstdio>

// One Intel HEX file being written: 16-byte data records that never cross a
// 64 KiB boundary, an extended linear address record before the first
// record of every 64 KiB page, the end record last; lines end in CR LF.
struct HexOutput {
    std::FILE* File = nullptr;
    uint64_t Page = ~0ull;  // upper 16 address bits of the last address record
    bool Ok = true;         // every write so far succeeded
};

// Writes data[i] for every i below length with present[i] non-zero, at
// address base + i; bytes not present leave a gap in the records.
void WriteIntelHexBytes(HexOutput* out, uint32_t base, const uint8_t* data, const uint8_t* present,
                        uint32_t length);

// Writes the end record. True when every write of the file succeeded.
bool EndIntelHex(HexOutput* out);
