// RAM buffer transfer: the data that follows an accepted write command.
#include "engine/nxp/ram_transfer.h"

#include <cstdio>
#include <cstring>

#include "engine/hooks.h"
#include "engine/isp_context.h"
#include "engine/nxp/isp_dialogue.h"
#include "engine/serial/serial.h"

namespace {

// Value 0 is the grave accent, 1 to 63 are "!" to "_".
inline char UuChar(uint32_t value)
{
    value &= 0x3F;
    return value == 0 ? '`' : static_cast<char>(value + 0x20);
}

// Byte i of the current write: the image byte, or 0xFF outside the valid
// part of the write or past the image's end.
struct WriteSource {
    const IspContext* ctx;
    uint32_t imageOffset;
    uint32_t validLength;

    void Fill(uint32_t writePosition, uint8_t* out, uint32_t count) const
    {
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t at = writePosition + i;
            uint64_t imageAt = static_cast<uint64_t>(imageOffset) + at;
            bool inImage = at < validLength && imageAt < ctx->BinaryLength &&
                           ctx->BinaryContent != nullptr;
            out[i] = inImage ? ctx->BinaryContent[imageAt] : 0xFF;
        }
    }
};

// The boot loader must echo the block's sum and confirm it with "OK"; a
// rejected sum is followed by the block's lines again, as stored.
bool ChecksumExchange(IspContext* ctx, uint32_t sum, char lines[][UuLineSize], int lineCount)
{
    char command[24];
    char expected[24];
    char answer[IspAnswerSize];
    std::snprintf(command, sizeof command, "%lu\r\n", static_cast<unsigned long>(sum));
    std::snprintf(expected, sizeof expected, "%lu\nOK\n", static_cast<unsigned long>(sum));

    for (int attempt = 0; attempt < 3; ++attempt) {
        std::size_t length = 0;
        SerialSendString(ctx, command);
        ReceiveAnswer(ctx, answer, IspAnswerSize - 1, &length, 2, 5000);
        StripAnswer(answer, answer);
        if (std::strcmp(answer, expected) == 0)
            return true;
        for (int i = 0; i < lineCount; ++i) {
            SerialSendString(ctx, lines[i]);
            ReceiveAnswer(ctx, answer, IspAnswerSize - 1, &length, 1, 5000);
        }
    }
    return false;
}

int UuencodedTransfer(IspContext* ctx, const WriteSource& source, uint32_t writeLength)
{
    // The lines since the last accepted checksum, kept as sent for resends.
    static_assert(UuBlockLines * UuLineSize <= 4096, "line store stays small");
    char lines[UuBlockLines][UuLineSize];
    char expected[UuLineSize];
    char answer[IspAnswerSize];
    int lineCount = 0;
    uint32_t sum = 0;

    for (uint32_t unit = 0; unit < writeLength; unit += UuUnitBytes) {
        // Every announced byte is sent, past the image's end as 0xFF: the
        // boot loader waits for exactly the count of the write command.
        for (uint32_t line = 0; line < UuUnitBytes / UuLineBytes; ++line) {
            uint8_t data[UuLineBytes];
            DiagPrintf(2, ".");
            WriteProgress(UuLineBytes);
            source.Fill(unit + line * UuLineBytes, data, UuLineBytes);
            sum += UuencodeLine(data, lines[lineCount]);

            std::size_t length = 0;
            SerialSendString(ctx, lines[lineCount]);
            ReceiveAnswer(ctx, answer, IspAnswerSize - 1, &length, 1, 5000);
            StripAnswer(lines[lineCount], expected);
            StripAnswer(answer, answer);
            if (std::strncmp(answer, expected, std::strlen(expected)) != 0) {
                DiagPrintf(1, "Error on writing data (1)\n");
                return 0x1006;
            }
            ++lineCount;
            DiagPrintf(3, "Line = %d\n", lineCount);
            if (lineCount == UuBlockLines) {
                if (!ChecksumExchange(ctx, sum, lines, lineCount)) {
                    DiagPrintf(1, "Error on writing block_CRC (1)\n");
                    return 0x1007;
                }
                lineCount = 0;
                sum = 0;
            }
        }
    }
    if (lineCount > 0 && !ChecksumExchange(ctx, sum, lines, lineCount)) {
        DiagPrintf(1, "Error on writing block_CRC (3)\n");
        return 0x1008;
    }
    return 0;
}

int RawTransfer(IspContext* ctx, const WriteSource& source, uint32_t writeLength)
{
    uint8_t chunk[RawChunkBytes];
    uint8_t echo[RawChunkBytes];
    for (uint32_t sent = 0; sent < writeLength;) {
        uint32_t count = writeLength - sent < uint32_t(RawChunkBytes) ? writeLength - sent : uint32_t(RawChunkBytes);
        source.Fill(sent, chunk, count);
        SerialSend(ctx, chunk, count);
        if (ReceiveExact(ctx, echo, count, 10000) != 0 || std::memcmp(echo, chunk, count) != 0)
            return 0x1006;
        sent += count;
    }
    return 0;
}

}  // namespace

uint32_t UuencodeLine(const uint8_t* data, char* line)
{
    uint32_t sum = 0;
    char* out = line;
    *out++ = static_cast<char>(0x20 + UuLineBytes);  // "M"
    for (int i = 0; i < UuLineBytes; i += 3) {
        uint32_t group = (static_cast<uint32_t>(data[i]) << 16) |
                         (static_cast<uint32_t>(data[i + 1]) << 8) | data[i + 2];
        sum += static_cast<uint32_t>(data[i]) + data[i + 1] + data[i + 2];
        *out++ = UuChar(group >> 18);
        *out++ = UuChar(group >> 12);
        *out++ = UuChar(group >> 6);
        *out++ = UuChar(group);
    }
    *out++ = '\r';
    *out++ = '\n';
    *out = '\0';
    return sum;
}

int TransferToRam(IspContext* ctx, uint32_t imageOffset, uint32_t validLength,
                  uint32_t writeLength, bool rawTransfer)
{
    WriteSource source{ctx, imageOffset, validLength};
    return rawTransfer ? RawTransfer(ctx, source, writeLength)
                       : UuencodedTransfer(ctx, source, writeLength);
}
