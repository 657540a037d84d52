// The device's serial number: the gang's module (--serial's value, the
// formats and their bytes, the go line, the checks of the address), the
// engine's reading of the go line's value, and whole console-program runs in
// line mode (ROZ_GANG=hold) against the simulated boot loader, answered with
// "go serial=0xADDRESS:HEXBYTES": the bytes in the device's flash, also in a
// sector the file does not reach, and the refusals before anything is erased.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/hooks.h"
#include "engine/nxp/serial_number_image.h"
#include "gang/serial_number.h"
#include "sim/lpc_sim.h"
#include "support/engine_run.h"
#include "support/firmware_files.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Takes the string's own length, so zero characters inside the text are kept and no terminator is
// added. The wiped case of the flash test relies on this: eleven zero characters followed by "B"
// become twelve bytes ending in 0x42.
Bytes Ascii(const std::string& text) { return Bytes(text.begin(), text.end()); }

// ---------------------------------------------------------- the gang's module

TEST(SerialOption, AddressesAndFormats)
{
    // A binary format has a width of 0 and a size fixed by its name; for dec and hex the width is
    // also the number of bytes, one per digit. A value without a format means u32le, and 520192 is
    // 0x7F000 written in decimal. The last row is the highest place for four bytes: 0xFFFFFFFC + 4
    // is exactly 4 GiB.
    const struct {
        const char* value;
        uint32_t address;
        SerialFormat::Kind kind;
        int width;
        uint32_t bytes;
        const char* name;
    } good[] = {
        {"0x7F000", 0x7F000, SerialFormat::U32Le, 0, 4, "u32le"},
        {"520192,u32le", 0x7F000, SerialFormat::U32Le, 0, 4, "u32le"},
        {"0X7f000,u32be", 0x7F000, SerialFormat::U32Be, 0, 4, "u32be"},
        {"0x1000,u64le", 0x1000, SerialFormat::U64Le, 0, 8, "u64le"},
        {"0x1000,dec:1", 0x1000, SerialFormat::Dec, 1, 1, "dec:1"},
        {"0x1000,dec:20", 0x1000, SerialFormat::Dec, 20, 20, "dec:20"},
        {"0x1000,hex:16", 0x1000, SerialFormat::Hex, 16, 16, "hex:16"},
        {"0xFFFFFFFC", 0xFFFFFFFCu, SerialFormat::U32Le, 0, 4, "u32le"},
    };
    for (const auto& c : good) {
        SCOPED_TRACE(c.value);
        SerialPlace place;
        // An empty string means the value was accepted. The check is fatal because the fields read
        // below mean nothing after a refusal.
        ASSERT_EQ(ParseSerialOption(c.value, &place), "");
        EXPECT_EQ(place.Address, c.address);
        EXPECT_EQ(place.Format.kind, c.kind);
        EXPECT_EQ(place.Format.width, c.width);
        EXPECT_EQ(SerialFormatBytes(place.Format), c.bytes);
        EXPECT_EQ(SerialFormatName(place.Format), c.name);
    }
    // Each row holds just a fragment of the expected message. The last rows turn on the size as
    // well as the address: 0xFFFFFFFC is good for u32le, but with u64le its last byte would be at
    // 0x100000003. Format names are case-sensitive, and a width with a leading zero, such as 08,
    // is refused although 8 would be in range.
    const struct {
        const char* value;
        const char* says;
    } bad[] = {
        {"", "is not an address"},
        {"0x", "is not an address"},
        {"7f000", "is not an address"},
        {"0x100000000", "is not an address"},
        {"-4", "is not an address"},
        {"0x1000,u16le", "unknown format \"u16le\""},
        {"0x1000,U32LE", "unknown format"},
        {"0x1000,", "unknown format"},
        {"0x1000,dec:0", "must be 1 to 20 digits"},
        {"0x1000,dec:21", "must be 1 to 20 digits"},
        {"0x1000,dec:", "must be 1 to 20 digits"},
        {"0x1000,dec:08", "must be 1 to 20 digits"},
        {"0x1000,hex:17", "must be 1 to 16 digits"},
        {"0x1000,hex:x", "must be 1 to 16 digits"},
        {"0xFFFFFFFE", "runs past the end of the 4 GiB address space"},
        {"0xFFFFFFFC,u64le", "runs past the end"},
        {"0xFFFFFFFF,dec:2", "at 0xFFFFFFFF (2 bytes) runs past the end"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.value);
        SerialPlace place;
        // A marker that no row uses as its address, so a parser that stored the address before it
        // had checked the format or the end would be noticed.
        place.Address = 77;
        std::string error = ParseSerialOption(c.value, &place);
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_EQ(place.Address, 77u) << "a refused value changes nothing";
    }
}

