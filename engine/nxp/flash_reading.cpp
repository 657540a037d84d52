// Reading the device's flash through the boot loader: the read command in
// both encodings, the blank check, the Lpc8xx CRC command, -readflash and
// -verifyonly.
//
// Uuencoded reads (every family but Lpc8xx): after the echo the boot loader
// sends the status "0" and then the data as uuencoded lines of 45 bytes, a
// decimal checksum (the sum of the bytes) after every 20 lines and after the
// last; the host answers each checksum "OK", or "RESEND" to have that block
// again. Some manuals put the status after the data instead; both orders are
// read. The host's "OK" / "RESEND" may come back as an echo: such a line can
// never be a data line (its first character would announce more than 45
// bytes), so it is skipped wherever it appears. A damaged, short or missing
// block costs one RESEND, never the run; only ReadBlockAttempts damaged
// copies of one block in a row end it.
//
// Raw reads (Lpc8xx): "0" and then exactly the bytes asked for, without any
// checksum. Each read command asks for one piece of at most RawPieceBytes, so
// a byte lost on the line costs that piece, which is asked for again.
#include "engine/nxp/flash_reading.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/file_access.h"
#include "engine/hooks.h"
#include "engine/image/hex_writer.h"
#include "engine/isp_context.h"
#include "engine/nxp/flash_banks.h"
#include "engine/nxp/flash_programming.h"
#include "engine/nxp/isp_command.h"
#include "engine/nxp/isp_status.h"
#include "engine/nxp/lpc_families.h"
#include "engine/nxp/lpc_parts.h"
#include "engine/serial/serial.h"

