// Moving data into the boot loader's RAM buffer after an accepted write
// command: uuencoded lines with block checksums, or raw echoed chunks for the
// Lpc8xx parts.
#pragma once

#include <cstddef>
#include <cstdint>

struct IspContext;

enum {
    UuLineBytes = 45,        // data bytes per uuencoded line
    UuUnitBytes = 180,       // four lines: the write length granule
    UuBlockLines = 20,       // lines per block checksum
    UuLineSize = 128,        // one stored line, as sent
    RawChunkBytes = 256,     // Lpc8xx: bytes sent before waiting for the echo
};

// Encodes the 45 bytes at data as one full line "M" + 60 characters + CR LF
// into line (at least 64 bytes) and returns the sum of the bytes.
uint32_t UuencodeLine(const uint8_t* data, char* line);

// Sends writeLength bytes for the RAM buffer. Byte i of the write is image
// byte imageOffset + i while i < validLength and the image has that byte;
// every other byte is sent as 0xFF, so nothing outside the image buffer is
// ever read and the buffer never holds stale data where it is copied from.
// Uuencoded families: writeLength is a multiple of 180. Lpc8xx: raw bytes.
// Returns 0, 0x1006 (line echo wrong or raw echo short/wrong), 0x1007
// (checksum after 20 lines rejected three times) or 0x1008 (checksum after
// the last lines rejected three times).
int TransferToRam(IspContext* ctx, uint32_t imageOffset, uint32_t validLength,
                  uint32_t writeLength, bool rawTransfer);
