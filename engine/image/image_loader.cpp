// Firmware file loading: reads the files named on the command line and turns
// them into one flat image (BinaryContent, BinaryLength, BinaryOffset) plus
// the start address an Intel HEX file may name.
//
// Bytes that no record writes (holes, the stretch before the first record,
// the alignment padding) are 0xFF, the value of erased flash, so nothing
// undefined ever reaches the device.
#include "engine/image/image_loader.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <vector>

#include "engine/file_access.h"
#include "engine/hooks.h"
#include "engine/isp_context.h"

namespace {

// The load that LoadFileList started on this thread.
thread_local HexLoadState CurrentLoad;

// Largest image (and binary file) whose length stays a 32-bit number after
// padding to a multiple of 4.
const uint64_t MaxImageLength = 0xFFFFFFFCu;
// One past the last 32-bit address. It is compared with exclusive ends, so a record whose last
// byte lies at 0xFFFFFFFF is still accepted.
const uint64_t AddressSpaceEnd = 0x100000000ull;  // 4 GiB

const uint8_t ErasedByte = 0xFF;

const char DumpFileName[] = "debugout.bin";

// Closes the file on every way out of LoadFirmwareFile, a thrown IspFailure included. Whoever
// closes the file earlier must set the pointer to null, or it would be closed twice.
struct FileCloser {
    std::FILE* file;
    ~FileCloser()
    {
        if (file)
            std::fclose(file);
    }
};

// Frees the file text when the load returns or throws. Setting buffer to null hands the memory on,
// as the binary branch of LoadFirmwareFile does. The memory must come from malloc, because it is
// released with free.
struct BufferGuard {
    void* buffer;
    ~BufferGuard() { std::free(buffer); }
};

// Two hexadecimal digits, high digit first.
inline unsigned HexByte(const char* digits)
{
    // HexNibble throws on anything but a hex digit, so the result is always 0 to 255: "3A" gives 3
    // * 16 + 10 = 58.
    return static_cast<unsigned>(HexNibble(digits[0]) << 4 | HexNibble(digits[1]));
}

// The data field read as one big-endian number.
uint32_t FieldValue(const uint8_t* bytes, unsigned count)
{
    // The result holds four bytes at most. Callers check the field with RequireFieldLength first,
    // so only 2 or 4 bytes arrive here; 08 00 gives 0x0800.
    uint32_t value = 0;
    for (unsigned i = 0; i < count; ++i)
        value = value << 8 | bytes[i];
    return value;
}

[[noreturn]] void RecordCutShort(const char* path, unsigned line)
{
    DiagPrintf(1, "Record in line %u of %s is cut short by the end of the file\n", line, path);
    FailRun(1);
}

// Address records have a fixed data length; anything else is malformed.
void RequireFieldLength(const char* path, unsigned line, unsigned type, unsigned length,
                        unsigned expected)
{
    // Must run before FieldValue, so that a short or long field is never taken for an address.
    if (length == expected)
        return;
    DiagPrintf(1, "Record type %02X in line %u of %s has %u data bytes, expected %u\n", type,
               line, path, length, expected);
    FailRun(1);
}

// Makes room for image offsets below `end`, growing the capacity by doubling
// (its first size is twice the text's length), and fills every new image
// byte up to `end` with the erased value.
void ExtendImage(IspContext* ctx, uint64_t* capacity, uint64_t end, std::size_t textLength)
{
    // With a text of 100 characters, a first record ending at 16 gives a capacity of 200; an end
    // of 450 later doubles that to 400 and then 800. Doubling keeps the number of reallocations
    // small when records arrive 16 bytes at a time.
    if (end > *capacity) {
        uint64_t grown = *capacity;
        while (end > grown) {
            if (grown == 0)
                grown = 2 * static_cast<uint64_t>(textLength);
            else
                grown *= 2;
            // Doubling zero would never reach the end, so an empty text length falls back to the
            // exact size needed.
            if (grown == 0)
                grown = end;
        }
        void* bigger = nullptr;
        // Where size_t has 32 bits the doubled capacity may not fit it; the pointer then stays
        // null and the load fails below instead of allocating a truncated size.
        if (grown <= SIZE_MAX)
            bigger = std::realloc(ctx->BinaryContent, static_cast<std::size_t>(grown));
        if (!bigger) {
            DiagPrintf(1, "Couldn't grow the image buffer to %llu bytes.\n",
                       static_cast<unsigned long long>(grown));
            FailRun(1);
        }
        // Stored only after success: when realloc fails, the old block is still valid and still
        // belongs to the context.
        ctx->BinaryContent = static_cast<uint8_t*>(bigger);
        *capacity = grown;
    }
    // The length only grows. A record that falls inside the present image skips this and
    // overwrites bytes in place, so records may come in any order.
    if (end > ctx->BinaryLength) {
        std::memset(ctx->BinaryContent + ctx->BinaryLength, ErasedByte,
                    static_cast<std::size_t>(end - ctx->BinaryLength));
        // The cast loses nothing, because StoreDataRecord has already refused ends above
        // MaxImageLength.
        ctx->BinaryLength = static_cast<uint32_t>(end);
        DiagPrintf(3, "Image size now: %ld\n", static_cast<long>(ctx->BinaryLength));
    }
}

void StoreDataRecord(IspContext* ctx, HexLoadState* state, const char* path, unsigned line,
                     uint64_t address, const uint8_t* bytes, unsigned count,
                     uint64_t* capacity, std::size_t textLength)
{
    // From here on a type 04 record can no longer move BinaryOffset, since stored bytes are placed
    // relative to it. A data record with no bytes counts too.
    state->DataRecordSeen = true;
    // Without this test the subtraction below would wrap to a huge offset. It can happen when type
    // 04 set the start to 0x00400000 and a later type 02 record selects a lower base.
    if (address < ctx->BinaryOffset) {
        DiagPrintf(1,
                   "Data record in line %u of %s at address 0x%08llX lies below the image "
                   "start 0x%08X\n",
                   line, path, static_cast<unsigned long long>(address), ctx->BinaryOffset);
        FailRun(1);
    }
    // The end is exclusive and relative to the image start: 16 bytes at 0x10000100 with the start
    // at 0x10000000 end at 0x110. The second limit is needed besides the address limit because the
    // length must survive padding to a multiple of 4 in 32 bits.
    uint64_t end = address - ctx->BinaryOffset + count;
    if (address + count > AddressSpaceEnd || end > MaxImageLength) {
        DiagPrintf(1,
                   "Data record in line %u of %s at address 0x%08llX reaches beyond the "
                   "4 GiB address space\n",
                   line, path, static_cast<unsigned long long>(address));
        FailRun(1);
    }
    // Must come before the copy, as it may move the buffer. A record without data still extends
    // the image up to its address.
    ExtendImage(ctx, capacity, end, textLength);
    if (count > 0)
        std::memcpy(ctx->BinaryContent + (address - ctx->BinaryOffset), bytes, count);
}

}  // namespace

