// Flash erase and programming: wipe or sector-0 erase, then sectors 1, 2, ...
// and sector 0 last, each piece written into the boot loader's RAM buffer and
// copied into flash.
#include "engine/nxp/flash_programming.h"

#include <cstdio>
#include <cstring>

#include "engine/hooks.h"
#include "engine/isp_context.h"
#include "engine/nxp/flash_banks.h"
#include "engine/nxp/isp_command.h"
#include "engine/nxp/lpc_families.h"
#include "engine/nxp/lpc_parts.h"
#include "engine/nxp/ram_transfer.h"
#include "engine/nxp/serial_number_image.h"
#include "engine/serial/serial.h"

namespace {

const char TooLargeForFlash[] = "Program too large; running out of Flash sectors.\n";

const LpcPart& DetectedPart(const IspContext* ctx)
{
    uint32_t row = ctx->DetectedDevice < LpcPartRows ? ctx->DetectedDevice : 0;
    return LpcParts[row];
}

// "P first last[ bank]" or "E first last[ bank]" in the family's form.
void SectorCommand(char* out, std::size_t size, char letter, uint32_t first, uint32_t last,
                   const LpcFamily& family, uint32_t bank)
{
    if (family.BankArgument)
        std::snprintf(out, size, "%c %lu %lu %lu\r\n", letter, static_cast<unsigned long>(first),
                      static_cast<unsigned long>(last), static_cast<unsigned long>(bank));
    else
        std::snprintf(out, size, "%c %lu %lu\r\n", letter, static_cast<unsigned long>(first),
                      static_cast<unsigned long>(last));
}

// "P sector sector" or "E sector sector" for one sector; a refusal names
// the step (e.g. "Erase-Command") and the sector.
int OneSectorCommand(IspContext* ctx, char* answer, const LpcFamily& family, char letter, uint32_t sector,
                     uint32_t bank, const char* step, int base)
{
    char command[48];
    char failure[80];
    SectorCommand(command, sizeof command, letter, sector, sector, family, bank);
    std::snprintf(failure, sizeof failure, "Wrong answer on %s (Sector %lu)\n", step,
                  static_cast<unsigned long>(sector));
    return SendCommandOrFail(ctx, answer, command, failure, base);
}

bool AllErased(const uint8_t* data, uint32_t length)
{
    for (uint32_t i = 0; i < length; ++i)
        if (data[i] != 0xFF)
            return false;
    return true;
}

uint32_t Min(uint32_t a, uint32_t b) { return a < b ? a : b; }

const int CompareErrorStatus = 10;

// After COMPARE_ERROR the boot loader sends one more line: the offset of
// the first mismatch from the compare's first address (as the LPC17xx,
// LPC8xx and LPC84x manuals say). A number that cannot be such an offset
// (not below the count) is taken as the address itself; no number leaves
// the whole compared range named. Either way the line says where the
// flash does not hold the image, though the copy answered success.
void SayFirstDifference(IspContext* ctx, const char* answer, uint32_t start, uint32_t count)
{
    // The offset may have come with the status (the answer as stripped:
    // echo, "10", offset), else it is still on its way.
    char line[IspAnswerSize] = {};
    const char* status = std::strstr(answer, "\n10\n");
    if (status && status[4]) {
        std::snprintf(line, sizeof line, "%s", status + 4);
    } else {
        std::size_t length = 0;
        ReceiveAnswer(ctx, line, sizeof line - 1, &length, 1, 500);
        line[length] = '\0';
    }
    const char* end = line;
    uint32_t value = ReadUnsigned(line, &end);
    if (end == line || (*end != '\r' && *end != '\n' && *end != '\0')) {
        DiagPrintf(1, "Verify failed: the flash differs from the firmware between 0x%08lX and 0x%08lX "
                      "(the boot loader named no offset); the copy had answered success.\n",
                   static_cast<unsigned long>(start), static_cast<unsigned long>(start + count - 1));
        return;
    }
    uint32_t address = value < count ? start + value : value;
    DiagPrintf(1, "Verify failed: the flash differs from the firmware, first at 0x%08lX; the copy had "
                  "answered success.\n",
               static_cast<unsigned long>(address));
}

// Erase before any sector is written: the whole device, or sector 0 alone so
// that the old checksum is gone before anything else changes.
int EraseUpFront(IspContext* ctx, const ProgrammingPlan* plan, char* answer, const LpcFamily& family)
{
    char command[48];
    uint32_t last = ctx->WipeDevice ? plan->SectorCount - 1 : 0;
    if (plan->RamDownload)
        DiagPrintf(2, "Erasing flash sector 0 before the RAM download, to invalidate checksum. ");
    else if (ctx->WipeDevice)
        DiagPrintf(2, "Wiping Device. ");
    else
        DiagPrintf(2, "Erasing sector 0 first, to invalidate checksum. ");

    SectorCommand(command, sizeof command, 'P', 0, last, family, plan->FlashBank);
    if (int code = SendCommandOrFail(ctx, answer, command, "Wrong answer on Prepare-Command\n", 0x1200))
        return code;
    SectorCommand(command, sizeof command, 'E', 0, last, family, plan->FlashBank);
    ctx->Flash = FlashErasing;  // from here on the device stays in its boot loader until the end
    if (int code = SendCommandOrFail(ctx, answer, command, "Wrong answer on Erase-Command\n", 0x1300))
        return code;
    DiagPrintf(2, "OK \n");
    if (ctx->WipeDevice && !plan->RamDownload && family.BankArgument) {
        if (plan->FlashBank == 0)
            DiagPrintf(2, "ATTENTION: Only bank A was wiped!!!\n");
        else
            DiagPrintf(2, "ATTENTION: Only bank B was wiped!!!\n");
    }
    return 0;
}

// One piece of a sector: write into the RAM buffer, then (flash only)
// prepare, copy and optionally compare.
int ProgramPiece(IspContext* ctx, const ProgrammingPlan* plan, char* answer, const LpcFamily& family,
                 uint32_t sector, uint32_t imageOffset, uint32_t chunk, uint32_t position)
{
    char command[64];
    bool raw = family.RawData;
    uint32_t copyLength = Min(chunk - position, plan->CopyBlockSize);
    uint32_t writeLength = WriteLengthFor(copyLength, raw);
    uint32_t copySize = 0;
    if (!plan->RamDownload) {
        copySize = CopySizeFor(writeLength, chunk, plan->CopyBlockSize);
        // The copy takes copySize bytes from the RAM buffer: write all of
        // them (0xFF past the piece) so no stale buffer content reaches flash.
        if (copySize > writeLength)
            writeLength = WriteLengthFor(copySize, raw);
    }

    std::snprintf(command, sizeof command, "W %lu %lu\r\n",
                  static_cast<unsigned long>(plan->RamBuffer), static_cast<unsigned long>(writeLength));
    if (int code = SendCommandOrFail(ctx, answer, command, "Wrong answer on Write-Command\n", 0x1400))
        return code;
    DiagPrintf(2, ".");

    if (int code = TransferToRam(ctx, imageOffset + position, copyLength, writeLength, raw))
        return code;
    if (plan->RamDownload)
        return 0;

    if (int code = OneSectorCommand(ctx, answer, family, 'P', sector, plan->FlashBank, "Prepare-Command (2)", 0x1500))
        return code;

    uint32_t flashAddress = ctx->BinaryOffset + imageOffset + position;
    if (ctx->Flash == FlashErasing)
        ctx->Flash = FlashProgramming;  // from the first copy on, part of the new image is in flash
    std::snprintf(command, sizeof command, "C %lu %lu %lu\r\n", static_cast<unsigned long>(flashAddress),
                  static_cast<unsigned long>(plan->RamBuffer), static_cast<unsigned long>(copySize));
    if (int code = SendCommandOrFail(ctx, answer, command, "Wrong answer on Copy-Command\n", 0x1600))
        return code;

    if (ctx->Verify) {
        // The boot ROM window is left out: there the compare command sees
        // the boot ROM, not the flash just written (64 bytes on the ARM7
        // parts, 512 on most Cortex-M parts; see the family table).
        uint32_t window = family.BootRomWindow;
        uint64_t pieceEnd = static_cast<uint64_t>(flashAddress) + copySize;
        if (pieceEnd <= window)
            return 0;  // the whole piece lies in the window
        uint32_t compareStart = flashAddress < window ? window : flashAddress;
        uint32_t compareLength = static_cast<uint32_t>(pieceEnd - compareStart);
        std::snprintf(command, sizeof command, "M %lu %lu %lu\r\n", static_cast<unsigned long>(compareStart),
                      static_cast<unsigned long>(plan->RamBuffer + compareStart - flashAddress),
                      static_cast<unsigned long>(compareLength));
        if (int code = SendCommandOrFail(ctx, answer, command, "Wrong answer on Compare-Command\n", 0x1600)) {
            if (code == 0x1600 + CompareErrorStatus)
                SayFirstDifference(ctx, answer, compareStart, compareLength);
            return code;
        }
    }
    return 0;
}

}  // namespace