TEST(SerialFormat, FitsAndBytes)
{
    // 2^64 - 1 has 20 decimal and 16 hex digits, which is why those are the largest widths: with
    // them every 64-bit number fits.
    const uint64_t most = UINT64_MAX;
    // The rows sit on both sides of each limit: 999 fits three decimal digits and 1000 does not,
    // 0xFF fits two hex digits and 0x100 does not. Text formats are filled with zeros on the left,
    // so 42 in dec:8 is "00000042", and hex digits are upper case.
    const struct {
        const char* format;
        uint64_t number;
        bool fits;
        Bytes bytes;  // only when it fits
    } cases[] = {
        {"u32le", 0x12345678, true, {0x78, 0x56, 0x34, 0x12}},
        {"u32be", 0x12345678, true, {0x12, 0x34, 0x56, 0x78}},
        {"u32le", 0xFFFFFFFFu, true, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"u32le", 0x100000000ull, false, {}},
        {"u32be", 0x100000000ull, false, {}},
        {"u64le", 0x0102030405060708ull, true, {8, 7, 6, 5, 4, 3, 2, 1}},
        {"u64le", most, true, Bytes(8, 0xFF)},
        {"dec:8", 42, true, Ascii("00000042")},
        {"dec:3", 999, true, Ascii("999")},
        {"dec:3", 1000, false, {}},
        {"dec:1", 0, true, Ascii("0")},
        {"dec:20", most, true, Ascii("18446744073709551615")},
        {"hex:6", 0xABC, true, Ascii("000ABC")},
        {"hex:2", 0xFF, true, Ascii("FF")},
        {"hex:2", 0x100, false, {}},
        {"hex:16", most, true, Ascii("FFFFFFFFFFFFFFFF")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.number));
        SerialPlace place;
        // The format is made by the option parser, so the test needs no knowledge of how
        // SerialFormat is filled in. The address 0x1000 only completes the option and is not
        // checked.
        ASSERT_EQ(ParseSerialOption(std::string("0x1000,") + c.format, &place), "");
        EXPECT_EQ(SerialFits(c.number, place.Format), c.fits);
        std::string error = SerialFitError(c.number, place.Format);
        EXPECT_EQ(error.empty(), c.fits) << error;
        // A number that does not fit is never encoded here; instead its message must name both the
        // number, in decimal, and the format as the user wrote it.
        if (!c.fits) {
            EXPECT_NE(error.find(std::to_string(c.number)), std::string::npos) << error;
            EXPECT_NE(error.find(c.format), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(EncodeSerial(c.number, place.Format), c.bytes);
    }
}

// The gang's go line, read back as the engine reads it.
TEST(SerialGoLine, TheEngineReadsWhatTheGangWrites)
{
    SerialPlace place;
    ASSERT_EQ(ParseSerialOption("0x7F000,u32be", &place), "");
    // Big-endian bytes appear in the line in the order the number is read: 0x2A0B becomes 00 00 2A
    // 0B. With u32le the same number would give 0B2A0000.
    Bytes bytes = EncodeSerial(0x2A0B, place.Format);
    std::string line = SerialGoLine(place.Address, bytes);
    EXPECT_EQ(line, "go serial=0x0007F000:00002A0B\n");
    SerialNumberBytes serial;
    // Cuts out the value alone: "go serial=" is 10 characters, and the 11 taken off the length are
    // those plus the newline. Of the 30 characters here, 19 remain: "0x0007F000:00002A0B".
    std::string value = line.substr(10, line.size() - 11);
    ASSERT_TRUE(ParseSerialNumberBytes(value.c_str(), &serial));
    EXPECT_EQ(serial.Address, 0x7F000u);
    // Count tells how many entries of the array belong to the number, so the comparison must stop
    // there.
    EXPECT_EQ(Bytes(serial.Bytes, serial.Bytes + serial.Count), bytes);
    // Turning the parsed value back into text must give the same spelling, including the eight
    // address digits and the upper-case hex.
    char text[100];
    SerialNumberText(serial, text, sizeof text);
    EXPECT_EQ(std::string(text), value);

    // The longest: dec:20 at the highest address.
    ASSERT_EQ(ParseSerialOption("0xFFFFFFEC,dec:20", &place), "");
    // 0xFFFFFFEC + 20 is 0x100000000, so the last digit lands on the last byte of the address
    // space and the option is still accepted.
    line = SerialGoLine(place.Address, EncodeSerial(UINT64_MAX, place.Format));
    value = line.substr(10, line.size() - 11);
    ASSERT_TRUE(ParseSerialNumberBytes(value.c_str(), &serial));
    EXPECT_EQ(serial.Count, 20u);
    // Text formats travel as character codes, not as digits: '0' is 0x30 and '9' is 0x39.
    EXPECT_EQ(SerialHexBytes(Ascii("09")), "3039");
}

TEST(SerialGoLine, EngineRefusesMalformedValues)
{
    // 64 hex digits are 32 bytes, the most the engine takes in one value. With this address the
    // bytes would run past 4 GiB and the value is still accepted: the parser judges the form only,
    // and whether the place suits the device is checked separately.
    const std::string longest = "0xFFFFFFFF:" + std::string(64, 'a');
    // Both cases are accepted for the prefix and the digits, and the address may have fewer than
    // eight digits. Spaces are refused on either side of the colon, as is anything left over at
    // the end.
    const struct {
        std::string value;
        bool good;
        uint32_t address;
        uint32_t count;
    } cases[] = {
        {"0x7f000:2a", true, 0x7F000, 1},
        {"0X7F000:2A000000", true, 0x7F000, 4},
        {"0x0:00", true, 0, 1},
        {longest, true, 0xFFFFFFFFu, 32},
        {longest + "aa", false, 0, 0},         // 33 bytes
        {"7F000:2A", false, 0, 0},             // no 0x
        {"0x:2A", false, 0, 0},                // no address
        {"0x123456789:2A", false, 0, 0},       // more than 32 bits
        {"0x10:", false, 0, 0},                // no bytes
        {"0x10:2", false, 0, 0},               // half a byte
        {"0x10:2A0", false, 0, 0},             // odd digits
        {"0x10:2G", false, 0, 0},              // not hex
        {"0x10 :2A", false, 0, 0},
        {"0x10:2A ", false, 0, 0},
        {"0x10;2A", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        SerialNumberBytes serial;
        // A marker again: after a refusal the address must still be 99, while the count must be 0,
        // so that no bytes seem to be present.
        serial.Address = 99;
        EXPECT_EQ(ParseSerialNumberBytes(c.value.c_str(), &serial), c.good);
        EXPECT_EQ(serial.Address, c.good ? c.address : 99u);
        EXPECT_EQ(serial.Count, c.count);
    }
}

// At start no part is known: an address is refused when its bytes touch the
// checksummed vector words or the code read protection word of any family.
TEST(SerialOverlap, VectorTableAndCrpWordOfEveryFamily)
{
    // The last column is where the protected range begins, not where the number goes. The vector
    // words cover 0x00 to 0x1F, so four bytes at 0x1E (up to 0x21) touch them and 0x20 is free.
    // The protection word at 0x1FC is touched from 0x1F9, whose fourth byte is 0x1FC, but not from
    // 0x1F8, which ends at 0x1FB; eight bytes from 0x1F8 reach 0x1FF and do touch it.
    const struct {
        const char* option;
        const char* overlaps;  // "" for none
        const char* at;
    } cases[] = {
        {"0x0", "vector table's checksummed words", "0x00000000"},
        {"0x1C", "vector table's checksummed words", "0x00000000"},   // the Cortex-M checksum slot
        {"0x1E", "vector table's checksummed words", "0x00000000"},   // partly
        {"0x18,u64le", "vector table's checksummed words", "0x00000000"},
        {"0x20", "", ""},
        {"0x1FC", "code read protection word", "0x000001FC"},           // ARM7
        {"0x1F9", "code read protection word", "0x000001FC"},           // its first byte
        {"0x1F8,u32be", "", ""},                                         // ends just before
        {"0x1F8,u64le", "code read protection word", "0x000001FC"},
        {"0x2FC", "code read protection word", "0x000002FC"},           // Cortex-M
        {"0x2FF,dec:4", "code read protection word", "0x000002FC"},     // its last byte
        {"0x300,hex:16", "", ""},
        {"0x200,dec:20", "", ""},
        {"0x1A000000", "vector table's checksummed words", "0x1A000000"},  // LPC18xx/43xx bank A
        {"0x1B000010", "vector table's checksummed words", "0x1B000000"},  // bank B
        {"0x1A0002FC", "code read protection word", "0x1A0002FC"},
        {"0x1B0002FA", "code read protection word", "0x1B0002FC"},
        {"0x1A000300", "", ""},
        {"0x7F000", "", ""},
        {"0x10000000", "", ""},  // RAM: left to the check per device
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        SerialPlace place;
        ASSERT_EQ(ParseSerialOption(c.option, &place), "");
        std::string error = SerialOverlapAtStart(place);
        if (*c.overlaps == '\0') {
            EXPECT_EQ(error, "");
            continue;
        }
        EXPECT_NE(error.find(c.overlaps), std::string::npos) << error;
        // The opening bracket matters. The message also gives the number's own address after "at",
        // and for 0x1FC both addresses are the same, so a search without the bracket would pass on
        // the wrong one.
        EXPECT_NE(error.find(std::string("(at ") + c.at + ")"), std::string::npos) << error;
    }
    // The loop looks for fragments only; this compares one complete message, including the size
    // and the parts the word belongs to.
    SerialPlace arm7;
    ASSERT_EQ(ParseSerialOption("0x1FC", &arm7), "");
    EXPECT_EQ(SerialOverlapAtStart(arm7), "--serial: the serial number at 0x000001FC (4 bytes) would overlap the "
                                          "code read protection word (at 0x000001FC) of the LPC2xxx parts");
}

TEST(SerialOutsideFlash, ThePartsFlashAsTheEnginePlansIt)
{
    // The image's base selects the flash: for the LPC4357 it picks one of the two banks, and only
    // that bank's 512 KiB are reported. There is no answer for an unknown part, nor for a known
    // part whose image lies outside its flash.
    const struct {
        const char* part;
        uint32_t imageBase;
        bool known;
        uint32_t base;
        uint64_t bytes;
    } parts[] = {
        {"LPC1768", 0, true, 0, 512 * 1024},
        {"LPC812M101FDH20", 0, true, 0, 16 * 1024},
        {"LPC4357", 0x1A000000, true, 0x1A000000, 512 * 1024},  // one bank of two
        {"LPC4357", 0x1B000000, true, 0x1B000000, 512 * 1024},
        {"LPC1768", 0x10000000, false, 0, 0},  // an image for RAM
        {"LPC9999", 0, false, 0, 0},
    };
    for (const auto& p : parts) {
        SCOPED_TRACE(std::string(p.part) + " " + std::to_string(p.imageBase));
        // Both start at 1 because 0 is a real result for the base; starting at 0 would hide a
        // function that never set it.
        uint32_t base = 1;
        uint64_t bytes = 1;
        ASSERT_EQ(PartFlash(p.part, p.imageBase, &base, &bytes), p.known);
        if (!p.known)
            continue;
        EXPECT_EQ(base, p.base);
        EXPECT_EQ(bytes, p.bytes);
    }

    // The end of the number decides, not just its start: 0x7FFFC + 4 is 0x80000, exactly the size
    // and still inside, while one byte higher is outside. An address below the base is outside
    // too, and a flash of zero bytes has no room for anything.
    const struct {
        const char* option;
        uint32_t base;
        uint64_t bytes;
        bool inside;
    } cases[] = {
        {"0x7FFFC", 0, 0x80000, true},
        {"0x7FFFD", 0, 0x80000, false},
        {"0x7FFF8,u64le", 0, 0x80000, true},
        {"0x7FFFC,u64le", 0, 0x80000, false},
        {"0x80000", 0, 0x80000, false},
        {"0x1000", 0x1A000000, 0x80000, false},
        {"0x1A07FFFC", 0x1A000000, 0x80000, true},
        {"0x1000", 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        SerialPlace place;
        ASSERT_EQ(ParseSerialOption(c.option, &place), "");
        std::string error = SerialOutsideFlash(place, c.base, c.bytes);
        EXPECT_EQ(error.empty(), c.inside) << error;
    }
    SerialPlace place;
    ASSERT_EQ(ParseSerialOption("0x80000", &place), "");
    // The range is printed with its last address included, so a size of 0x80000 from base 0 ends
    // at 0x0007FFFF.
    EXPECT_EQ(SerialOutsideFlash(place, 0, 0x80000),
              "the serial number at 0x00080000 (4 bytes) lies outside the part's flash (0x00000000 to 0x0007FFFF)");
}

// ------------------------------------- the console program in line mode

struct HeldRun {
    int status = -1;     // exit status, -1 when it did not exit
    bool held = false;   // "@hold" came
    std::string log;     // standard output
    std::string stages;  // standard error
};

// Runs the console program with ROZ_GANG=hold on `args`; once it says
// "@hold", sends `answer` and closes its standard input.
HeldRun RunHeld(const std::vector<std::string>& args, const std::string& answer)
{
    HeldRun run;
    // One pipe for each standard stream; in every pair, [0] is the end to read from and [1] the
    // end to write to.
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0)
        return run;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // After dup2 the program needs only descriptors 0 to 2. If it kept in[1], it would itself
        // hold the writing end of its standard input and would never see that input end.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            close(fd);
        // Set in the child after the fork, so the environment of the test process, and with it the
        // later tests, stays as it was.
        setenv("ROZ_GANG", "hold", 1);
        ExecConsoleProgram(args);
    }
    // The parent must give up the child's ends. With out[1] or err[1] still open here, the reads
    // below would never report the end of the streams and each run would last until the deadline.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    int input = in[1];
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* into[2] = {&run.log, &run.stages};
    // Counts the output streams that have not ended yet; the loop is over when both have, or when
    // the deadline passes.
    int open = 2;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        // The short timeout lets a silent program be checked against the deadline twice a second.
        // An interrupted poll simply goes round again.
        if (poll(fds, 2, 500) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            // A closed pipe may report POLLHUP without POLLIN. It must be read all the same,
            // because the read returning 0 is what retires the stream.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buffer[4096];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                close(fds[i].fd);
                // poll skips negative descriptors, so the other stream can go on alone; the
                // clean-up below also uses -1 to tell which streams have ended.
                fds[i].fd = -1;
                --open;
                continue;
            }
            into[i]->append(buffer, static_cast<std::size_t>(n));
        }
        // Searches all the text so far, not just the last piece, since "@hold\n" may be split
        // between two reads. The text stays there afterwards, so the test of `input` is what keeps
        // the answer from being sent twice.
        if (input >= 0 && run.stages.find("@hold\n") != std::string::npos) {
            run.held = true;
            if (write(input, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size()))
                ADD_FAILURE() << "the answer did not go to the console program";
            // With an empty answer this close is all the program gets: it reads end of input
            // instead of a line, which is the "no answer at all" case.
            close(input);
            input = -1;
        }
    }
    if (input >= 0)
        close(input);
    // A stream still open here means the deadline passed. The program is killed first, as waitpid
    // would otherwise wait for it without limit.
    for (pollfd& p : fds)
        if (p.fd >= 0) {
            kill(pid, SIGKILL);
            close(p.fd);
        }
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// The image as the file gives it with the serial number's bytes put in at
// `address` (0xFF where neither has a byte).
Bytes WithSerial(Bytes image, uint32_t address, const Bytes& serial)
{
    // Only ever grows the image. For a file of 8892 bytes and four bytes at 0x7F000 the size
    // becomes 0x7F004 and the gap is filled with 0xFF; for a number inside the file nothing is
    // resized and its bytes replace the file's.
    if (image.size() < address + serial.size())
        image.resize(address + serial.size(), 0xFF);
    std::copy(serial.begin(), serial.end(), image.begin() + address);
    return image;
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class LineModeSerialTest : public EngineRunTest {};

// Each answer leads to the flash the device then holds. Without -wipe a
// sector is erased only where the image reaches: a number in a sector the
// file does not touch makes it (and those between) part of the image.
TEST_F(LineModeSerialTest, TheNumberGoesIntoTheDevicesFlash)
{
    // 8892 bytes, so the file ends just before 0x22BC, 700 bytes into sector 2.
    const Bytes image = Firmware(4096 * 2 + 700, 41);  // sectors 0 to 2 of an LPC1768
    // The number at 0x2300 leaves a small gap after the file but is still in sector 2, which ends
    // at 0x2FFF, so it costs no further copy; the one at 0x7F000 does. The wiped row ends its
    // answer with "\r\n", which must be accepted like a bare newline.
    const struct {
        const char* name;
        std::vector<std::string> options;
        std::string answer;
        uint32_t address;
        Bytes serial;
        int copies;  // copy commands: the file's 3 sectors, and one piece for the number past them
    } cases[] = {
        {"past the file, in a sector of its own, verified", {"-Verify"}, "go serial=0x0007F000:2A000000\n", 0x7F000,
         {0x2A, 0, 0, 0}, 4},
        {"inside the file's bytes, wiped", {"-wipe"}, "go serial=0x00001000:000000000000000000000042\r\n", 0x1000,
         Ascii(std::string(11, '\0') + "B"), 3},
        {"right after the file's end", {}, "go serial=0x2300:3030303431\n", 0x2300, Ascii("00041"), 3},
        {"plain go", {"-Verify"}, "go\n", 0, {}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lpcsim::Simulator sim(SimOptionsWithUid("LPC1768", 1));
        // Filled with a value that is not the erased 0xFF, so sectors that were erased can be told
        // from sectors left alone.
        Bytes before(sim.Part().flashBytes, 0x5A);
        sim.SetFlash(before);
        sim.Start();
        std::string hex = Hex("serial.hex", image);
        std::vector<std::string> args = {"zozededa"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {hex, sim.DevicePath(), "115200", "12000"});
        HeldRun run = RunHeld(args, c.answer);
        sim.Stop();
        ASSERT_EQ(run.status, 0) << run.log << run.stages;
        EXPECT_TRUE(run.held);
        EXPECT_TRUE(Contains(run.log, "Read unique ID: " + UniqueIdText(1))) << run.log;
        bool wipe = c.options == std::vector<std::string>{"-wipe"};
        // An answer without a number must leave exactly what the file alone gives.
        Bytes programmed = c.serial.empty() ? image : WithSerial(image, c.address, c.serial);
        EXPECT_TRUE(sim.Flash() == ExpectedFlash(before, Patched(programmed, 4), sim.Part(), wipe));
        // The erased bytes between the file and the number are not sent.
        std::vector<std::string> transcript = sim.Transcript();
        EXPECT_EQ(std::count_if(transcript.begin(), transcript.end(),
                                [](const std::string& command) { return command.compare(0, 2, "C ") == 0; }),
                  c.copies);
        if (c.serial.empty()) {
            EXPECT_FALSE(Contains(run.log, "Serial number")) << run.log;
            continue;
        }
        char line[120];
        std::snprintf(line, sizeof line, "Serial number: 0x%08X %s\n", c.address, SerialHexBytes(c.serial).c_str());
        EXPECT_TRUE(Contains(run.log, line)) << run.log;
        EXPECT_TRUE(std::equal(c.serial.begin(), c.serial.end(), sim.Flash().begin() + c.address));
        // The LPC1768 has 16 sectors of 4 KiB followed by sectors of 32 KiB from 0x10000. 0x7F000
        // lies in the fourteenth of the large ones, 0x78000 to 0x7FFFF, which is sector 29.
        if (c.address == 0x7F000) {
            EXPECT_NE(std::find(transcript.begin(), transcript.end(), "E 29 29"), transcript.end())
                << "the number's sector is erased";
        }
        // The hold comes after the erasing stage is reported, before any erase.
        EXPECT_LT(run.stages.find("@stage 3 0 0\n@hold\n"), run.stages.find("@stage 4"));
    }
}

// The LPC4357's flash starts at 0x1A000000: the address is a flash address.
TEST_F(LineModeSerialTest, TwoBankPartTakesTheNumberAtItsFlashAddress)
{
    lpcsim::Simulator sim(SimOptionsWithUid("LPC4357", 2));
    sim.Start();
    const Bytes image = Firmware(3000, 43);
    std::string hex = Hex("serial4357.hex", image, 0x1A000000, 0x1A000101);
    HeldRun run = RunHeld({"zozededa", "-wipe", "-Verify", hex, sim.DevicePath(), "115200", "12000"},
                          "go serial=0x1A070000:DEADBEEF\n");
    sim.Stop();
    ASSERT_EQ(run.status, 0) << run.log;
    EXPECT_TRUE(Contains(run.log, "Serial number: 0x1A070000 DEADBEEF\n")) << run.log;
    Bytes erased(sim.Flash().size(), 0xFF);
    // The simulator's flash is indexed from its first byte, so the address becomes an offset:
    // 0x1A070000 - 0x1A000000 is 0x70000.
    Bytes programmed = WithSerial(image, 0x70000, {0xDE, 0xAD, 0xBE, 0xEF});
    EXPECT_TRUE(sim.Flash() == ExpectedFlash(erased, Patched(programmed, 1), sim.Part(), true));
}

// Refused before anything on the device changes: the run fails, the flash
// holds what it held, and no command that changes the device was sent.
TEST_F(LineModeSerialTest, RefusalsEraseNothing)
{
    const Bytes image = Firmware(4096 + 300, 45);
    const Bytes ramImage = Firmware(2048, 46);
    // Two failure codes keep the causes apart: 4105 for a well-formed number whose place or image
    // does not allow it, 4106 for an answer that asks to stop or cannot be read. Four bytes at
    // 0x7FFFE would end at 0x80001, beyond the last address 0x7FFFF, and eight at 0x2F8 reach
    // 0x2FF, over the protection word. "gone" shows that beginning with "go" is not enough.
    const struct {
        const char* name;
        std::string answer;
        bool ramImage;
        int code;  // the failure code in the log
        const char* says;
    } cases[] = {
        {"past the flash's end", "go serial=0x0007FFFE:01020304\n", false, 4105,
         "Reason: the serial number at 0x0007FFFE (4 bytes) lies outside the flash of LPC1768 (0x00000000 to "
         "0x0007FFFF). Nothing was erased.\n"},
        {"in RAM", "go serial=0x10000000:01\n", false, 4105,
         "at 0x10000000 (1 byte) lies outside the flash of LPC1768"},
        {"over the code read protection word", "go serial=0x000002F8:0102030405060708\n", false, 4105,
         "would overlap the code read protection word (at 0x000002FC) of LPC1768"},
        {"over the vector checksum", "go serial=0x1C:01\n", false, 4105,
         "would overlap the vector table's checksummed words (at 0x00000000)"},
        {"a RAM image", "go serial=0x7F000:01\n", true, 4105,
         "the serial number at 0x0007F000 (1 byte) is written into flash only"},
        {"odd digits", "go serial=0x7F000:2A0\n", false, 4106,
         "Stopped before erasing: roz4400-gang's answer \"go serial=0x7F000:2A0\" is neither \"go\" nor "
         "\"go serial=0xADDRESS:HEXBYTES\".\n"},
        {"no address", "go serial=7F000:2A\n", false, 4106, "is neither \"go\" nor"},
        {"another word after go", "gone\n", false, 4106, "is neither \"go\" nor"},
        {"a line longer than any go line", "go serial=0x7F000:" + std::string(200, '0') + "\n", false, 4106,
         "...\" is neither"},
        {"stop", "stop\n", false, 4106, "Stopped before erasing, as roz4400-gang asked.\n"},
        {"no answer at all", "", false, 4106, "Stopped before erasing, as roz4400-gang asked.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lpcsim::Simulator sim(SimOptions("LPC1768"));
        Bytes before(sim.Part().flashBytes, 0x5A);
        sim.SetFlash(before);
        sim.Start();
        std::string hex = c.ramImage ? Hex("serial-ram.hex", ramImage, 0x10001000, 0x10001001)
                                     : Hex("serial-refused.hex", image);
        HeldRun run = RunHeld({"zozededa", "-wipe", hex, sim.DevicePath(), "115200", "12000"}, c.answer);
        sim.Stop();
        // Proves that the run got as far as asking, so the failure comes from the answer and not
        // from something earlier.
        EXPECT_TRUE(run.held);
        // The exit status is the same for both failure codes; only the log tells them apart.
        EXPECT_EQ(run.status, 100) << run.log;
        EXPECT_TRUE(Contains(run.log, "Error number " + std::to_string(c.code) + " occured!")) << run.log;
        EXPECT_TRUE(Contains(run.log, c.says)) << run.log;
        EXPECT_FALSE(Contains(run.log, "Serial number:")) << run.log;
        // The transcript shows a changing command even if it happened to leave the flash as it
        // was; the comparison after it checks the contents themselves.
        EXPECT_EQ(FirstChangingCommand(sim.Transcript()), "") << run.log;
        EXPECT_TRUE(sim.Flash() == before);
    }
}

// Device number n of a line has its own unique ID (SimOptionsWithUid).
TEST_F(LineModeSerialTest, SimulatorsOfOneLineHaveDistinctUniqueIds)
{
    // 300 does not fit in one byte, so the IDs are also tried with a device number that needs a
    // second one.
    for (uint32_t n : {1u, 2u, 300u}) {
        SCOPED_TRACE(n);
        lpcsim::Simulator sim(SimOptionsWithUid("LPC1768", n));
        sim.Start();
        RunResult run = RunEngineWith({"zozededa", "-detectonly", sim.DevicePath(), "115200", "12000"});
        sim.Stop();
        ASSERT_EQ(run.code, 0) << run.log;
        EXPECT_TRUE(Contains(run.log, "Read unique ID: " + UniqueIdText(n) + "\n")) << run.log;
    }
    // Without this the loop would also pass if every device number gave the same ID.
    EXPECT_NE(UniqueIdText(1), UniqueIdText(2));
}

}  // namespace
