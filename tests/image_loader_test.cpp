// Firmware file loading: Intel HEX conversion, binary files, merging of
// several files, alignment padding, the image dump and every refusal.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/hooks.h"
#include "engine/image/image_loader.h"
#include "engine/isp_context.h"
#include "support/log_capture.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// One Intel HEX record with a correct checksum, ended by a line feed.
std::string Record(unsigned type, unsigned offset, const Bytes& data)
{
    // The longest record has 255 data bytes: 9 characters of header, 510 of data, 2 of checksum, a
    // line feed and the terminating zero, 523 in all. More data would not fit the two-digit length
    // field either.
    char text[600];
    int n = std::snprintf(text, sizeof text, ":%02X%04X%02X", static_cast<unsigned>(data.size()),
                          offset, type);
    // The checksum covers the length, both offset bytes, the type and the data. For Data(0x10, {1,
    // 2, 3, 4}) that is 4 + 0 + 0x10 + 0 + 10 = 0x1E.
    unsigned sum = static_cast<unsigned>(data.size()) + (offset >> 8) + (offset & 0xFF) + type;
    for (uint8_t b : data) {
        n += std::snprintf(text + n, sizeof text - n, "%02X", b);
        sum += b;
    }
    // The checksum brings the sum of all bytes to a multiple of 256: 0x1E gives E2. The outer mask
    // turns 0x100 into 00 when the low byte of the sum is already zero.
    std::snprintf(text + n, sizeof text - n, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
    return text;
}

// The offset must fit 16 bits, because a larger one would print more than four digits and shift
// every field after it.
std::string Data(unsigned offset, const Bytes& data) { return Record(0, offset, data); }
std::string Eof() { return Record(1, 0, {}); }
// Address bytes go out high byte first. The loader multiplies the segment by 16, so
// Segment(0x1234) puts offset 0x0010 at 0x12350.
std::string Segment(unsigned segment) { return Record(2, 0, {uint8_t(segment >> 8), uint8_t(segment)}); }
// Gives the upper 16 bits of the address for the data that follows: Linear(0x1000) puts offset 0
// at 0x10000000.
std::string Linear(unsigned upper) { return Record(4, 0, {uint8_t(upper >> 8), uint8_t(upper)}); }
// The start address goes out as four bytes, high byte first, so 0x191 becomes 00 00 01 91. It
// places no data.
std::string StartLinear(uint32_t a)
{
    return Record(5, 0, {uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)});
}

// Returns n bytes counting up from first, so a byte that lands in the wrong place shows up in a
// comparison. Count(4, 0x80) gives 80 81 82 83; values past 255 wrap to 0.
Bytes Count(unsigned n, uint8_t first = 1)
{
    Bytes b(n);
    for (unsigned i = 0; i < n; ++i)
        b[i] = uint8_t(first + i);
    return b;
}