int HexNibble(char character)
{
    // Unsigned, so that a byte of 0x80 or more is printed as two digits in the message and not
    // sign-extended.
    unsigned char c = static_cast<unsigned char>(character);
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    DiagPrintf(1, "Wrong Hex-Nibble %c (%02X)\n", character, c);
    FailRun(1);
}

// Puts the file at the head of the list, so the list runs from last given to first; LoadFileList
// turns it round again. Only the pointer to the path is kept, so the text must outlive the list.
// Running out of memory is returned as 60, not thrown.
static int AddFile(IspContext* ctx, const char* path, bool isHex)
{
    FileNode* node = new (std::nothrow) FileNode;
    if (!node) {
        DiagPrintf(1, "Error %d Could not allocated memory for file node %s\n", 60, path);
        return 60;
    }
    node->Path = path;
    node->IsHex = isHex;
    node->Next = ctx->FileList;
    ctx->FileList = node;
    return 0;
}

int AddHexFile(IspContext* ctx, const char* path) { return AddFile(ctx, path, true); }

int AddBinaryFile(IspContext* ctx, const char* path) { return AddFile(ctx, path, false); }

// Replaces any earlier dump of the same name. Failure is logged and returned as -1, but both
// callers ignore the result, so a dump that cannot be written does not stop the load.
int WriteImageDump(const IspContext* ctx)
{
    // Created with the ordinary permissions of a data file (owner may read
    // and write, nobody may execute).
    std::FILE* file = FileOpenUtf8(DumpFileName, "wb");
    if (!file) {
        DiagPrintf(1, "Can't create image dump %s: %s\n", DumpFileName, std::strerror(errno));
        return -1;
    }
    std::size_t written = 0;
    if (ctx->BinaryLength > 0)
        written = std::fwrite(ctx->BinaryContent, 1, ctx->BinaryLength, file);
    // errno is taken before fclose can change it.
    int error = written == ctx->BinaryLength ? 0 : errno;
    // Buffered bytes may reach the disk only on closing, so a full disk can show up here after a
    // complete fwrite.
    if (std::fclose(file) != 0 && error == 0)
        error = errno ? errno : EIO;
    if (written != ctx->BinaryLength || error != 0) {
        DiagPrintf(1, "Can't write image dump %s: %s\n", DumpFileName,
                   std::strerror(error ? error : EIO));
        return -1;
    }
    return 0;
}

