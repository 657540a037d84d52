// RAM buffer transfer: the data that follows an accepted write command.
#include "engine/nxp/ram_transfer.h"

#include <cstdio>
#include <cstring>

#include "engine/hooks.h"
#include "engine/isp_context.h"
#include "engine/nxp/isp_command.h"
#include "engine/serial/serial.h"

namespace {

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
//
// Line by line: each line waits for its echo before the next one goes out.
// Only a single-wire line (-halfduplex) works this way: its host must not
// send while the boot loader's echo is on the wire.
bool LineByLineChecksumExchange(IspContext* ctx, uint32_t sum, char lines[][UuLineSize], int lineCount)
{
    char command[24];
    char expected[24];
    char answer[IspAnswerSize];
    std::snprintf(command, sizeof command, "%lu\r\n", static_cast<unsigned long>(sum));
    std::snprintf(expected, sizeof expected, "%lu\nOK\n", static_cast<unsigned long>(sum));

    for (int attempt = 0; attempt < 3; ++attempt) {
        std::size_t length = 0;
        Exchange(ctx, command, answer, 2, 5000);
        if (std::strcmp(answer, expected) == 0)
            return true;
        for (int i = 0; i < lineCount; ++i) {
            SerialSendString(ctx, lines[i]);
            ReceiveAnswer(ctx, answer, IspAnswerSize - 1, &length, 1, 5000);
        }
    }
    return false;
}

static_assert(UuBlockLines * UuLineSize <= 4096, "line store stays small");

int LineByLineTransfer(IspContext* ctx, const WriteSource& source, uint32_t writeLength)
{
    // The lines since the last accepted checksum, kept as sent for resends.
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

            Exchange(ctx, lines[lineCount], answer, 1, 5000);
            StripAnswer(lines[lineCount], expected);
            if (std::strncmp(answer, expected, std::strlen(expected)) != 0) {
                DiagPrintf(1, "Error on writing data (1)\n");
                return 0x1006;
            }
            ++lineCount;
            DiagPrintf(3, "Line = %d\n", lineCount);
            if (lineCount == UuBlockLines) {
                if (!LineByLineChecksumExchange(ctx, sum, lines, lineCount)) {
                    DiagPrintf(1, "Error on writing block_CRC (1)\n");
                    return 0x1007;
                }
                lineCount = 0;
                sum = 0;
            }
        }
    }
    if (lineCount > 0 && !LineByLineChecksumExchange(ctx, sum, lines, lineCount)) {
        DiagPrintf(1, "Error on writing block_CRC (3)\n");
        return 0x1008;
    }
    return 0;
}

// Streamed: a block's lines go out back to back with its sum right behind
// them, and then the host reads what came back: the echo of every line,
// then the answer to the sum. The bytes on the line and their order are
// those of the line-by-line exchange; only the host no longer waits for
// each echo before it sends on, so a block costs one turn instead of one
// per line (on a USB adapter a turn can cost a whole latency-timer period).
// The next block waits for the answer to the sum: after a RESEND the
// boot loader expects this block again.
//
// While the lines stream, the boot loader may stop the host with XOFF and
// release it with XON; the port honours both (XON/XOFF is on for the
// uuencoded families) and a send simply waits.

// Receives the echo of a block's lines in as few reads as it comes in (at
// most their own length, so that nothing of the sum's echo is taken) and
// splits it at the line ends: echoes[i] is what came back for lines[i],
// empty where nothing did.
void ReceiveBlockEcho(IspContext* ctx, char lines[][UuLineSize], int lineCount, char echoes[][UuLineSize])
{
    char echo[UuBlockLines * UuLineSize + 1];
    std::size_t count = 0;
    for (int i = 0; i < lineCount; ++i)
        count += std::strlen(lines[i]);
    if (count > sizeof echo - 1)
        count = sizeof echo - 1;
    std::size_t length = 0;
    ReceiveEchoLines(ctx, echo, count, lineCount, &length, 5000);
    const char* at = echo;
    const char* end = echo + length;
    for (int i = 0; i < lineCount; ++i) {
        const char* lineEnd = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
        const char* next = lineEnd ? lineEnd + 1 : end;
        std::size_t taken = static_cast<std::size_t>(next - at);
        if (taken > UuLineSize - 1)
            taken = UuLineSize - 1;
        std::memcpy(echoes[i], at, taken);
        echoes[i][taken] = '\0';
        at = next;
    }
}

