// Intel HEX output for flash reads.
#include "engine/image/hex_writer.h"

namespace {

// Turns the present bytes of a buffer into Intel HEX text. WriteIntelHexBytes cuts the buffer into
// runs and WriteRecord formats each one and adds its checksum. HexOutput carries the current page
// and the write result from call to call, so a read may arrive in several pieces; EndIntelHex must
// come last, once.
const uint32_t RecordBytes = 16;

// One record: ":" count, address, type, data, checksum, CR LF.
void WriteRecord(HexOutput* out, uint8_t type, uint16_t address, const uint8_t* data, uint32_t count)
{
    char line[16 + 2 * RecordBytes + 8];
    unsigned sum = count + (address >> 8) + (address & 0xFFu) + type;
    int at = std::snprintf(line, sizeof line, ":%02X%04X%02X", static_cast<unsigned>(count),
                           static_cast<unsigned>(address), static_cast<unsigned>(type));
    for (uint32_t i = 0; i < count; ++i) {
        at += std::snprintf(line + at, sizeof line - at, "%02X", static_cast<unsigned>(data[i]));
        sum += data[i];
    }
    // The checksum brings the sum of all record bytes to 0 modulo 256: the end record sums to 1
    // and gets FF.
    at += std::snprintf(line + at, sizeof line - at, "%02X\r\n", (0x100u - (sum & 0xFFu)) & 0xFFu);
    if (std::fwrite(line, 1, static_cast<std::size_t>(at), out->File) != static_cast<std::size_t>(at))
        out->Ok = false;
}

}  // namespace

void WriteIntelHexBytes(HexOutput* out, uint32_t base, const uint8_t* data, const uint8_t* present,
                        uint32_t length)
{
    uint32_t i = 0;
    while (i < length) {
        if (!present[i]) {
            ++i;
            continue;
        }
        uint64_t address = static_cast<uint64_t>(base) + i;
        uint32_t count = 0;
        // A run stops at a gap, at 16 bytes or at a 64 KiB boundary: from 0x1FFF8 it takes at most
        // 8 bytes.
        while (count < RecordBytes && i + count < length && present[i + count] &&
               ((address + count) >> 16) == (address >> 16))
            ++count;
        // Page starts as all ones, which no 32-bit address matches, so even page 0 gets its
        // address record.
        if ((address >> 16) != out->Page) {
            out->Page = address >> 16;
            uint8_t upper[2] = {static_cast<uint8_t>(out->Page >> 8), static_cast<uint8_t>(out->Page)};
            WriteRecord(out, 4, 0, upper, 2);
        }
        WriteRecord(out, 0, static_cast<uint16_t>(address & 0xFFFFu), data + i, count);
        i += count;
    }
}

bool EndIntelHex(HexOutput* out)
{
    WriteRecord(out, 1, 0, nullptr, 0);
    return out->Ok;
}