std::string Lower(std::string s)
{
    // The cast matters because tolower is undefined for negative values other than EOF, which a
    // signed char can hold.
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Decides both what Make creates on disk and how Load registers the name: Bin goes through
// AddBinaryFile, all the others through AddHexFile. Missing creates nothing, so it also serves
// tests that have prepared the file themselves.
enum class Kind { Hex, Bin, Directory, Pipe, Missing };

// Content is used for Hex and Bin only. It may hold zero bytes, but a plain literal would end at
// the first one, so such content needs an explicit length.
struct FileSpec {
    const char* Name;
    std::string Content;
    Kind Type;
};

// At counts from the start of the image, not from address 0 of the device. With an image offset of
// 0x10000000, data at 0x10000010 is written as At = 0x10.
struct Patch {
    uint32_t At;
    Bytes Value;
};

// What is left of one load, copied out of the context so that it can be checked after the context
// is gone. Code stays 0 when LoadImage returns normally.
struct Outcome {
    int Code = 0;
    std::string Log;
    Bytes Image;
    uint32_t Offset = 0;
    uint32_t Start = 0;
};

// Every test runs in its own empty working directory, so the files it makes
// and the image dump stay there.
class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        home_ = fs::current_path();
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array
        // and holds the real directory name afterwards.
        char pattern[] = "/tmp/image_loader_test.XXXXXX";
        // A fatal check: without a directory of its own, the test must not go on to change into it
        // and write files.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        fs::current_path(dir_);
        Verbosity = 2;
    }
    void TearDown() override
    {
        Verbosity = 2;
        // The process has to leave the directory before it is removed, or the next test would
        // start from a current path that no longer exists.
        fs::current_path(home_);
        // With an error code, remove_all does not throw, so a failed clean-up does not turn into a
        // test failure.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    static void Make(const FileSpec& spec)
    {
        if (spec.Type == Kind::Directory) {
            fs::create_directory(spec.Name);
        } else if (spec.Type == Kind::Pipe) {
            EXPECT_EQ(mkfifo(spec.Name, 0600), 0);
        } else if (spec.Type != Kind::Missing) {
            // The stream closes at the end of this block, so the content is completely written
            // before LoadImage opens the file.
            std::ofstream out(spec.Name, std::ios::binary);
            out << spec.Content;
        }
    }

    // Adds the files in command-line order and runs LoadImage.
    static Outcome Load(const std::vector<FileSpec>& files, int verbosity)
    {
        // A new context for each load, so the file list starts empty and nothing carries over
        // inside it.
        IspContext ctx;
        ctx.FileFormat = 1;
        ctx.ProgramChip = true;
        for (const FileSpec& spec : files) {
            Make(spec);
            // Adding puts a file at the head of the list, so the list runs from the last file to
            // the first. LoadImage still reads them in the order given here, which the rows with
            // several files depend on.
            int added = spec.Type == Kind::Bin ? AddBinaryFile(&ctx, spec.Name)
                                               : AddHexFile(&ctx, spec.Name);
            EXPECT_EQ(added, 0);
        }
        Outcome out;
        // The capture starts after the files are added, so the log holds the output of LoadImage
        // alone.
        LogCapture log;
        // Stays in force after Load returns; TearDown sets it back to 2.
        Verbosity = verbosity;
        try {
            EXPECT_EQ(LoadImage(&ctx), 0);
        } catch (const IspFailure& failure) {
            // A refusal arrives as an exception. It is turned into a code here so that the log and
            // the fields below are collected for failed loads too.
            out.Code = failure.Code;
        }
        out.Log = log.Text();
        // The pointer stays null when no image was made, and Image is then left empty.
        if (ctx.BinaryContent)
            out.Image.assign(ctx.BinaryContent, ctx.BinaryContent + ctx.BinaryLength);
        out.Offset = ctx.BinaryOffset;
        out.Start = ctx.StartAddress;
        return out;
    }

    // A file that can't be opened gives an empty result, which then fails the comparison with the
    // expected bytes.
    static Bytes ReadFile(const char* name)
    {
        std::ifstream in(name, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // The directory the process was in before the test, to which TearDown returns.
    fs::path home_;
    fs::path dir_;
};

// One row of the load table: the files to load, the log level, and what must come out. Rows with a
// code other than 0 are checked for code and log only, so they leave offset, start and length at
// 0.
struct LoadCase {
    const char* Name;
    std::vector<FileSpec> Files;
    int Verbosity;
    int Code;          // 0: loaded; else the code the run ends with
    uint32_t Offset;   // for loaded images
    uint32_t Start;
    uint32_t Length;
    std::vector<Patch> Written;  // every other image byte must be 0xFF
    // Each piece is searched for after the end of the one before it, so the order in the row is
    // part of the check.
    std::vector<std::string> LogInOrder;
    std::vector<std::string> LogAbsent;
};

// GoogleTest prints the parameter of a failed case; with this operator it shows the name instead
// of the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const LoadCase& c) { return os << c.Name; }

const Kind H = Kind::Hex;

// Rows build their text from the record helpers. A four-byte data record has 1 + 8 + 8 + 2 = 19
// characters before its line feed, so substr(0, 19) removes just the line end, and a row can put
// another one, or none, in its place.
std::vector<LoadCase> LoadCases()
{
    // 1001 is one more than a multiple of four, so three bytes of padding are needed to reach
    // 1004. The log gives these lengths in hex, 3E9 and 3EC. The fill differs from 0xFF, which
    // keeps data and padding apart.
    std::string bin1001(1001, '\x5A');
    std::string badChecksum = Data(0x10, {1, 2, 3, 4});
    // The record ends in two checksum digits and a line feed, so the third character from the end
    // is the first checksum digit.
    badChecksum[badChecksum.size() - 3] = '0';  // checksum E2 becomes 02
    // Some expected numbers, worked out. A start segment record 12 34 56 78 means 0x1234 * 16 +
    // 0x5678 = 0x179B8. In WindowBeforeDataMayMove the second linear record replaces the first, as
    // no data has come yet: address 0x20040010 is then stored as image offset 0x20000000 plus
    // 0x40010, and four bytes there give length 0x40014. Once data has been seen, 0x1001 still
    // fits the window that starts at 0x10000000, but 0x1040 is refused.
    return {
        // ---- images that load
        {"TypicalArmFile",
         {{"fw.hex", Linear(0) + Data(0, Count(16)) + StartLinear(0x191) + Eof(), H}}, 2, 0, 0,
         0x191, 16, {{0, Count(16)}},
         {"File fw.hex:\n\tloaded...\n", "Start Address = 0x00000191\n",
          "\tconverted to binary format...\n", "\timage size : 16\n", "Image size : 16\n"},
         {"Warning", "Dumping"}},
        {"LinearWindowAndSameWindowLater",
         {{"fw.hex", Linear(0x1000) + Data(0, {0xAA, 0xBB, 0xCC, 0xDD}) + Linear(0x1001) +
                         Data(0, {0x11, 0x22, 0x33, 0x44}) + Eof(), H}},
         2, 0, 0x10000000, 0, 0x10004, {{0, {0xAA, 0xBB, 0xCC, 0xDD}}, {0x10000, {0x11, 0x22, 0x33, 0x44}}},
         {"Image size : 65540\n"}, {}},
        {"WindowBeforeDataMayMove",
         {{"fw.hex", Linear(0x1000) + Linear(0x2004) + Data(0x10, Count(4)) + Eof(), H}}, 2, 0,
         0x20000000, 0, 0x40014, {{0x40010, Count(4)}}, {}, {}},
        {"SegmentAddress",
         {{"fw.hex", Segment(0x1234) + Data(0x0010, Count(4)) + Eof(), H}}, 4, 0, 0, 0, 0x12354,
         {{0x12350, Count(4)}},
         {"RecordLength = 02\n", "RecordType = 02\n", "RecordLength = 04\nRecordAddress = 0010\n"
                                                     "RealAddress = 00012350\nRecordType = 00\n"},
         {}},
        {"StartSegmentAddress",
         {{"fw.hex", Data(0, Count(4)) + Record(3, 0, {0x12, 0x34, 0x56, 0x78}) + Eof(), H}}, 1, 0, 0,
         0x179B8, 4, {{0, Count(4)}}, {"Start Address = 0x000179B8\n"}, {"Image size"}},
        {"LastStartAddressWins",
         {{"fw.hex", StartLinear(0x100) + Data(0, Count(4)) + StartLinear(0x200) + Eof(), H}}, 1, 0,
         0, 0x200, 4, {{0, Count(4)}},
         {"Start Address = 0x00000100\n", "Start Address = 0x00000200\n"}, {}},
        {"HoleFilledWithErasedBytes",
         {{"fw.hex", Data(0, Count(16)) + Data(0x100, Count(4, 0x80)) + Eof(), H}}, 3, 0, 0, 0,
         0x104, {{0, Count(16)}, {0x100, Count(4, 0x80)}},
         {"Converting file fw.hex to binary format...\n", "Image size now: 16\n",
          "Image size now: 260\n"},
         {}},
        {"StretchBeforeFirstRecordIsPartOfImage",
         {{"fw.hex", Linear(0x1000) + Data(0x10, Count(4)) + Eof(), H}}, 2, 0, 0x10000000, 0, 0x14,
         {{0x10, Count(4)}}, {}, {}},
        {"DataAcross64KBoundary",
         {{"fw.hex", Data(0xFFFE, Count(4)) + Eof(), H}}, 2, 0, 0, 0, 0x10004,
         {{0xFFFE, Count(4)}}, {"Warning:  data not aligned to 32 bits, padded (length was 10002, now 10004)\n"}, {}},
        {"PaddedToMultipleOfFour",
         {{"fw.hex", Data(0, Count(5)) + Eof(), H}}, 2, 0, 0, 0, 8, {{0, Count(5)}},
         {"Image size : 5\n", "Warning:  data not aligned to 32 bits, padded (length was 5, now 8)\n"},
         {}},
        {"LaterRecordOverwrites",
         {{"fw.hex", Data(0, Count(8)) + Data(2, {0xEE, 0xEE}) + Eof(), H}}, 2, 0, 0, 0, 8,
         {{0, {1, 2, 0xEE, 0xEE, 5, 6, 7, 8}}}, {}, {}},
        {"LowerCaseDigits",
         {{"fw.hex", Lower(Data(0, {0xAB, 0xCD, 0xEF, 0x0A}) + Eof()), H}}, 2, 0, 0, 0, 4,
         {{0, {0xAB, 0xCD, 0xEF, 0x0A}}}, {}, {}},
        {"TextAfterEndOfFileIgnored",
         {{"fw.hex", Data(0, Count(4)) + Eof() + "garbage here\n:zz", H}}, 2, 0, 0, 0, 4,
         {{0, Count(4)}}, {}, {}},
        {"NoEndOfFileRecord",
         {{"fw.hex", Data(0, Count(4)), H}}, 2, 0, 0, 0, 4, {{0, Count(4)}}, {}, {}},
        {"LastRecordWithoutLineEnd",
         {{"fw.hex", Data(0, Count(4)) + Data(4, Count(4, 5)).substr(0, 19), H}}, 2, 0, 0, 0, 8,
         {{0, Count(8)}}, {}, {}},
        {"BlankLinesCrLfAndLoneCr",
         {{"fw.hex", "\r\n\n" + Data(0, Count(4)).substr(0, 19) + "\r\n\r\n" +
                         Data(4, Count(4, 5)).substr(0, 19) + "\r" + Data(8, Count(4, 9)) + Eof(), H}},
         2, 0, 0, 0, 12, {{0, Count(12)}}, {}, {}},
        {"TextAfterChecksumIgnored",
         {{"fw.hex", Data(0, Count(4)).substr(0, 19) + "  ; comment\n" + Eof(), H}}, 2, 0, 0, 0, 4,
         {{0, Count(4)}}, {}, {}},

        // ---- several files
        {"TwoHexFilesMergeByAddress",
         {{"first.hex", Data(0, Count(4)) + Eof(), H}, {"second.hex", Data(8, Count(4, 9)) + Eof(), H}},
         3, 0, 0, 0, 12, {{0, Count(4)}, {8, Count(4, 9)}},
         {"Follow file list second.hex\n", "Attempt to read File first.hex\n",
          "Attempt to read File second.hex\n", "Image size : 12\n"},
         {"Follow file list first.hex"}},
        {"LaterFileOverwritesEarlier",
         {{"first.hex", Data(0, Count(4)) + Eof(), H}, {"second.hex", Data(2, {0xEE}) + Eof(), H}},
         2, 0, 0, 0, 4, {{0, {1, 2, 0xEE, 4}}}, {}, {}},
        {"SecondFileKeepsWindow",
         {{"first.hex", Linear(0x1000) + Data(0, Count(4)) + Eof(), H},
          {"second.hex", Linear(0x1000) + Data(0x10, Count(4)) + Eof(), H}},
         2, 0, 0x10000000, 0, 0x14, {{0, Count(4)}, {0x10, Count(4)}}, {}, {}},
        {"BinaryAfterHexReplacesImage",
         {{"fw.hex", Linear(0x1000) + Data(0, Count(16)) + Eof(), H},
          {"fw.bin", "\x01\x02\x03\x04", Kind::Bin}},
         2, 0, 0x10000000, 0, 4, {{0, Count(4)}}, {"\timage size : 16\n", "\timage size : 4\n"}, {}},
        {"HexAfterBinaryWritesIntoIt",
         {{"fw.bin", std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8), Kind::Bin},
          {"fw.hex", Data(4, {0xEE, 0xEE}) + Eof(), H}},
         2, 0, 0, 0, 8, {{0, {1, 2, 3, 4, 0xEE, 0xEE, 7, 8}}}, {}, {}},
        {"BinaryAlignment",
         {{"fw.bin", bin1001, Kind::Bin}}, 2, 0, 0, 0, 1004, {{0, Bytes(1001, 0x5A)}},
         {"File fw.bin:\n\tloaded...\n", "Image size : 1001\n",
          "Warning:  data not aligned to 32 bits, padded (length was 3E9, now 3EC)\n"},
         {"converted"}},

        // ---- refusals: the run ends with code 1
        {"LineStartsWithSpace",
         {{"fw.hex", " " + Data(0, Count(4)), H}}, 2, 1, 0, 0, 0, {},
         {"Missing start of record (':') wrong byte   / 20\n"}, {"Image size"}},
        {"StrayCharacterBetweenRecords",
         {{"fw.hex", Data(0, Count(4)) + "x" + Eof(), H}}, 2, 1, 0, 0, 0, {},
         {"Missing start of record (':') wrong byte x / 78\n"}, {}},
        {"WrongHexDigit",
         {{"fw.hex", ":0G00000001\n", H}}, 2, 1, 0, 0, 0, {}, {"Wrong Hex-Nibble G (47)\n"}, {}},
        {"DataCutByLineEnd",
         {{"fw.hex", ":04000000\n" + Eof(), H}}, 2, 1, 0, 0, 0, {}, {"Wrong Hex-Nibble \n (0A)\n"}, {}},
        {"RecordTypeAboveFive",
         {{"fw.hex", Data(0, Count(4)) + Record(6, 0, {}) + Eof(), H}}, 2, 1, 0, 0, 0, {},
         {"Error 55 RecordType 06 not yet implemented\n"}, {"\timage size", "Image size"}},
        {"ChecksumMismatchNamesLine",
         {{"fw.hex", "\r\n" + Data(0, Count(4)) + badChecksum + Eof(), H}}, 2, 1, 0, 0, 0, {},
         {"Checksum error in line 3 of fw.hex: record says 02, computed E2\n"}, {"Image size"}},
        {"ChecksumOfEndRecordChecked",
         {{"fw.hex", Data(0, Count(4)) + ":00000001FE\n", H}}, 2, 1, 0, 0, 0, {},
         {"Checksum error in line 2 of fw.hex: record says FE, computed FF\n"}, {}},
        {"DataFieldCutShortByEndOfText",
         {{"fw.hex", Data(0, Count(4)) + ":10000000010203", H}}, 2, 1, 0, 0, 0, {},
         {"Record in line 2 of fw.hex is cut short by the end of the file\n"}, {}},
        {"HeaderCutShortByEndOfText",
         {{"fw.hex", ":1000", H}}, 2, 1, 0, 0, 0, {},
         {"Record in line 1 of fw.hex is cut short by the end of the file\n"}, {}},
        {"ChecksumMissingAtEndOfText",
         {{"fw.hex", Data(0, Count(4)) + ":00000001", H}}, 2, 1, 0, 0, 0, {},
         {"Record in line 2 of fw.hex is cut short by the end of the file\n"}, {}},
        {"LongRecordLengthCutShort",
         {{"fw.hex", ":FF000000" + std::string(300, '0') + "\n", H}}, 2, 1, 0, 0, 0, {},
         {"Record in line 1 of fw.hex is cut short by the end of the file\n"}, {}},
        {"LinearAddressLeavesWindow",
         {{"fw.hex", Linear(0x1000) + Data(0, Count(4)) + Linear(0x1040) + Data(0, Count(4)) + Eof(), H}},
         2, 1, 0, 0, 0, {},
         {"New Extended Linear Address Record [04] out of memory range\n"
          "Current Memory starts at: 0x10000000, new Address is: 0x10400000"},
         {"Image size"}},
        {"EmptyDataRecordCountsAsData",
         {{"fw.hex", Data(0, {}) + Linear(0x1000) + Data(0, Count(4)) + Eof(), H}}, 2, 1, 0, 0, 0, {},
         {"Current Memory starts at: 0x00000000, new Address is: 0x10000000"}, {}},
        {"DataBelowImageStartAfterSegment",
         {{"fw.hex", Linear(0x1000) + Data(0, Count(4)) + Segment(0) + Data(0x20, Count(4)) + Eof(), H}},
         2, 1, 0, 0, 0, {},
         {"Data record in line 4 of fw.hex at address 0x00000020 lies below the image start "
          "0x10000000\n"},
         {}},
        {"DataBelowWindowOfEarlierFile",
         {{"first.hex", Linear(0x1000) + Data(0, Count(4)) + Eof(), H},
          {"second.hex", Data(0, Count(4)) + Eof(), H}},
         2, 1, 0, 0, 0, {},
         {"Data record in line 1 of second.hex at address 0x00000000 lies below the image start "
          "0x10000000\n"},
         {}},
        {"AddressBeyondFourGiB",
         {{"fw.hex", Linear(0xFFFF) + Data(0xFFF0, Count(32)) + Eof(), H}}, 2, 1, 0, 0, 0, {},
         {"Data record in line 2 of fw.hex at address 0xFFFFFFF0 reaches beyond the 4 GiB "
          "address space\n"},
         {}},
        {"AddressRecordWithWrongLength",
         {{"fw.hex", Record(4, 0, {0, 0, 0x10, 0}) + Eof(), H}}, 2, 1, 0, 0, 0, {},
         {"Record type 04 in line 1 of fw.hex has 4 data bytes, expected 2\n"}, {}},
        {"SegmentRecordWithWrongLength",
         {{"fw.hex", Record(2, 0, {0xFF, 0xFF, 0xFF, 0xFF}) + Data(0, Count(4)) + Eof(), H}}, 2, 1,
         0, 0, 0, {}, {"Record type 02 in line 1 of fw.hex has 4 data bytes, expected 2\n"}, {}},
        {"StartRecordWithWrongLength",
         {{"fw.hex", Record(5, 0, {1, 2}) + Eof(), H}}, 2, 1, 0, 0, 0, {},
         {"Record type 05 in line 1 of fw.hex has 2 data bytes, expected 4\n"}, {}},
        {"EmptyHexImage",
         {{"fw.hex", Eof(), H}}, 2, 1, 0, 0, 0, {},
         {"Image size : 0\n", "The firmware image is empty: nothing to program.\n"}, {}},
        {"EmptyBinaryImage",
         {{"fw.bin", "", Kind::Bin}}, 2, 1, 0, 0, 0, {},
         {"The firmware image is empty: nothing to program.\n"}, {}},
        {"MissingFile",
         {{"nothere.hex", "", Kind::Missing}}, 2, 1, 0, 0, 0, {}, {"Can't open file nothere.hex\n"},
         {"loaded"}},
        {"DirectoryInsteadOfFile",
         {{"adir", "", Kind::Directory}}, 2, 1, 0, 0, 0, {},
         {"Can't open file adir\n", "\tadir is a directory\n"}, {"loaded"}},
        {"PipeInsteadOfFile",  // opening it for reading would wait for a writer
         {{"apipe", "", Kind::Pipe}}, 2, 1, 0, 0, 0, {},
         {"Can't open file apipe\n", "\tapipe is not a regular file\n"}, {"loaded"}},
        {"FailureStopsLaterFiles",
         {{"first.hex", "x", H}, {"second.hex", Data(0, Count(4)), H}}, 3, 1, 0, 0, 0, {},
         {"Attempt to read File first.hex\n", "wrong byte x / 78\n"},
         {"Attempt to read File second.hex"}},
    };
}

// Joins the fixture's private directory and Load with GoogleTest's parameter access, so every row
// runs as a test of its own.
class LoadTable : public LoaderTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadTable, ImageFieldsAndLog)
{
    const LoadCase& c = GetParam();
    Outcome out = Load(c.Files, c.Verbosity);
    // The log goes with the failure message because the code alone does not tell which refusal
    // happened.
    EXPECT_EQ(out.Code, c.Code) << out.Log;