uint32_t WriteLengthFor(uint32_t copyLength, bool rawTransfer)
{
    if (rawTransfer)
        return copyLength;
    return (copyLength + UuUnitBytes - 1) / UuUnitBytes * UuUnitBytes;
}

uint32_t CopySizeFor(uint32_t writeLength, uint32_t chunk, uint32_t copyBlockSize)
{
    uint32_t size = writeLength < 512 ? 512 : chunk < 1024 ? 1024 : chunk < 4096 ? 4096 : 8192;
    return Min(size, copyBlockSize);
}

void PlanProgramming(IspContext* ctx, ProgrammingPlan* plan)
{
    const LpcPart& part = DetectedPart(ctx);
    LpcFamily family = DetectedFamily(ctx);
    uint32_t ramStart = ReturnValueLpcRamStart(ctx);
    uint32_t ramBase = ReturnValueLpcRamBase(ctx);
    uint64_t ramEnd = static_cast<uint64_t>(ramStart) + part.RamKiB * 1024ull;
    plan->RamEnd = static_cast<uint32_t>(ramEnd);

    // The part's own geometry, never past the end of its layout.
    plan->Layout = part.SectorLayout;
    plan->SectorCount = Min(part.SectorCount, SectorLayoutEntries(part.SectorLayout));
    plan->CopyBlockSize = part.CopyBlockSize;
    plan->FirstImageOffset = 0;
    plan->RamBuffer = ramBase;
    plan->RamDownload = ctx->BinaryOffset >= ramStart && ctx->BinaryOffset < ramEnd;
    // Linked for bank B: its sectors, and boot from it (flash_banks.h).
    plan->FlashBank = plan->RamDownload ? 0 : FlashBankFor(family.BankArgument, ctx->BinaryOffset);
    if (!plan->RamDownload)
        return;

    // A RAM download places image byte i at BinaryOffset + i. The write
    // commands fill RAM from the buffer address up (the RAM below it is the
    // boot loader's own), so the image's bytes from that address on are
    // sent, and the one "sector" runs from there to the RAM's end.
    uint32_t writeAddress = ctx->BinaryOffset > ramBase ? ctx->BinaryOffset : ramBase;
    plan->RamBuffer = writeAddress;
    plan->FirstImageOffset = writeAddress - ctx->BinaryOffset;
    plan->RamSector[0] = ramEnd > writeAddress ? static_cast<uint32_t>(ramEnd - writeAddress) : 0;
    plan->Layout = plan->RamSector;
    plan->SectorCount = 1;
    plan->CopyBlockSize = plan->RamSector[0];

    // Where the downloaded code starts: the file's start address, else (on
    // the Cortex-M parts, which go in Thumb state) the reset vector of the
    // image's vector table. It must lie in the bytes that are sent, or
    // nothing of them would run.
    uint32_t entry = ctx->StartAddress;
    bool thumb = family.Go != GoAtStartAddress;
    if (entry == 0 && thumb && ctx->BinaryContent && ctx->BinaryLength >= 8) {
        const uint8_t* vector = ctx->BinaryContent + 4;
        entry = vector[0] | vector[1] << 8 | vector[2] << 16 | static_cast<uint32_t>(vector[3]) << 24;
    }
    if (thumb)
        entry &= ~1u;  // Thumb state
    uint64_t sentEnd = static_cast<uint64_t>(ctx->BinaryOffset) + ctx->BinaryLength;
    plan->RamEntry = entry;
    plan->RamEntryInImage = entry >= plan->RamBuffer && entry < sentEnd;
}