void SendBlock(IspContext* ctx, char lines[][UuLineSize], int lineCount, const char* sumLine)
{
    const char* texts[UuBlockLines + 1];
    int count = 0;
    for (int i = 0; i < lineCount && count < UuBlockLines; ++i)
        texts[count++] = lines[i];
    if (sumLine)
        texts[count++] = sumLine;
    SerialSendStrings(ctx, texts, count);
}

// After the block and its sum went out and the echoes were read: the answer
// to the sum, and at most two more attempts, each with the block resent.
// A rejection is followed by the resend, the third one included.
bool StreamedChecksumAnswer(IspContext* ctx, const char* sumLine, const char* expected,
                            char lines[][UuLineSize], int lineCount)
{
    char answer[IspAnswerSize];
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::size_t length = 0;
        ReceiveAnswer(ctx, answer, IspAnswerSize - 1, &length, 2, 5000);
        StripAnswer(answer, answer);
        if (std::strcmp(answer, expected) == 0)
            return true;
        bool again = attempt < 2;
        SendBlock(ctx, lines, lineCount, again ? sumLine : nullptr);
        char echoes[UuBlockLines][UuLineSize];
        ReceiveBlockEcho(ctx, lines, lineCount, echoes);  // not examined
    }
    return false;
}

int StreamedTransfer(IspContext* ctx, const WriteSource& source, uint32_t writeLength)
{
    // One block's lines, kept as sent for resends.
    char lines[UuBlockLines][UuLineSize];
    char expected[UuLineSize];
    char answer[IspAnswerSize];
    uint32_t lineTotal = writeLength / UuLineBytes;

    for (uint32_t first = 0; first < lineTotal; first += UuBlockLines) {
        int lineCount = lineTotal - first < uint32_t(UuBlockLines) ? int(lineTotal - first) : int(UuBlockLines);
        // Every announced byte is sent, past the image's end as 0xFF: the
        // boot loader waits for exactly the count of the write command.
        uint32_t sum = 0;
        for (int i = 0; i < lineCount; ++i) {
            uint8_t data[UuLineBytes];
            source.Fill((first + i) * UuLineBytes, data, UuLineBytes);
            sum += UuencodeLine(data, lines[i]);
        }
        char sumLine[24];
        char sumAnswer[24];
        std::snprintf(sumLine, sizeof sumLine, "%lu\r\n", static_cast<unsigned long>(sum));
        std::snprintf(sumAnswer, sizeof sumAnswer, "%lu\nOK\n", static_cast<unsigned long>(sum));
        SendBlock(ctx, lines, lineCount, sumLine);
        // One pause while the block's lines, its sum and the answer "OK"
        // are on the line (their echo and the answer cannot be back
        // sooner) instead of a wake-up per line.
        std::size_t blockBytes = std::strlen(sumLine) + std::strlen("OK\r\n");
        for (int i = 0; i < lineCount; ++i)
            blockBytes += std::strlen(lines[i]);
        SleepWhileOnLine(ctx, blockBytes);

        char echoes[UuBlockLines][UuLineSize];
        ReceiveBlockEcho(ctx, lines, lineCount, echoes);
        for (int i = 0; i < lineCount; ++i) {
            DiagPrintf(2, ".");
            WriteProgress(UuLineBytes);
            StripAnswer(lines[i], expected);
            StripAnswer(echoes[i], answer);
            if (std::strncmp(answer, expected, std::strlen(expected)) != 0) {
                DiagPrintf(1, "Error on writing data (1)\n");
                return 0x1006;
            }
            DiagPrintf(3, "Line = %d\n", i + 1);
        }
        if (!StreamedChecksumAnswer(ctx, sumLine, sumAnswer, lines, lineCount)) {
            // A full block's sum, and the last lines' sum when fewer remain.
            bool fullBlock = lineCount == UuBlockLines;
            DiagPrintf(1, fullBlock ? "Error on writing block_CRC (1)\n" : "Error on writing block_CRC (3)\n");
            return fullBlock ? 0x1007 : 0x1008;
        }
    }
    return 0;
}