namespace {

const int ReadBlockAttempts = 4;          // one block: first copy and three RESENDs
const uint32_t ReadLineTimeout = 5000;    // ms for one line of a read answer
const uint32_t UuPieceBytes = 4096;       // bytes per read command, uuencoded
const uint32_t RawPieceBytes = 1024;      // bytes per read command, raw

// What one reading run knows about the line besides the context.
struct FlashReader {
    IspContext* Ctx;
    char* Answer;          // the dialogue's answer buffer
    bool Raw;              // raw data (Lpc8xx), else uuencoded
    bool BankArgument;     // two banks (Lpc18xx/43xx): bank argument on I
    int AckEcho;           // the boot loader echoes "OK"/"RESEND": -1 not known yet, 0 no, 1 yes
    bool CrcUsable;        // the family has the CRC command (Lpc8xx) and it answers as expected
    uint32_t Baud;
    IspLineReader Lines;   // the answer, line by line
};

const LpcPart& Part(const IspContext* ctx)
{
    return LpcParts[ctx->DetectedDevice < LpcPartRows ? ctx->DetectedDevice : 0];
}

uint32_t Min(uint32_t a, uint32_t b) { return a < b ? a : b; }

// Milliseconds that `bytes` take on the line, rounded up.
uint32_t LineMilliseconds(const FlashReader* r, uint32_t bytes)
{
    return static_cast<uint32_t>((static_cast<uint64_t>(bytes) * 10000u + r->Baud - 1) / r->Baud);
}

void InitReader(FlashReader* r, IspContext* ctx, char* answer)
{
    LpcFamily family = DetectedFamily(ctx);
    r->Ctx = ctx;
    r->Answer = answer;
    r->Raw = family.RawData;
    r->BankArgument = family.BankArgument;
    r->AckEcho = -1;
    r->CrcUsable = family.CrcCommand;
    r->Lines = IspLineReader{};
    r->Lines.Ctx = ctx;
    unsigned long baud = ctx->BaudRate ? std::strtoul(ctx->BaudRate, nullptr, 10) : 0;
    r->Baud = baud >= 300 && baud <= 10000000 ? static_cast<uint32_t>(baud) : 9600;
    if (r->Raw) {
        // Raw data holds 0x11 and 0x13: they must reach us as data.
        DiagPrintf(3, "Switch off XON/XOFF !!!\n");
        SerialSetXonXoff(ctx, 0);
    }
}

bool IsAck(const char* line) { return std::strcmp(line, "OK") == 0 || std::strcmp(line, "RESEND") == 0; }

bool IsStatus(const char* line, const char* status) { return std::strcmp(line, status) == 0; }

// The failure of a refused read-side command: its message, then the status.
int Refused(FlashReader* r, const char* message)
{
    DiagPrintf(1, "%s", message);
    return ReadRefusedBase + ParseIspStatus(r->Answer);
}

// After the last "OK" of a read: takes the boot loader's echo of it, when it
// echoes, and in the data-first order the status line that ends the answer.
int FinishUuRead(FlashReader* r, bool statusPending)
{
    char line[IspAnswerSize];
    if (r->AckEcho != 0) {
        // Unknown yet (a one-block read): a short wait tells.
        uint32_t wait = r->AckEcho == 1 ? ReadLineTimeout : 100 + LineMilliseconds(r, 8);
        if (ReceiveIspLine(&r->Lines, line, wait)) {
            if (IsAck(line)) {
                r->AckEcho = 1;
            } else if (statusPending && std::strcmp(line, "0") == 0) {
                return 0;
            }
        } else if (r->AckEcho < 0 && line[0] == '\0') {
            r->AckEcho = 0;
        }
    }
    if (!statusPending)
        return 0;
    for (int i = 0; i < 2; ++i) {
        if (!ReceiveIspLine(&r->Lines, line, ReadLineTimeout))
            break;
        if (std::strcmp(line, "0") == 0)
            return 0;
        if (!IsAck(line))
            break;
    }
    DiagPrintf(1, "No status after the data of the read command\n");
    return ReadDamagedCode;
}

int ReadUuencoded(FlashReader* r, uint32_t address, uint32_t count, uint8_t* out)
{
    char command[48];
    std::snprintf(command, sizeof command, "R %lu %lu\r\n", static_cast<unsigned long>(address),
                  static_cast<unsigned long>(count));

    // Echo and status, or echo and the first data line (data first).
    char line[IspAnswerSize];
    bool pending = false;
    bool statusPending = false;
    if (!SendCommandForLine(&r->Lines, command, line, r->Answer, ReadLineTimeout))
        return Refused(r, "Wrong answer on Read-Command\n");
    if (!IsStatus(line, "0")) {
        uint8_t probe[UuLineBytes];
        if (DecodeUuLine(line, probe) < 0)
            return Refused(r, "Wrong answer on Read-Command\n");
        pending = true;  // the data came first; the status follows it
        statusPending = true;
    }

    uint32_t done = 0;
    bool acked = false;  // an "OK" or "RESEND" was sent and its echo may come
    while (done < count) {
        uint32_t blockBytes = Min(count - done, UuBlockLines * UuLineBytes);
        bool accepted = false;
        for (int attempt = 0; attempt < ReadBlockAttempts && !accepted; ++attempt) {
            uint8_t block[UuBlockLines * UuLineBytes];
            uint32_t got = 0;
            uint32_t sum = 0;
            uint32_t checksum = 0;
            bool damaged = false;
            bool haveChecksum = false;
            for (;;) {
                if (pending) {
                    pending = false;
                } else if (!ReceiveIspLine(&r->Lines, line, ReadLineTimeout)) {
                    damaged = true;  // nothing more: the boot loader waits for our answer
                    break;
                }
                if (IsAck(line)) {
                    if (acked)
                        r->AckEcho = 1;
                    acked = false;
                    continue;
                }
                if (acked && r->AckEcho < 0)
                    r->AckEcho = 0;
                acked = false;
                if (ReadBlockChecksum(line, &checksum)) {
                    haveChecksum = true;
                    break;
                }
                uint8_t bytes[UuLineBytes];
                int n = DecodeUuLine(line, bytes);
                if (damaged || n < 0 || static_cast<uint32_t>(n) != Min(UuLineBytes, blockBytes - got)) {
                    damaged = true;  // read on to the checksum line
                    continue;
                }
                std::memcpy(block + got, bytes, static_cast<std::size_t>(n));
                for (int i = 0; i < n; ++i)
                    sum += bytes[i];
                got += static_cast<uint32_t>(n);
            }
            accepted = haveChecksum && !damaged && got == blockBytes && checksum == sum;
            if (accepted) {
                std::memcpy(out + done, block, blockBytes);
                done += blockBytes;
                DiagPrintf(3, "Read block at 0x%08lX: %lu bytes\n", static_cast<unsigned long>(address + done - blockBytes),
                           static_cast<unsigned long>(blockBytes));
            } else {
                DiagPrintf(2, "!");
                DiagPrintf(3, "Read block at 0x%08lX damaged, asking for it again\n",
                           static_cast<unsigned long>(address + done));
            }
            if (!accepted && attempt + 1 == ReadBlockAttempts)
                break;
            SerialSendString(r->Ctx, accepted ? "OK\r\n" : "RESEND\r\n");
            acked = true;
        }
        if (!accepted) {
            DiagPrintf(1, "Error on reading data: the block at 0x%08lX came damaged %d times\n",
                       static_cast<unsigned long>(address + done), ReadBlockAttempts);
            return ReadDamagedCode;
        }
    }
    return FinishUuRead(r, statusPending);
}

// Waits until the line has been quiet for a while, dropping what comes.
void DrainLine(FlashReader* r)
{
    uint8_t sink[64];
    uint32_t quiet = 100 + LineMilliseconds(r, 16);
    r->Lines.QueueLength = 0;
    for (int i = 0; i < 4096; ++i) {
        if (ReceiveExact(r->Ctx, sink, 1, quiet) != 0)
            return;
    }
}

int ReadRaw(FlashReader* r, uint32_t address, uint32_t count, uint8_t* out)
{
    char command[48];
    std::snprintf(command, sizeof command, "R %lu %lu\r\n", static_cast<unsigned long>(address),
                  static_cast<unsigned long>(count));
    char echo[48];
    std::snprintf(echo, sizeof echo, "R %lu %lu", static_cast<unsigned long>(address),
                  static_cast<unsigned long>(count));
    uint32_t dataTimeout = 1000 + 2 * LineMilliseconds(r, count);
    for (int attempt = 0; attempt < ReadBlockAttempts; ++attempt) {
        char line[IspAnswerSize];
        char status[IspAnswerSize];
        SerialSendString(r->Ctx, command);
        bool heard = ReceiveLineBeforeData(r->Ctx, line, sizeof line, ReadLineTimeout) && std::strcmp(line, echo) == 0 &&
                     ReceiveLineBeforeData(r->Ctx, status, sizeof status, ReadLineTimeout);
        if (heard && std::strcmp(status, "0") != 0 && status[0] >= '0' && status[0] <= '9') {
            std::snprintf(r->Answer, IspAnswerSize, "%.60s\n%.60s\n", line, status);
            return Refused(r, "Wrong answer on Read-Command\n");
        }
        if (heard && ReceiveExact(r->Ctx, out, count, dataTimeout) == 0)
            return 0;
        DiagPrintf(2, "!");
        DiagPrintf(3, "Read of 0x%08lX came short or garbled, asking for it again\n",
                   static_cast<unsigned long>(address));
        DrainLine(r);
    }
    DiagPrintf(1, "Error on reading data: the block at 0x%08lX came short %d times\n",
               static_cast<unsigned long>(address), ReadBlockAttempts);
    return ReadDamagedCode;
}

int ReadPiece(FlashReader* r, uint32_t address, uint32_t count, uint8_t* out)
{
    return r->Raw ? ReadRaw(r, address, count, out) : ReadUuencoded(r, address, count, out);
}

// Blank check of one sector: *blank 1 erased, 0 not, -1 unknown (the boot
// loader gave no usable answer; the sector is then read). 0 or a failure
// code (read protection).
int BlankCheck(FlashReader* r, uint32_t sector, uint32_t bank, int* blank)
{
    char command[48];
    if (r->BankArgument)
        std::snprintf(command, sizeof command, "I %lu %lu %lu\r\n", static_cast<unsigned long>(sector),
                      static_cast<unsigned long>(sector), static_cast<unsigned long>(bank));
    else
        std::snprintf(command, sizeof command, "I %lu %lu\r\n", static_cast<unsigned long>(sector),
                      static_cast<unsigned long>(sector));
    *blank = -1;
    char status[IspAnswerSize];
    if (!SendCommandForLine(&r->Lines, command, status, r->Answer, ReadLineTimeout))
        return 0;  // no usable answer: the sector is read
    if (IsStatus(status, "0")) {
        *blank = 1;
        return 0;
    }
    if (IsStatus(status, "8")) {
        // SECTOR_NOT_BLANK comes with the offset and the value of the first
        // word that is not erased: take both lines off the line.
        *blank = 0;
        char rest[IspAnswerSize];
        uint32_t wait = 100 + LineMilliseconds(r, 30);
        if (ReceiveIspLine(&r->Lines, rest, wait))
            ReceiveIspLine(&r->Lines, rest, wait);
        return 0;
    }
    if (IsStatus(status, "19"))
        return Refused(r, "Wrong answer on Blank-Check-Command\n");
    DiagPrintf(3, "Blank check of sector %lu not answered; the sector is read\n",
               static_cast<unsigned long>(sector));
    return 0;
}

// Lpc8xx CRC of [address, address + count). True with *crc when answered;
// false when not (the command is then not used again), or with *code set
// under read protection.
bool ReadCrc(FlashReader* r, uint32_t address, uint32_t count, uint32_t* crc, int* code)
{
    char command[48];
    std::snprintf(command, sizeof command, "S %lu %lu\r\n", static_cast<unsigned long>(address),
                  static_cast<unsigned long>(count));
    *code = 0;
    char status[IspAnswerSize];
    bool heard = SendCommandForLine(&r->Lines, command, status, r->Answer, ReadLineTimeout);
    if (heard && IsStatus(status, "19")) {
        *code = Refused(r, "Wrong answer on Read-CRC-Command\n");
        return false;
    }
    char line[IspAnswerSize];
    if (!heard || !IsStatus(status, "0") || !ReceiveIspLine(&r->Lines, line, ReadLineTimeout) || !ReadBlockChecksum(line, crc)) {
        DiagPrintf(3, "The CRC command is not answered as expected; sectors are read instead\n");
        r->CrcUsable = false;
        DrainLine(r);
        return false;
    }
    return true;
}

// One bank's sectors as the part table gives them.
struct FlashArea {
    uint32_t Base;
    uint32_t Bank;
    const uint32_t* Layout;
    uint32_t SectorCount;
    uint32_t Length;
};

FlashArea AreaOf(const LpcPart& part, const LpcFamily& family, uint32_t bank)
{
    FlashArea area;
    area.Bank = bank;
    area.Layout = part.SectorLayout;
    area.SectorCount = Min(part.SectorCount, SectorLayoutEntries(part.SectorLayout));
    area.Length = 0;
    for (uint32_t s = 0; s < area.SectorCount; ++s)
        area.Length += area.Layout[s];
    area.Base = family.BankArgument ? (bank == 0 ? FlashBankA : FlashBankB) : 0;
    return area;
}

bool HasBankB(const LpcPart& part, const LpcFamily& family, const FlashArea& bankA)
{
    return family.BankArgument && part.FlashKiB * 1024ull > bankA.Length;
}

void LogWindow(uint32_t base, uint32_t window)
{
    DiagPrintf(2, "Left out 0x%08lX to 0x%08lX: the boot ROM shows there, not the flash, while the boot loader runs.\n",
               static_cast<unsigned long>(base), static_cast<unsigned long>(base + window - 1));
}

// Reads the sectors of one area that are not blank into data, marking the
// bytes read in present. `window`: bytes from the area's base not to read.
int ReadArea(FlashReader* r, const FlashArea& area, uint32_t window, uint8_t* data, uint8_t* present,
             uint32_t* sectorsRead)
{
    uint32_t start = 0;
    for (uint32_t s = 0; s < area.SectorCount; start += area.Layout[s], ++s) {
        uint32_t end = start + area.Layout[s];
        if (area.Bank == 0)
            DiagPrintf(2, "Sector %lu: ", static_cast<unsigned long>(s));
        else
            DiagPrintf(2, "Sector %lu (bank B): ", static_cast<unsigned long>(s));
        int blank = -1;
        if (int code = BlankCheck(r, s, area.Bank, &blank))
            return code;
        if (blank == 1) {
            DiagPrintf(2, "blank\n");
            continue;
        }
        uint32_t from = start > window ? start : window;
        if (from >= end) {
            DiagPrintf(2, "boot ROM window\n");
            continue;
        }
        uint32_t piece = r->Raw ? RawPieceBytes : UuPieceBytes;
        for (uint32_t at = from; at < end; at += piece) {
            uint32_t count = Min(piece, end - at);
            if (int code = ReadPiece(r, area.Base + at, count, data + at))
                return code;
            std::memset(present + at, 1, count);
            DiagPrintf(2, ".");
        }
        ++*sectorsRead;
        DiagPrintf(2, "\n");
    }
    return 0;
}

// Names the stretches of an area that were not read.
void LogNotRead(const FlashArea& area, uint32_t window, const uint8_t* present)
{
    uint32_t i = 0;
    while (i < area.Length) {
        if (present[i]) {
            ++i;
            continue;
        }
        uint32_t end = i;
        while (end < area.Length && !present[end])
            ++end;
        uint32_t windowEnd = end < window ? end : window;
        if (i < windowEnd) {
            DiagPrintf(2, "Not read: 0x%08lX to 0x%08lX (boot ROM window)\n",
                       static_cast<unsigned long>(area.Base + i), static_cast<unsigned long>(area.Base + windowEnd - 1));
            i = windowEnd;
        }
        if (i < end)
            DiagPrintf(2, "Not read: 0x%08lX to 0x%08lX (blank)\n", static_cast<unsigned long>(area.Base + i),
                       static_cast<unsigned long>(area.Base + end - 1));
        i = end;
    }
}

bool EndsWithHex(const char* path)
{
    std::size_t length = std::strlen(path);
    if (length < 4)
        return false;
    const char* tail = path + length - 4;
    return tail[0] == '.' && (tail[1] == 'h' || tail[1] == 'H') && (tail[2] == 'e' || tail[2] == 'E') &&
           (tail[3] == 'x' || tail[3] == 'X');
}

}  // namespace

