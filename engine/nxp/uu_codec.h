// The boot loader's uuencoding, both ways, and its block checksum: data
// lines of up to 45 bytes, and after every 20 lines (and after the last) a
// line with the sum of the block's bytes in decimal. The write command's
// data (ram_transfer.cpp) is encoded here, the read command's
// (flash_reading.cpp) decoded.
#pragma once

#include <cstdint>

enum {
    UuLineBytes = 45,        // data bytes per uuencoded line
    UuUnitBytes = 180,       // four lines: the write length granule
    UuBlockLines = 20,       // lines per block checksum
    UuLineSize = 128,        // one stored line, as sent
};

// Encodes the 45 bytes at data as one full line "M" + 60 characters + CR LF
// into line (at least 64 bytes) and returns the sum of the bytes.
uint32_t UuencodeLine(const uint8_t* data, char* line);

// Decodes one uuencoded line of a read answer (line end removed) into out
// (at least 45 bytes); the number of bytes, or -1 when the line is malformed.
int DecodeUuLine(const char* line, uint8_t* out);

// A block checksum line (line end removed): 1 to 10 decimal digits within
// 32 bits. No data line looks like this: a line whose length character is a
// digit carries 16 to 25 bytes, that is at least 25 characters.
bool ReadBlockChecksum(const char* line, uint32_t* sum);