// Raw, one chunk at a time: the single-wire line (-halfduplex), whose echo
// is collected byte by byte while sending.
int ChunkedRawTransfer(IspContext* ctx, const WriteSource& source, uint32_t writeLength)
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

void DumpEcho(const uint8_t* echo, uint32_t length)
{
    char prefix[48];
    std::snprintf(prefix, sizeof prefix, "Answer(Length=%ld): ", static_cast<long>(length));
    DumpBytes(3, echo, length, prefix);
}

// Raw, streamed: the whole write goes out in sends of at most one chunk,
// and between sends the host reads and compares what has been echoed. At
// most RawWindowBytes are sent and not yet echoed, so neither side's
// buffers fill. The echo is checked against the source, regenerated, and
// dumped per chunk as a chunked transfer would dump it. An echo that stops
// fails the transfer RawEchoMilliseconds after the last byte came back.
int StreamedRawTransfer(IspContext* ctx, const WriteSource& source, uint32_t writeLength)
{
    static_assert(RawWindowBytes % RawChunkBytes == 0, "the window holds whole chunks");
    uint8_t chunk[RawChunkBytes];
    uint8_t echo[RawChunkBytes];
    uint8_t expected[RawChunkBytes];
    uint32_t sent = 0;
    uint32_t echoed = 0;
    SetDeadline(ctx, RawEchoMilliseconds);
    while (echoed < writeLength) {
        uint32_t inFlight = sent - echoed;
        if (sent < writeLength && inFlight + RawChunkBytes <= uint32_t(RawWindowBytes)) {
            uint32_t count = writeLength - sent < uint32_t(RawChunkBytes) ? writeLength - sent
                                                                           : uint32_t(RawChunkBytes);
            source.Fill(sent, chunk, count);
            SerialSend(ctx, chunk, count);
            sent += count;
            continue;
        }
        // Reads end at chunk boundaries, each chunk's echo in echo[].
        uint32_t inChunk = echoed % RawChunkBytes;
        uint32_t want = RawChunkBytes - inChunk;
        if (want > inFlight)
            want = inFlight;
        std::size_t got = 0;
        SerialRead(ctx, echo + inChunk, want, &got);
        if (got > 0) {
            source.Fill(echoed, expected, static_cast<uint32_t>(got));
            bool same = std::memcmp(echo + inChunk, expected, got) == 0;
            echoed += static_cast<uint32_t>(got);
            bool chunkDone = echoed % RawChunkBytes == 0 || echoed == writeLength;
            if (chunkDone || !same)
                DumpEcho(echo, inChunk + static_cast<uint32_t>(got));
            if (!same)
                return 0x1006;
            SetDeadline(ctx, RawEchoMilliseconds);
        } else if (DeadlinePassed(ctx)) {
            DumpEcho(echo, inChunk);
            return 0x1006;
        }
    }
    return 0;
}

}  // namespace

int TransferToRam(IspContext* ctx, uint32_t imageOffset, uint32_t validLength,
                  uint32_t writeLength, bool rawTransfer)
{
    WriteSource source{ctx, imageOffset, validLength};
    if (ctx->HalfDuplex)
        return rawTransfer ? ChunkedRawTransfer(ctx, source, writeLength)
                           : LineByLineTransfer(ctx, source, writeLength);
    return rawTransfer ? StreamedRawTransfer(ctx, source, writeLength)
                       : StreamedTransfer(ctx, source, writeLength);
}