uint64_t PlannedFlashBytes(const ProgrammingPlan* plan)
{
    uint64_t capacity = 0;
    for (uint32_t s = 0; s < plan->SectorCount; ++s)
        capacity += plan->Layout[s];
    return capacity;
}

// How many sectors the loop of ProgramImage visits for an image of `length`
// bytes from its first sector on: the same walk without the commands.
static int SectorsToWrite(const ProgrammingPlan* plan, uint32_t sector, uint32_t offset, uint32_t length)
{
    int count = 0;
    while (sector < plan->SectorCount) {
        ++count;
        uint32_t size = plan->Layout[sector];
        uint32_t chunk = offset < length ? Min(size, length - offset) : 0;
        if (sector == 0)
            break;
        if (static_cast<uint64_t>(offset) + chunk < length) {
            offset += size;
            ++sector;
        } else {
            sector = 0;
            offset = plan->FirstImageOffset;
        }
    }
    return count;
}

int ProgramImage(IspContext* ctx, const ProgrammingPlan* plan, char* answer)
{
    const LpcPart& part = DetectedPart(ctx);
    LpcFamily family = DetectedFamily(ctx);
    bool raw = family.RawData;
    uint32_t length = ctx->BinaryLength;

    // Refuse what cannot fit before anything is erased.
    if (plan->RamDownload) {
        uint32_t dataLength = length > plan->FirstImageOffset ? length - plan->FirstImageOffset : 0;
        uint64_t end = static_cast<uint64_t>(ctx->BinaryOffset) + length;
        uint64_t writeEnd = static_cast<uint64_t>(plan->RamBuffer) + WriteLengthFor(dataLength, raw);
        if (end > plan->RamEnd || writeEnd > plan->RamEnd) {
            DiagPrintf(1, "Program too large; it does not fit into RAM (0x%08lX to 0x%08lX).\n",
                       static_cast<unsigned long>(plan->RamBuffer), static_cast<unsigned long>(plan->RamEnd));
            return 0x1009;
        }
        if (!ctx->DoNotStart && !plan->RamEntryInImage) {
            DiagPrintf(1, "The RAM image cannot be started: its start address 0x%08lX is not in the bytes "
                          "downloaded to RAM (0x%08lX to 0x%08lX).\n",
                       static_cast<unsigned long>(plan->RamEntry), static_cast<unsigned long>(plan->RamBuffer),
                       static_cast<unsigned long>(end));
            return 0x100B;
        }
        DiagPrintf(3, "RAM download: image bytes from 0x%08lX on go to RAM.\n",
                   static_cast<unsigned long>(plan->RamBuffer));
    } else {
        uint64_t capacity = PlannedFlashBytes(plan);
        // The image's first byte goes to the first byte of the flash (or of
        // the bank it is linked for): sector 0 is image offset 0.
        uint32_t flashBase = FlashBankBase(family.BankArgument, plan->FlashBank);
        if (capacity > 0 && ctx->BinaryOffset != flashBase) {
            DiagPrintf(1, "The image starts at 0x%08lX, outside the flash of LPC%s (0x%08lX to 0x%08lX).\n",
                       static_cast<unsigned long>(ctx->BinaryOffset), part.PartName,
                       static_cast<unsigned long>(flashBase),
                       static_cast<unsigned long>(flashBase + capacity - 1));
            return 0x1009;
        }
        if (length > capacity) {
            DiagPrintf(1, TooLargeForFlash);
            return 0x1009;
        }
        // Bank B follows bank A and has its sectors; a part whose flash is
        // one bank has none.
        if (plan->FlashBank == 1 && part.FlashKiB * 1024ull <= capacity) {
            DiagPrintf(1, "The image is linked for flash bank B (0x%08lX), but LPC%s has no bank B.\n",
                       static_cast<unsigned long>(FlashBankB), part.PartName);
            return 0x1009;
        }
        // Every piece passes through the RAM buffer: the largest write must
        // end inside the RAM, or the boot loader refuses it after the erase.
        uint64_t writeEnd = static_cast<uint64_t>(plan->RamBuffer) + WriteLengthFor(plan->CopyBlockSize, raw);
        if (length > 0 && writeEnd > plan->RamEnd) {
            DiagPrintf(1, "The RAM buffer (0x%08lX to 0x%08lX) cannot take a write of %lu bytes.\n",
                       static_cast<unsigned long>(plan->RamBuffer), static_cast<unsigned long>(plan->RamEnd),
                       static_cast<unsigned long>(WriteLengthFor(plan->CopyBlockSize, raw)));
            return 0x1009;
        }
    }

    if (raw) {
        DiagPrintf(3, "Switch off XON/XOFF !!!\n");
        SerialSetXonXoff(ctx, 0);
    }
    DiagPrintf(2, "Will start programming at Sector 1 if possible, and conclude with Sector 0 to "
                  "ensure that checksum is written last.\n");
    uint32_t window = family.BootRomWindow;
    if (ctx->Verify && !plan->RamDownload && window > 0)
        DiagPrintf(2, "Compare leaves out 0x00000000 to 0x%08lX: the boot ROM shows there, not the flash, "
                      "while the boot loader runs.\n",
                   static_cast<unsigned long>(window - 1));

    // A part without flash has nothing to erase for its RAM download.
    bool erases = !(plan->RamDownload && part.SectorCount == 0);
    uint32_t fileLength = length;
    if (erases) {
        // The front end may hold the run here and hand over the device's
        // serial number: it goes into the image before the sectors are
        // planned, so a sector that holds only the number is written too.
        ReportStage(StageErasing);
        SerialNumberBytes serial;
        HoldBeforeErasing(&serial);
        if (int code = InsertSerialNumber(ctx, plan, serial))
            return code;
        length = ctx->BinaryLength;
    }

    uint32_t sector = 0;
    uint32_t offset = plan->FirstImageOffset;
    if (static_cast<uint64_t>(offset) + plan->Layout[0] < length) {
        sector = 1;
        offset += plan->Layout[0];
    }
    if (erases) {
        if (int code = EraseUpFront(ctx, plan, answer, family))
            return code;
    }
    if (sector >= plan->SectorCount) {
        DiagPrintf(1, TooLargeForFlash);
        return 0x1009;
    }

    int sectorsWritten = 0;
    int sectorsToWrite = SectorsToWrite(plan, sector, offset, length);
    for (;;) {
        uint32_t size = plan->Layout[sector];
        ReportStage(StageProgramming, ++sectorsWritten, sectorsToWrite);
        DiagPrintf(2, "Sector %lu: ", static_cast<unsigned long>(sector));
        if (!plan->RamDownload) {
            if (int code = OneSectorCommand(ctx, answer, family, 'P', sector, plan->FlashBank, "Prepare-Command (1)",
                                            0x1200))
                return code;
            DiagPrintf(2, ".");
            if (!ctx->WipeDevice && sector != 0) {
                if (int code = OneSectorCommand(ctx, answer, family, 'E', sector, plan->FlashBank, "Erase-Command",
                                                0x1300))
                    return code;
                DiagPrintf(2, ".");
            }
        }

        uint32_t chunk = offset < length ? Min(size, length - offset) : 0;
        // Sector 0 of flash is written from its last piece to its first: the
        // first holds the vector table and its checksum, and the boot ROM
        // must not find that valid while the rest of the sector is still
        // erased (a run that ends in between leaves the device in its boot
        // loader, never in half-written firmware).
        uint32_t pieces = chunk == 0 ? 0 : (chunk + plan->CopyBlockSize - 1) / plan->CopyBlockSize;
        bool lastPieceFirst = sector == 0 && !plan->RamDownload && family.Sector0LastPieceFirst;
        if (pieces > 0 && AllErased(ctx->BinaryContent + offset, chunk)) {
            DiagPrintf(2, "Whole sector contents is 0xFFs, skipping programming.");
            pieces = 0;
        }
        bool pieceWritten = false;
        for (uint32_t piece = 0; piece < pieces; ++piece) {
            uint32_t index = lastPieceFirst ? pieces - 1 - piece : piece;
            uint32_t position = index * plan->CopyBlockSize;
            // Past the file's end the image holds only the serial number
            // and the erased bytes before it: those stay as the erase left them.
            if (offset + position >= fileLength &&
                AllErased(ctx->BinaryContent + offset + position, Min(plan->CopyBlockSize, chunk - position)))
                continue;
            if (pieceWritten)
                DiagPrintf(2, "|");
            pieceWritten = true;
            if (int code = ProgramPiece(ctx, plan, answer, family, sector, offset, chunk, position))
                return code;
        }
        DiagPrintf(2, "\n");

        bool imageGoesOn = static_cast<uint64_t>(offset) + chunk < length;
        if (sector == 0) {
            if (!plan->RamDownload)
                ctx->Flash = FlashWritten;
            return 0;
        }
        if (imageGoesOn) {
            offset += size;
            ++sector;
        } else {
            sector = 0;
            offset = plan->FirstImageOffset;
        }
        if (sector >= plan->SectorCount) {
            DiagPrintf(1, TooLargeForFlash);
            return 0x1009;
        }
    }
}