    // Search position, moved past each piece found. In BinaryAfterHexReplacesImage the size 16
    // must therefore be reported before the size 4. A missing piece leaves it where it was, so the
    // remaining pieces are still checked.
    std::size_t from = 0;
    for (const std::string& piece : c.LogInOrder) {
        std::size_t at = out.Log.find(piece, from);
        EXPECT_NE(at, std::string::npos) << "missing or out of order: [" << piece << "] in\n" << out.Log;
        if (at != std::string::npos)
            from = at + piece.size();
    }
    // Unwanted text is looked for in the whole log, wherever it stands.
    for (const std::string& piece : c.LogAbsent)
        EXPECT_EQ(out.Log.find(piece), std::string::npos) << "unexpected: [" << piece << "] in\n" << out.Log;

    // After a refusal there is no finished image to compare.
    if (c.Code != 0)
        return;
    EXPECT_EQ(out.Offset, c.Offset);
    EXPECT_EQ(out.Start, c.Start);
    // Starting from 0xFF makes holes and padding part of the check. In HoleFilledWithErasedBytes,
    // 16 bytes at 0 and 4 at 0x100 are written, and the 240 between them must read 0xFF.
    Bytes expected(c.Length, 0xFF);
    // Patches are applied in order and the copy has no bounds check, so each must end within
    // Length.
    for (const Patch& patch : c.Written)
        std::copy(patch.Value.begin(), patch.Value.end(), expected.begin() + patch.At);
    // The size comes first and is fatal, so a wrong length is reported as two numbers.
    ASSERT_EQ(out.Image.size(), expected.size());
    // Compared inside EXPECT_TRUE so that a failure does not print the contents of images that can
    // exceed 64 KB.
    EXPECT_TRUE(out.Image == expected) << "image bytes differ";
}

