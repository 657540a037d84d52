// Moving data into the boot loader's RAM buffer after an accepted write
// command: uuencoded lines with block checksums, or raw echoed bytes for the
// Lpc8xx parts. Both stream: a block of lines, or a window of raw bytes,
// goes out before its echo is read; -halfduplex (a single wire) keeps the
// old pace of one line, or one chunk, per echo.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/nxp/uu_codec.h"

struct IspContext;

enum {
    RawChunkBytes = 256,     // Lpc8xx: bytes of one send, and of one echo dump
    RawWindowBytes = 1024,   // Lpc8xx: at most this many bytes sent and not yet echoed
    RawEchoMilliseconds = 10000,  // Lpc8xx: longest wait for the next echo byte
};

// Sends writeLength bytes for the RAM buffer. Byte i of the write is image
// byte imageOffset + i while i < validLength and the image has that byte;
// every other byte is sent as 0xFF, so nothing outside the image buffer is
// ever read and the buffer never holds stale data where it is copied from.
// Uuencoded families: writeLength is a multiple of 180. Lpc8xx: raw bytes.
// Returns 0, 0x1006 (line echo wrong or missing within 5 s, raw echo wrong
// or stopped for RawEchoMilliseconds), 0x1007
// (checksum after 20 lines rejected three times) or 0x1008 (checksum after
// the last lines rejected three times).
int TransferToRam(IspContext* ctx, uint32_t imageOffset, uint32_t validLength,
                  uint32_t writeLength, bool rawTransfer);
