// Code read protection in the image, judged end to end against the simulated
// boot loader: a firmware that would lock the boot loader out (CRP3, NO_ISP
// at its family's address) is refused before anything on the device changes,
// -allowcrp programs it, CRP1 and CRP2 are programmed with a warning, and the
// same numbers anywhere else are data. HEX files whose word is split over two
// records or only partly present are judged on the word as programmed.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/nxp/code_read_protection.h"
#include "sim/lpc_sim.h"
#include "support/engine_run.h"
#include "support/firmware_files.h"

namespace {

const uint32_t Crp1Word = 0x12345678;
const uint32_t Crp2Word = 0x87654321;
const uint32_t Crp3Word = 0x43218765;
const uint32_t NoIspWord = 0x4E697370;

void PutWord(std::vector<uint8_t>* image, uint32_t offset, uint32_t word)
{
    for (int b = 0; b < 4; ++b)
        (*image)[offset + b] = static_cast<uint8_t>(word >> (8 * b));
}

int CountPrefix(const std::vector<std::string>& lines, const std::string& prefix)
{
    int n = 0;
    for (const std::string& l : lines)
        n += l.compare(0, prefix.size(), prefix) == 0;
    return n;
}

// The commands that change the device or start its code.
int ChangingCommands(const std::vector<std::string>& transcript)
{
    int n = 0;
    for (const char* letter : {"P ", "E ", "W ", "C ", "G ", "S "})
        n += CountPrefix(transcript, letter);
    return n;
}

// Intel HEX of pieces of one image, each piece (offset, length) in its own
// run of records: a word at a piece boundary is split over two records, and
// bytes no piece holds are left out of the file.
std::string PiecesHex(const std::vector<uint8_t>& image, uint32_t base,
                      const std::vector<std::pair<uint32_t, uint32_t>>& pieces)
{
    static const std::string endRecord = ":00000001FF\r\n";
    std::string text;
    for (const auto& piece : pieces) {
        std::vector<uint8_t> bytes(image.begin() + piece.first, image.begin() + piece.first + piece.second);
        std::string part = HexText(bytes, base + piece.first);
        text += part.substr(0, part.size() - endRecord.size());
    }
    return text + endRecord;
}

class CrpTest : public EngineRunTest {
protected:
    std::string HexFile(const std::string& name, const std::string& text)
    {
        std::string path = TempPath(name);
        FILE* file = std::fopen(path.c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
        files.push_back(path);
        return path;
    }
};

// On every family's address, in binary and HEX files alike, with and
// without -wipe, also when the word is split over two HEX records: the run
// ends before any command that changes the device, with the line that names
// the level, its address, what it would do and how to program it anyway;
// the flash keeps what it held.
TEST_F(CrpTest, LockingImageIsRefusedBeforeAnythingChanges)
{
    struct Case {
        const char* what;
        const char* part;
        int family;
        uint32_t base;
        uint32_t address;
        uint32_t word;
        bool wipe;
        bool binary;
        bool splitRecords;
        const char* line;
    } cases[] = {
        {"LPC2xxx, CRP3 at 0x1FC", "LPC2378", 2, 0, 0x1FC, Crp3Word, true, false, false,
         "Reason: the firmware sets code read protection CRP3 (0x43218765 at 0x000001FC): at its next start the "
         "device would shut its serial boot loader out for good, and this tool could never reach it again. "
         "Nothing on the device was changed; to program it anyway, give -allowcrp.\n"},
        {"LPC17xx, CRP3 at 0x2FC", "LPC1768", 4, 0, 0x2FC, Crp3Word, false, false, false,
         "Reason: the firmware sets code read protection CRP3 (0x43218765 at 0x000002FC)"},
        {"LPC17xx, binary file", "LPC1768", 4, 0, 0x2FC, NoIspWord, true, true, false,
         "Reason: the firmware sets code read protection NO_ISP (0x4E697370 at 0x000002FC): at its next start "
         "the device would stop sampling its boot loader pin, and this tool could never reach it again."},
        {"LPC8xx, NO_ISP at 0x2FC", "LPC812M101FDH20", 7, 0, 0x2FC, NoIspWord, true, false, false,
         "Reason: the firmware sets code read protection NO_ISP (0x4E697370 at 0x000002FC)"},
        {"LPC13xx, NO_ISP", "LPC1343", 5, 0, 0x2FC, NoIspWord, true, false, false, "(0x4E697370 at 0x000002FC)"},
        {"LPC11xx, CRP3", "LPC1114.../302", 6, 0, 0x2FC, Crp3Word, false, false, false,
         "(0x43218765 at 0x000002FC)"},
        {"LPC43xx, bank A", "LPC4357", 1, 0x1A000000, 0x1A0002FC, Crp3Word, true, false, false,
         "Reason: the firmware sets code read protection CRP3 (0x43218765 at 0x1A0002FC)"},
        {"LPC18xx, bank A", "LPC1857", 3, 0x1A000000, 0x1A0002FC, NoIspWord, false, false, false,
         "(0x4E697370 at 0x1A0002FC)"},
        {"LPC43xx, bank B made the boot bank", "LPC4357", 1, 0x1B000000, 0x1B0002FC, Crp3Word, true, false, false,
         "(0x43218765 at 0x1B0002FC)"},
        {"word split over two HEX records", "LPC1768", 4, 0, 0x2FC, Crp3Word, true, false, true,
         "(0x43218765 at 0x000002FC)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lpcsim::Simulator sim(SimOptions(c.part));
        std::vector<uint8_t> old(sim.Part().flashBytes, 0x5A);
        sim.SetFlash(old);
        sim.Start();
        std::vector<uint8_t> image = Firmware(6000, c.family);
        PutWord(&image, c.address - c.base, c.word);
        std::string file;
        std::vector<std::string> args = {"zozededa"};
        if (c.wipe)
            args.push_back("-wipe");
        if (c.binary) {
            file = TempPath("crp.bin");
            FILE* out = std::fopen(file.c_str(), "wb");
            std::fwrite(image.data(), 1, image.size(), out);
            std::fclose(out);
            files.push_back(file);
            args.push_back("-bin");
        } else if (c.splitRecords) {
            uint32_t at = c.address - c.base + 2;  // two bytes of the word in each record
            file = HexFile("split.hex", PiecesHex(image, c.base, {{0, at}, {at, 6000 - at}}));
            ASSERT_NE(file, "");
        } else {
            file = Hex("crp.hex", image, c.base, c.family == 2 ? 0 : c.base + 0x101);
        }
        args.insert(args.end(), {file, sim.DevicePath(), "115200", "12000"});
        RunResult run = RunEngineWith(args);
        sim.Stop();
        EXPECT_EQ(run.code, CrpRefusedCode) << run.log;
        EXPECT_TRUE(Contains(run.log, c.line)) << run.log;
        EXPECT_EQ(ChangingCommands(sim.Transcript()), 0) << "a command that changes the device was sent";
        EXPECT_TRUE(sim.Flash() == old) << "the flash changed";
    }
}

// What is programmed: CRP1 and CRP2 with one warning line that says what the
// level blocks; CRP3 with -allowcrp (after which the device never answers
// "?" again); the lock values away from the family's address, a word only
// partly present in the file (missing bytes are 0xFF) and a RAM image, all
// as plain data without a word about protection.
TEST_F(CrpTest, ProgrammedWithWarningOrAsData)
{
    struct Case {
        const char* what;
        const char* part;
        int family;
        uint32_t base;
        std::vector<std::pair<uint32_t, uint32_t>> words;  // image offset, word
        std::vector<std::string> options;
        std::vector<std::pair<uint32_t, uint32_t>> pieces;  // HEX pieces; none: the whole image
        const char* line;  // the protection line, or nullptr for none
        bool lockedAfterReset;
        uint32_t partlyPresentWord = 0;  // with pieces: the word the flash holds
    } cases[] = {
        {"CRP1 warned", "LPC1768", 4, 0, {{0x2FC, Crp1Word}}, {"-wipe"}, {},
         "Warning: the firmware sets code read protection CRP1 (0x12345678 at 0x000002FC): once it runs, the "
         "device cannot be read, verified or partly updated through this tool; a whole-chip wipe (-wipe) still "
         "works.\n",
         false},
        {"CRP2 warned", "LPC812M101FDH20", 7, 0, {{0x2FC, Crp2Word}}, {}, {},
         "Warning: the firmware sets code read protection CRP2 (0x87654321 at 0x000002FC): once it runs, the "
         "device cannot be read, verified or written through this tool; only a whole-chip wipe still works, and "
         "an update after it.\n",
         false},
        {"CRP3 with -allowcrp", "LPC1768", 4, 0, {{0x2FC, Crp3Word}}, {"-wipe", "-allowcrp"}, {},
         "Warning: programming code read protection CRP3 (0x43218765 at 0x000002FC) as -allowcrp asks: at its "
         "next start the device would shut its serial boot loader out for good, and this tool could never reach "
         "it again.\n",
         true},
        {"lock values elsewhere", "LPC1768", 4, 0,
         {{0x1FC, Crp3Word}, {0x300, NoIspWord}, {0x1000, Crp3Word}, {0x2F8, NoIspWord}}, {"-wipe"}, {}, nullptr,
         false},
        {"Cortex-M address on an ARM7 part", "LPC2378", 2, 0, {{0x2FC, Crp3Word}}, {}, {}, nullptr, false},
        {"ARM7 address on a Cortex-M part", "LPC812M101FDH20", 7, 0, {{0x1FC, NoIspWord}}, {}, {}, nullptr, false},
        {"bank A address in an image for bank B", "LPC4357", 1, 0x1B000000, {{0x1FC, Crp3Word}}, {"-wipe"}, {},
         nullptr, false},
        {"only the upper half in the file", "LPC1768", 4, 0, {{0x2FC, Crp3Word}}, {"-wipe"},
         {{0, 0x2FC}, {0x2FE, 6000 - 0x2FE}}, nullptr, false, 0x4321FFFF},
        {"the file ends inside the word", "LPC1768", 4, 0, {{0x2FC, Crp3Word}}, {"-wipe"}, {{0, 0x2FE}}, nullptr,
         false, 0xFFFF8765},
        {"RAM image", "LPC1768", 4, 0x10000000, {{0x2FC, Crp3Word}}, {"-wipe"}, {}, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lpcsim::Simulator sim(SimOptions(c.part));
        sim.Start();
        std::vector<uint8_t> image = Firmware(6000, c.family);
        for (const auto& word : c.words)
            PutWord(&image, word.first, word.second);
        uint32_t start = c.base == 0x10000000 ? 0x10000201 : c.family == 2 ? 0 : c.base + 0x101;
        std::string file;
        if (c.pieces.empty())
            file = Hex("data.hex", image, c.base, start);
        else
            file = HexFile("pieces.hex", PiecesHex(image, c.base, c.pieces));
        std::vector<std::string> args = {"zozededa"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {file, sim.DevicePath(), "115200", "12000"});
        RunResult run = RunEngineWith(args);
        ASSERT_EQ(run.code, 0) << run.log;
        if (c.line) {
            EXPECT_TRUE(Contains(run.log, c.line)) << run.log;
            EXPECT_EQ(run.log.find("code read protection"), run.log.rfind("code read protection"))
                << "more than one protection line\n" << run.log;
        } else {
            EXPECT_FALSE(Contains(run.log, "code read protection")) << run.log;
        }
        if (c.base != 0x10000000) {
            // The flash holds the words as the file gave them (missing bytes erased).
            std::vector<uint8_t> flash = sim.Flash();
            size_t bankOffset = c.base == 0x1B000000 ? flash.size() / 2 : 0;
            for (const auto& word : c.words) {
                uint32_t want = c.pieces.empty() ? word.second : c.partlyPresentWord;
                uint32_t got = ImageWordAt(flash.data(), static_cast<uint32_t>(flash.size()), 0,
                                           static_cast<uint32_t>(bankOffset + word.first));
                EXPECT_EQ(got, want) << std::hex << word.first;
            }
        }
        if (c.lockedAfterReset) {
            sim.Reset();  // power on again: the part reads the word
            RunResult again = RunEngineWith({"zozededa", "-detectonly", "-try3", sim.DevicePath(), "115200",
                                             "12000"});
            EXPECT_EQ(again.code, 0x1001) << again.log;
        }
        sim.Stop();
    }
}

// Reading and comparing change nothing and judge no protection: -verifyonly
// compares a locking image with a device that holds it all but the word
// (the difference is the word itself), -readflash and -detectonly run as
// ever.
TEST_F(CrpTest, ReadingAndComparingNeverRefuse)
{
    std::vector<uint8_t> image = Firmware(6000, 4);
    std::vector<uint8_t> held = Patched(image, 4);
    PutWord(&image, 0x2FC, Crp3Word);
    PutWord(&held, 0x2FC, 0xFFFFFFFF);
    std::string hex = Hex("verify.hex", image, 0, 0x101);
    std::string readBack = TempPath("read.bin");
    files.push_back(readBack);
    const struct {
        std::vector<std::string> options;
        int code;
        const char* logPart;
    } runs[] = {
        {{"-verifyonly", hex}, 0x100E, "first at 0x000002FC; 4 bytes differ in 1 sectors."},
        {{"-detectonly"}, 0, "Read part ID: LPC1768"},
        {{"-readflash=" + readBack}, 0, "Read part ID: LPC1768"},
    };
    for (const auto& r : runs) {
        SCOPED_TRACE(r.options[0]);
        lpcsim::Simulator sim(SimOptions("LPC1768"));
        std::vector<uint8_t> flash(sim.Part().flashBytes, 0xFF);
        std::copy(held.begin(), held.end(), flash.begin());
        sim.SetFlash(flash);
        sim.Start();
        std::vector<std::string> args = {"zozededa"};
        args.insert(args.end(), r.options.begin(), r.options.end());
        args.insert(args.end(), {sim.DevicePath(), "115200", "12000"});
        RunResult run = RunEngineWith(args);
        sim.Stop();
        EXPECT_EQ(run.code, r.code) << run.log;
        EXPECT_TRUE(Contains(run.log, r.logPart)) << run.log;
        EXPECT_FALSE(Contains(run.log, "code read protection")) << run.log;
        EXPECT_EQ(ChangingCommands(sim.Transcript()), 0);
    }
}

// The front ends' question before a run, when the part is not known yet:
// a lock at any family's address, never elsewhere.
TEST(CrpBeforeARun, FindsALockAtAnyFamilysAddress)
{
    struct Case {
        uint32_t base;
        uint32_t offset;
        uint32_t word;
        CrpLevel level;
        uint32_t address;
    } cases[] = {
        {0, 0x1FC, Crp3Word, Crp3, 0x1FC},
        {0, 0x2FC, NoIspWord, CrpNoIsp, 0x2FC},
        {0x1A000000, 0x2FC, Crp3Word, Crp3, 0x1A0002FC},
        {0x1B000000, 0x2FC, NoIspWord, CrpNoIsp, 0x1B0002FC},
        {0, 0x2FC, Crp1Word, CrpNone, 0},
        {0, 0x2F8, Crp3Word, CrpNone, 0},
        {0, 0x3FC, NoIspWord, CrpNone, 0},
        {0x10000000, 0x2FC, Crp3Word, CrpNone, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        std::vector<uint8_t> image = Firmware(2048, 1);
        PutWord(&image, c.offset, c.word);
        CrpFinding found = FindBootLoaderLock(image.data(), static_cast<uint32_t>(image.size()), c.base);
        EXPECT_EQ(found.Level, c.level);
        EXPECT_EQ(found.Address, c.address);
    }
}

}  // namespace