uint32_t FlashCrc32(const uint8_t* data, uint32_t length)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

int ReadFlashBytes(IspContext* ctx, uint32_t address, uint32_t count, uint8_t* out, char* answer)
{
    FlashReader r;
    InitReader(&r, ctx, answer);
    uint32_t piece = r.Raw ? RawPieceBytes : UuPieceBytes;
    for (uint32_t at = 0; at < count; at += piece)
        if (int code = ReadPiece(&r, address + at, Min(piece, count - at), out + at))
            return code;
    return 0;
}

void CheckReadFlashOutput(const IspContext* ctx)
{
    if (!ctx->ReadFlashFile || ctx->DetectOnly)
        return;
    std::string why;
    if (!OutputFileCheck(ctx->ReadFlashFile, &why)) {
        DiagPrintf(1, "Can't write file %s: %s\n", ctx->ReadFlashFile, why.c_str());
        FailRun(ReadFileCode);
    }
}

int ReadFlashIntoFile(IspContext* ctx, char* answer)
{
    const LpcPart& part = Part(ctx);
    LpcFamily family = DetectedFamily(ctx);
    const char* path = ctx->ReadFlashFile;
    bool hex = EndsWithHex(path);
    FlashReader r;
    InitReader(&r, ctx, answer);

    FlashArea areas[2];
    int areaCount = 1;
    areas[0] = AreaOf(part, family, 0);
    if (HasBankB(part, family, areas[0])) {
        areas[1] = AreaOf(part, family, 1);
        if (hex)
            areaCount = 2;
        else
            DiagPrintf(2, "Flash bank B (0x%08lX) is not read into a binary file; name a .hex file to read both banks.\n",
                       static_cast<unsigned long>(FlashBankB));
    }
    uint32_t window = family.BootRomWindow;
    if (areas[0].Base != 0)
        window = 0;  // the window lies at address 0
    if (window > 0)
        LogWindow(0, window);

    DiagPrintf(2, "Reading flash into %s\n", path);
    // Kept for the thread's next read: a whole flash is up to a megabyte or
    // two, which a fresh allocation would map and fault in every time.
    thread_local std::vector<uint8_t> data[2];
    thread_local std::vector<uint8_t> present[2];
    uint32_t sectorsRead = 0;
    uint64_t bytesRead = 0;
    for (int a = 0; a < areaCount; ++a) {
        data[a].assign(areas[a].Length, 0xFF);
        present[a].assign(areas[a].Length, 0);
        if (int code = ReadArea(&r, areas[a], a == 0 ? window : 0, data[a].data(), present[a].data(), &sectorsRead))
            return code;
        for (uint8_t p : present[a])
            bytesRead += p;
    }
    for (int a = 0; a < areaCount; ++a)
        LogNotRead(areas[a], a == 0 ? window : 0, present[a].data());

    // Whole or not at all: a regular file is written under a temporary
    // name beside it and renamed when complete; a FIFO, a device or
    // standard output directly (file_access).
    OutputFile output;
    std::string why;
    if (!OutputFileOpen(path, &output, &why)) {
        DiagPrintf(1, "Can't write file %s: %s\n", path, why.c_str());
        return ReadFileCode;
    }
    std::FILE* file = output.File;
    bool ok;
    if (hex) {
        HexOutput out;
        out.File = file;
        for (int a = 0; a < areaCount; ++a)
            WriteIntelHexBytes(&out, areas[a].Base, data[a].data(), present[a].data(), areas[a].Length);
        ok = EndIntelHex(&out);
    } else {
        ok = std::fwrite(data[0].data(), 1, data[0].size(), file) == data[0].size();
    }
    if (ok)
        ok = OutputFileCommit(&output);
    else
        OutputFileDiscard(&output);
    if (!ok) {
        DiagPrintf(1, "Can't write file %s\n", path);
        return ReadFileCode;
    }
    if (hex)
        DiagPrintf(2, "Flash read: %lu bytes from %lu sectors, written to %s (Intel HEX).\n",
                   static_cast<unsigned long>(bytesRead), static_cast<unsigned long>(sectorsRead), path);
    else
        DiagPrintf(2, "Flash read: %lu bytes from %lu sectors, written to %s (binary from 0x%08lX, 0xFF where not read).\n",
                   static_cast<unsigned long>(bytesRead), static_cast<unsigned long>(sectorsRead), path,
                   static_cast<unsigned long>(areas[0].Base));
    return 0;
}