// Walks the text record by record, with p at the next unread character. The text has no
// terminating zero, so each read is bounded by length. Malformed records throw IspFailure, while
// an unsupported type returns 55 and an address outside the window returns 69. Bytes stored before
// a failure stay in the image.
int ConvertHexText(IspContext* ctx, HexLoadState* state, const char* path, const char* text,
                   std::size_t length)
{
    DiagPrintf(3, "Converting file %s to binary format...\n", path);

    // Starts at 0 for each file, whereas the image, BinaryOffset and the load state carry over
    // from the file before.
    uint32_t base = 0;                    // from the last type 02 or 04 record
    // The true size of a buffer left by an earlier file is not recorded; its length is a lower
    // bound that is sure to be allocated.
    uint64_t capacity = ctx->BinaryLength;  // growth capacity of this file's conversion
    unsigned line = 1;
    std::size_t p = 0;
    uint8_t bytes[255];

    while (p < length) {
        char c = text[p];
        if (c == '\n') {
            ++line;
            ++p;
            continue;
        }
        if (c == '\r') {
            // In a CR LF pair the line feed does the counting, so the line number rises once per
            // line whichever ending is used.
            if (p + 1 >= length || text[p + 1] != '\n')
                ++line;  // a line that ends with a lone carriage return
            ++p;
            continue;
        }
        if (c != ':') {
            DiagPrintf(1, "Missing start of record (':') wrong byte %c / %02X\n", c,
                       static_cast<unsigned>(static_cast<unsigned char>(c)));
            // Only line ends before it: the file does not start as Intel
            // HEX at all (a binary image given without -bin, most likely).
            bool firstRecord = true;
            for (std::size_t i = 0; i < p && firstRecord; ++i)
                firstRecord = text[i] == '\r' || text[i] == '\n';
            // Thrown directly because FailRun takes a code only and could not carry the hint.
            throw IspFailure{1, PortKept, firstRecord ? HintNotIntelHex : NoHint};
        }

        // Nine characters are the colon and the eight header digits. Passing this test also keeps
        // the subtraction of fieldStart below from wrapping.
        if (length - p < 9)
            RecordCutShort(path, line);
        const char* header = text + p + 1;
        unsigned count = HexByte(header);
        unsigned offset = HexByte(header + 2) << 8 | HexByte(header + 4);
        unsigned type = HexByte(header + 6);
        DiagPrintf(4, "RecordLength = %02X\n", count);
        DiagPrintf(4, "RecordAddress = %04X\n", offset);
        DiagPrintf(4, "RealAddress = %08lX\n", static_cast<unsigned long>(base + offset));
        DiagPrintf(4, "RecordType = %02X\n", type);

        // Data field and checksum must both lie inside the text.
        std::size_t fieldStart = p + 9;
        // Two digits per data byte plus two for the checksum: a count of 16 needs 34 more
        // characters.
        if (length - fieldStart < 2 * static_cast<std::size_t>(count) + 2)
            RecordCutShort(path, line);
        const char* field = text + fieldStart;
        unsigned sum = count + (offset >> 8) + (offset & 0xFF) + type;
        for (unsigned i = 0; i < count; ++i) {
            bytes[i] = static_cast<uint8_t>(HexByte(field + 2 * i));
            sum += bytes[i];
        }
        unsigned given = HexByte(field + 2 * count);
        // For ":0100000041BE" the bytes 01, 00, 00, 00 and 41 sum to 0x42, and 0x100 - 0x42 gives
        // BE. The outer mask turns 0x100 into 00 when the low byte of the sum is zero.
        unsigned expected = (0x100 - (sum & 0xFF)) & 0xFF;
        if (given != expected) {
            DiagPrintf(1, "Checksum error in line %u of %s: record says %02X, computed %02X\n",
                       line, path, given, expected);
            FailRun(1);
        }

        // Held in 64 bits so that adding the record's length near 4 GiB cannot wrap before
        // StoreDataRecord checks it.
        uint64_t address = static_cast<uint64_t>(base) + offset;
        bool endOfFile = false;
        switch (type) {
        case 0x00:
            StoreDataRecord(ctx, state, path, line, address, bytes, count, &capacity, length);
            break;
        case 0x01:
            // A break here leaves only the switch, so the flag ends the loop. Text after the end
            // record is not parsed.
            endOfFile = true;
            break;
        case 0x02:
            RequireFieldLength(path, line, type, count, 2);
            // A segment number counts 16-byte units: 0x1000 gives base 0x10000. Unlike type 04,
            // this leaves BinaryOffset alone.
            base = FieldValue(bytes, count) * 16;
            break;
        case 0x03: {
            RequireFieldLength(path, line, type, count, 4);
            uint32_t v = FieldValue(bytes, count);
            // Segment in the upper half, offset in the lower: 0x10000100 gives 0x10000 + 0x100 =
            // 0x10100.
            ctx->StartAddress = (v >> 16) * 16 + (v & 0xFFFF);
            DiagPrintf(1, "Start Address = 0x%08X\n", ctx->StartAddress);
            break;
        }
        case 0x04: {
            RequireFieldLength(path, line, type, count, 2);
            base = FieldValue(bytes, count) << 16;
            // The mask rounds the base down to 4 MiB: upper bits 0x0041 give base 0x00410000 and
            // window 0x00400000.
            uint32_t window = base & 0xFFC00000u;
            // Until data is stored, the latest type 04 record sets the image start. Afterwards
            // each one must stay in the same window, or the gap would have to be filled with
            // erased bytes. The state lasts for the whole file list, so this binds later HEX files
            // as well.
            if (!state->DataRecordSeen) {
                ctx->BinaryOffset = window;
            } else if (window != ctx->BinaryOffset) {
                DiagPrintf(1, "New Extended Linear Address Record [04] out of memory range\n");
                DiagPrintf(1, "Current Memory starts at: 0x%08X, new Address is: 0x%08X",
                           ctx->BinaryOffset, base);
                return 69;
            }
            break;
        }
        case 0x05:
            RequireFieldLength(path, line, type, count, 4);
            ctx->StartAddress = FieldValue(bytes, count);
            DiagPrintf(1, "Start Address = 0x%08X\n", ctx->StartAddress);
            break;
        default:
            DiagPrintf(1, "Error %d RecordType %02X not yet implemented\n", 55, type);
            return 55;
        }
        if (endOfFile)
            break;

        // Whatever follows the checksum on its line is ignored.
        p = fieldStart + 2 * static_cast<std::size_t>(count) + 2;
        while (p < length && text[p] != '\n' && text[p] != '\r')
            ++p;
    }

    DiagPrintf(2, "\tconverted to binary format...\n");
    if (Verbosity.load() >= 4)
        WriteImageDump(ctx);
    return 0;
}