// The row name becomes part of the test name, so it has to be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Cases, LoadTable, ::testing::ValuesIn(LoadCases()),
                         [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.Name); });

TEST_F(LoaderTest, NoFileAtAllEndsTheRun)
{
    IspContext ctx;
    LogCapture log;
    try {
        LoadImage(&ctx);
        // Records the failure without leaving the test, so the log is still compared below.
        ADD_FAILURE() << "LoadImage returned";
    } catch (const IspFailure& failure) {
        EXPECT_EQ(failure.Code, 1);
    }
    EXPECT_EQ(log.Text(), "No firmware file given: nothing to program.\n");
}

TEST_F(LoaderTest, AddedFilesGoToTheHeadWithTheirFormat)
{
    const char* first = "a.hex";
    const char* second = "b.bin";
    IspContext ctx;
    EXPECT_EQ(AddHexFile(&ctx, first), 0);
    EXPECT_EQ(AddBinaryFile(&ctx, second), 0);
    // Fatal, like the check of Next below, because the following lines go through the pointer.
    ASSERT_NE(ctx.FileList, nullptr);
    EXPECT_EQ(ctx.FileList->Path, second);  // the caller's text, not a copy
    EXPECT_FALSE(ctx.FileList->IsHex);
    ASSERT_NE(ctx.FileList->Next, nullptr);
    EXPECT_EQ(ctx.FileList->Next->Path, first);
    EXPECT_TRUE(ctx.FileList->Next->IsHex);
    EXPECT_EQ(ctx.FileList->Next->Next, nullptr);
}