int VerifyFlashOnly(IspContext* ctx, const ProgrammingPlan* plan, char* answer)
{
    if (plan->RamDownload) {
        DiagPrintf(1, "The image lies in RAM (0x%08lX): there is no flash to compare it with.\n",
                   static_cast<unsigned long>(ctx->BinaryOffset));
        FailRun(1);
    }
    uint64_t capacity = 0;
    for (uint32_t s = 0; s < plan->SectorCount; ++s)
        capacity += plan->Layout[s];
    if (ctx->BinaryLength > capacity) {
        DiagPrintf(1, "Program too large; running out of Flash sectors.\n");
        return 0x1009;
    }
    FlashReader r;
    InitReader(&r, ctx, answer);
    uint32_t base = ctx->BinaryOffset;
    uint32_t window = DetectedFamily(ctx).BootRomWindow;
    if (window > 0 && ctx->BinaryLength > 0)
        LogWindow(base, window);

    DiagPrintf(2, "Comparing the flash with the firmware, nothing is written.\n");
    std::vector<uint8_t> expected;
    std::vector<uint8_t> device;
    uint64_t comparedBytes = 0;
    uint64_t differingBytes = 0;
    uint32_t comparedSectors = 0;
    uint32_t differingSectors = 0;
    uint32_t firstDifference = 0;
    uint32_t start = 0;
    for (uint32_t s = 0; s < plan->SectorCount && start < ctx->BinaryLength; start += plan->Layout[s], ++s) {
        uint32_t size = plan->Layout[s];
        // The sector as programming leaves it: the image, then erased bytes.
        expected.assign(size, 0xFF);
        uint32_t inImage = Min(size, ctx->BinaryLength - start);
        std::memcpy(expected.data(), ctx->BinaryContent + start, inImage);
        uint32_t from = window > start ? window - start : 0;
        if (from >= size)
            continue;
        uint32_t count = size - from;
        uint32_t address = base + start + from;
        ++comparedSectors;
        comparedBytes += count;
        DiagPrintf(2, "Sector %lu: ", static_cast<unsigned long>(s));

        if (r.CrcUsable) {
            uint32_t crc = 0;
            int code = 0;
            if (ReadCrc(&r, address, count, &crc, &code) && crc == FlashCrc32(expected.data() + from, count)) {
                DiagPrintf(2, "identical (CRC)\n");
                continue;
            }
            if (code)
                return code;
        }
        int blank = -1;
        if (int code = BlankCheck(&r, s, plan->FlashBank, &blank))
            return code;
        device.assign(size, 0xFF);
        if (blank != 1) {
            uint32_t piece = r.Raw ? RawPieceBytes : UuPieceBytes;
            for (uint32_t at = 0; at < count; at += piece)
                if (int code = ReadPiece(&r, address + at, Min(piece, count - at), device.data() + from + at))
                    return code;
        }
        uint64_t differing = 0;
        for (uint32_t i = from; i < size; ++i) {
            if (device[i] == expected[i])
                continue;
            if (differingBytes + differing == 0)
                firstDifference = base + start + i;
            ++differing;
        }
        if (differing == 0) {
            DiagPrintf(2, blank == 1 ? "identical (blank)\n" : "identical\n");
        } else {
            DiagPrintf(2, "%lu bytes differ\n", static_cast<unsigned long>(differing));
            differingBytes += differing;
            ++differingSectors;
        }
    }
    if (differingBytes == 0) {
        DiagPrintf(2, "Verify OK: the flash holds the firmware (%lu bytes in %lu sectors compared).\n",
                   static_cast<unsigned long>(comparedBytes), static_cast<unsigned long>(comparedSectors));
        return 0;
    }
    DiagPrintf(1, "Verify failed: the flash differs from the firmware, first at 0x%08X; %lu bytes differ in %lu sectors.\n",
               static_cast<unsigned>(firstDifference), static_cast<unsigned long>(differingBytes),
               static_cast<unsigned long>(differingSectors));
    return FlashDiffersCode;
}