// Format 1 is Intel HEX, which is merged into the present image; any other value takes the file as
// raw bytes that replace it. File and memory problems come back as 61 to 63, but a malformed HEX
// record throws through this function, which is why the file and the text are held by guards.
int LoadFirmwareFile(IspContext* ctx, const char* path, int format)
{
    // Only a regular file is read: a directory cannot be, and opening a pipe
    // or a device could wait for ever.
    std::error_code error;
    std::filesystem::file_status status = FileStatusUtf8(path, error);
    // A missing file or a failed status query passes this test and is left to the open call below
    // to report.
    if (!error && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        DiagPrintf(1, "Can't open file %s\n", path);
        if (std::filesystem::is_directory(status))
            DiagPrintf(1, "\t%s is a directory\n", path);
        else
            DiagPrintf(1, "\t%s is not a regular file\n", path);
        return 61;
    }
    std::FILE* file = FileOpenUtf8(path, "rb");
    if (!file) {
        DiagPrintf(1, "Can't open file %s\n", path);
        return 61;
    }
    FileCloser closer{file};
    // Unbuffered, so the one read below goes straight into the text buffer.
    std::setvbuf(file, nullptr, _IONBF, 0);

    long size = -1;
    if (std::fseek(file, 0, SEEK_END) == 0)
        size = std::ftell(file);
    if (size < 0 || std::fseek(file, 0, SEEK_SET) != 0) {
        DiagPrintf(1, "\nFileLength = -1 !?!\n");
        return 62;
    }
    // The second limit keeps twice the text length, the first capacity ExtendImage tries, within
    // size_t.
    if (static_cast<unsigned long long>(size) > MaxImageLength ||
        static_cast<unsigned long long>(size) > SIZE_MAX / 2) {
        DiagPrintf(1, "File %s is too large (%ld bytes)\n", path, size);
        return 63;
    }
    std::size_t fileLength = static_cast<std::size_t>(size);

    // malloc(0) may return null, so an empty file asks for one byte and null always means failure.
    char* text = static_cast<char*>(std::malloc(fileLength > 0 ? fileLength : 1));
    if (!text) {
        DiagPrintf(1, "\nCouldn't allocate enough memory for file.\n");
        return 63;
    }
    BufferGuard guard{text};

    std::size_t got = 0;
    while (got < fileLength) {
        std::size_t n = std::fread(text + got, 1, fileLength - got, file);
        if (n == 0)
            break;
        got += n;
    }
    if (got < fileLength) {
        if (std::ferror(file))
            DiagPrintf(1, "Can't read file %s: %s\n", path, std::strerror(errno));
        else
            DiagPrintf(1, "Can't read file %s: it ended after %lu of %lu bytes\n", path,
                       static_cast<unsigned long>(got), static_cast<unsigned long>(fileLength));
        return 61;
    }
    std::fclose(file);
    // The destructor must not close the file a second time.
    closer.file = nullptr;
    DiagPrintf(2, "File %s:\n\tloaded...\n", path);

    if (format == 1) {
        int result = ConvertHexText(ctx, &CurrentLoad, path, text, fileLength);
        if (result != 0)
            return result;
    } else {
        // The file's bytes become the image; an earlier image is dropped.
        std::free(ctx->BinaryContent);
        // The context now owns this malloc block, so it can later be grown with realloc. Clearing
        // the guard keeps it from being freed on return. BinaryOffset is not changed here.
        ctx->BinaryContent = reinterpret_cast<uint8_t*>(text);
        ctx->BinaryLength = static_cast<uint32_t>(fileLength);
        guard.buffer = nullptr;
    }
    DiagPrintf(2, "\timage size : %ld\n", static_cast<long>(ctx->BinaryLength));
    return 0;
}