TEST_F(LoaderTest, HexNibbleValuesAndRefusals)
{
    // Each digit stands at the index of its value in the next array: 10 decimal digits, then A to
    // F in both cases, 22 in all. The loop ends at the terminating zero.
    const char digits[] = "0123456789ABCDEFabcdef";
    const int values[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
    for (int i = 0; digits[i]; ++i)
        EXPECT_EQ(HexNibble(digits[i]), values[i]) << digits[i];

    // Mostly the characters right beside the valid ranges: / and : enclose the decimal digits, @
    // comes before A, and G and g follow F and f. The last one is negative where char is signed
    // and must still be logged as FF, without sign extension.
    struct Bad {
        char c;
        const char* message;
    } bad[] = {{'G', "Wrong Hex-Nibble G (47)\n"},
               {'g', "Wrong Hex-Nibble g (67)\n"},
               {'/', "Wrong Hex-Nibble / (2F)\n"},
               {':', "Wrong Hex-Nibble : (3A)\n"},
               {'@', "Wrong Hex-Nibble @ (40)\n"},
               {'\xFF', "Wrong Hex-Nibble \xFF (FF)\n"}};
    for (const Bad& b : bad) {
        // A new capture for each character, so the whole log can be compared with a single
        // message.
        LogCapture log;
        // Stays 0 if HexNibble returns, which then fails the check for 1.
        int code = 0;
        try {
            HexNibble(b.c);
        } catch (const IspFailure& failure) {
            code = failure.Code;
        }
        EXPECT_EQ(code, 1) << b.message;
        EXPECT_EQ(log.Text(), b.message);
    }
}

TEST_F(LoaderTest, DumpAtLevelFourHoldsThePaddedImage)
{
    Outcome out = Load({{"fw.hex", Data(0, Count(5)) + Eof(), H}}, 4);
    ASSERT_EQ(out.Code, 0) << out.Log;
    EXPECT_NE(out.Log.find("Dumping image file.\n"), std::string::npos);
    // Five data bytes are padded to eight, so the dump must end in three bytes of 0xFF: it is
    // written after the padding, not before.
    EXPECT_EQ(ReadFile("debugout.bin"), (Bytes{1, 2, 3, 4, 5, 0xFF, 0xFF, 0xFF}));

    struct stat info;
    ASSERT_EQ(stat("debugout.bin", &info), 0);
    // Only the owner's read and write bits are required, since the process umask may clear those
    // of group and others.
    EXPECT_EQ(info.st_mode & 0600, 0600u) << "owner reads and writes";
    EXPECT_EQ(info.st_mode & 0111, 0u) << "nobody executes";
}

TEST_F(LoaderTest, DumpReplacesAnOlderDump)
{
    { std::ofstream old("debugout.bin", std::ios::binary); old << std::string(100, 'x'); }
    // The older dump is longer, 100 bytes against 4. Without truncation, 96 of its bytes would
    // remain behind the new image.
    Outcome out = Load({{"fw.bin", "\x01\x02\x03\x04", Kind::Bin}}, 4);
    ASSERT_EQ(out.Code, 0) << out.Log;
    EXPECT_EQ(ReadFile("debugout.bin"), (Bytes{1, 2, 3, 4}));
}

TEST_F(LoaderTest, NoDumpBelowLevelFour)
{
    // Level 3 is the highest level without a dump, so this checks the edge of the condition.
    Outcome out = Load({{"fw.hex", Data(0, Count(5)) + Eof(), H}}, 3);
    ASSERT_EQ(out.Code, 0) << out.Log;
    EXPECT_FALSE(fs::exists("debugout.bin"));
    EXPECT_EQ(out.Log.find("Dumping"), std::string::npos);
}

TEST_F(LoaderTest, DumpThatCannotBeWrittenIsReportedAndLoadGoesOn)
{
    // A directory that has the dump's name makes creating the file fail for every user, root
    // included, which file permissions would not.
    fs::create_directory("debugout.bin");
    Outcome out = Load({{"fw.hex", Data(0, Count(4)) + Eof(), H}}, 4);
    EXPECT_EQ(out.Code, 0) << out.Log;
    // The expected text stops after the colon because the reason that follows comes from the
    // system.
    EXPECT_NE(out.Log.find("Can't create image dump debugout.bin: "), std::string::npos) << out.Log;
    // The image must be complete although the dump failed, since the dump is only a by-product of
    // the load.
    EXPECT_EQ(out.Image, Count(4));
}

TEST_F(LoaderTest, UnreadableFileEndsTheRun)
{
    // Permission bits do not hold root back, so the load would succeed and the test would prove
    // nothing.
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads every file";
    { std::ofstream f("locked.hex"); f << Data(0, Count(4)); }
    chmod("locked.hex", 0);
    // Missing keeps Make from touching the file, which was written above and is now locked. The
    // directory itself stays writable, so TearDown can still remove it.
    Outcome out = Load({{"locked.hex", "", Kind::Missing}}, 2);
    EXPECT_EQ(out.Code, 1);
    EXPECT_NE(out.Log.find("Can't open file locked.hex\n"), std::string::npos) << out.Log;
}

// A file that could not become a 32-bit image is refused before any buffer
// is allocated for it (the file is sparse: it takes no disk space).
TEST_F(LoaderTest, FileBeyondFourGiBIsRefusedBeforeReading)
{
    { std::ofstream f("big.bin", std::ios::binary); }
    std::error_code error;
    // 5 << 30 is 5368709120, the size expected in the message and 1 GiB past the 32-bit limit. The
    // file has to exist before it can be resized, which is why it is created empty first.
    fs::resize_file("big.bin", 5ull << 30, error);
    if (error)
        GTEST_SKIP() << "no sparse file here: " << error.message();
    // Missing leaves the prepared file alone and registers it through AddHexFile despite its name.
    Outcome out = Load({{"big.bin", "", Kind::Missing}}, 2);
    EXPECT_EQ(out.Code, 1);
    EXPECT_NE(out.Log.find("File big.bin is too large (5368709120 bytes)\n"), std::string::npos) << out.Log;
    // The loaded message must be absent, as the refusal has to come before the file counts as
    // read.
    EXPECT_EQ(out.Log.find("loaded"), std::string::npos);
}

// A new load forgets the data records of the previous one: the window of a
// fresh run may be chosen again.
TEST_F(LoaderTest, EachLoadStartsWithoutDataRecords)
{
    Outcome first = Load({{"a.hex", Data(0, Count(4)) + Eof(), H}}, 2);
    ASSERT_EQ(first.Code, 0) << first.Log;
    // Each Load has its own context, so this guards against a record of earlier data kept anywhere
    // else. If one survived, the move to 0x10000000 would be refused, as in
    // EmptyDataRecordCountsAsData.
    Outcome second = Load({{"b.hex", Linear(0x1000) + Data(0, Count(4)) + Eof(), H}}, 2);
    EXPECT_EQ(second.Code, 0) << second.Log;
    EXPECT_EQ(second.Offset, 0x10000000u);
}

// The in-memory conversion (the fuzz target's entry) never reads past the
// text it is given: the text sits at the very end of its own allocation.
TEST_F(LoaderTest, ConversionStaysInsideTheText)
{
    // Each fragment with a colon stops at a different point: after the colon, within the length,
    // before the checksum, within the type, after the data, or one digit into the checksum. The
    // last two hold line ends only and no record.
    const std::string texts[] = {":", ":0", ":00000000", ":0000000", ":01000000AB", ":0100000",
                                 Data(0, Count(4)).substr(0, 18), "\r", "\n\n"};
    for (const std::string& text : texts) {
        // Copied without a terminating zero, so code that relied on one would read past the
        // allocation, where a memory checker such as AddressSanitizer reports it.
        std::vector<char> exact(text.begin(), text.end());
        IspContext ctx;
        // New for each text, so a fragment can't influence how the next one is read.
        HexLoadState state;
        LogCapture log;
        Verbosity = 1;
        try {
            ConvertHexText(&ctx, &state, "mem", exact.data(), exact.size());
        } catch (const IspFailure& failure) {
            // A normal return is accepted too, as texts without a record need not fail. What
            // counts is that a refusal carries code 1 and that no read leaves the text.
            EXPECT_EQ(failure.Code, 1) << text;
        }
    }
}

}  // namespace