int LoadFileList(IspContext* ctx, FileNode* first)
{
    // A fresh state lets the first type 04 record of this load choose the image start again.
    CurrentLoad = HexLoadState{};

    std::vector<FileNode*> files;  // last given first, as the list runs
    for (FileNode* node = first; node; node = node->Next) {
        if (node->Next)
            DiagPrintf(3, "Follow file list %s\n", node->Path);
        files.push_back(node);
    }
    // Backwards through the list is the order in which the files were added. It matters: a later
    // HEX file overwrites bytes of earlier ones, and a binary file discards all that was loaded
    // before it.
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
        FileNode* node = *it;
        DiagPrintf(3, "Attempt to read File %s\n", node->Path);
        int result = LoadFirmwareFile(ctx, node->Path, node->IsHex ? 1 : 0);
        if (result != 0)
            return result;
    }
    return 0;
}

// Turns the error codes of the loading steps into a thrown IspFailure with code 1, so a return
// means that a non-empty image with a length divisible by 4 is ready.
int LoadImage(IspContext* ctx)
{
    if (!ctx->FileList) {
        DiagPrintf(1, "No firmware file given: nothing to program.\n");
        FailRun(1);
    }
    if (LoadFileList(ctx, ctx->FileList) != 0)
        FailRun(1);

    DiagPrintf(2, "Image size : %ld\n", static_cast<long>(ctx->BinaryLength));
    if (ctx->BinaryLength == 0) {
        DiagPrintf(1, "The firmware image is empty: nothing to program.\n");
        FailRun(1);
    }

    if (ctx->BinaryLength % 4 != 0) {
        uint32_t oldLength = ctx->BinaryLength;
        // Rounds up to the next multiple of 4: 10 becomes 13 & ~3 = 12, and two erased bytes are
        // added.
        uint32_t newLength = (oldLength + 3) & ~3u;  // lengths stay <= MaxImageLength
        void* bigger = std::realloc(ctx->BinaryContent, newLength);
        if (!bigger) {
            DiagPrintf(1, "Couldn't grow the image buffer to %lu bytes.\n",
                       static_cast<unsigned long>(newLength));
            FailRun(1);
        }
        ctx->BinaryContent = static_cast<uint8_t*>(bigger);
        std::memset(ctx->BinaryContent + oldLength, ErasedByte, newLength - oldLength);
        DiagPrintf(2,
                   "Warning:  data not aligned to 32 bits, padded (length was %lX, now %lX)\n",
                   static_cast<unsigned long>(oldLength), static_cast<unsigned long>(newLength));
        ctx->BinaryLength = newLength;
    }

    // The dump made during HEX conversion precedes the padding; this one replaces it with the
    // final image and covers binary files too.
    if (Verbosity.load() >= 4) {
        DiagPrintf(1, "Dumping image file.\n");
        WriteImageDump(ctx);
    }
    return 0;
}
