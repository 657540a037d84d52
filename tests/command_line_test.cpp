/*
 * Feeds argument vectors to ParseEngineArguments and compares the resulting IspContext fields, the
 * captured log text and the global Verbosity with what is expected. Parsed owns the strings and
 * runs the parser in its constructor, so a rejected command line surfaces as an IspFailure thrown
 * from there. WithTail supplies the three closing positional arguments for tests that care only
 * about options. Verbosity outlives each parse and decides which messages reach the log, so tests
 * set it before they parse.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/command_line.h"
#include "engine/hooks.h"
#include "engine/isp_context.h"
#include "support/log_capture.h"

namespace {

// Builds a run context the way EngineMain does and parses argv into it.
struct Parsed {
    IspContext ctx;
    std::vector<std::string> storage;
    // Points into the strings of storage, which therefore must not be changed or reallocated once
    // the constructor has filled this.
    std::vector<char*> argv;

    explicit Parsed(std::vector<std::string> args) : storage(std::move(args))
    {
        // Taking &s[0] is valid even for an empty string, where it addresses the terminating null;
        // the empty crystal argument relies on that.
        for (auto& s : storage) argv.push_back(&s[0]);
        // The closing null follows the convention of main's argv and is not counted in the
        // argument count passed below.
        argv.push_back(nullptr);
        // These defaults must be in place before parsing, since options only override them: a
        // refused -try leaves 100, and names are taken as hex files until -bin appears.
        ctx.FileFormat = 1;
        ctx.ProgramChip = true;
        ctx.RetryCount = 100;
        ParseEngineArguments(&ctx, static_cast<int>(storage.size()), argv.data());
    }
};

// Places options between the program name and port, baud rate and crystal. {"-wipe"} becomes five
// strings, the smallest count these tests see accepted; an empty list would give four, which the
// parser refuses.
std::vector<std::string> WithTail(std::vector<std::string> options)
{
    std::vector<std::string> v{"zoruzo "};
    v.insert(v.end(), options.begin(), options.end());
    v.insert(v.end(), {"/dev/ttyUSB0", "115200", "14746"});
    return v;
}

class CommandLineTest : public ::testing::Test {
protected:
    // Level 5 lets through the messages of levels 2 and 3 that the tests look for. TearDown puts
    // back 2 because a -debug option changes the global for whatever runs next.
    void SetUp() override { Verbosity = 5; }
    void TearDown() override { Verbosity = 2; }
    LogCapture log;
};

}  // namespace

TEST_F(CommandLineTest, FrontEndVectorPrintsOnlyTargetAtLevelTwo)
{
    // Must be 2 before parsing, not just through -debug2: arguments act from left to right, and
    // -wipe comes earlier, so its level 3 message would be logged at the fixture's level 5.
    Verbosity = 2;
    Parsed p({"zoruzo ", "-NXPARM", "-wipe", "-debug2", "-hex", "fw.hex", "\\\\.\\COM3", "115200", "14746"});
    EXPECT_EQ(log.Text(), "Target: NXP.\n");
    EXPECT_TRUE(p.ctx.WipeDevice);
    EXPECT_EQ(Verbosity.load(), 2);
    EXPECT_EQ(p.ctx.FileFormat, 1);
    ASSERT_NE(p.ctx.FileList, nullptr);
    EXPECT_STREQ(p.ctx.FileList->Path, "fw.hex");
    EXPECT_TRUE(p.ctx.FileList->IsHex);
    // A single entry shows that neither the program name nor the three positional arguments were
    // taken for firmware files.
    EXPECT_EQ(p.ctx.FileList->Next, nullptr);
    EXPECT_STREQ(p.ctx.SerialPortName, "\\\\.\\COM3");
    EXPECT_STREQ(p.ctx.BaudRate, "115200");
    EXPECT_STREQ(p.ctx.Oscillator, "14746");
    EXPECT_EQ(p.ctx.RetryCount, 100);
    EXPECT_TRUE(p.ctx.ProgramChip);
    EXPECT_FALSE(p.ctx.DetectOnly || p.ctx.Verify || p.ctx.NoSync || p.ctx.HalfDuplex);
}

// The option table, one row per option: the argument, the field it sets (read
// back through a probe), its message and level.
struct OptionRow {
    const char* argument;
    // Lambdas without captures convert to this plain function pointer. Options whose effect is not
    // visible in the context return true, leaving the message as the real check.
    bool (*isSet)(const IspContext&);
    const char* message;
    // The lowest Verbosity at which the message appears.
    int level;
};

// Several probes also check that a neighbouring field stayed clear, so that -controlswap is not
// taken for -control by its prefix. The unknown options at the end are reported in the log and
// parsing goes on without a failure.
static const OptionRow Options[] = {
    {"-wipe", [](const IspContext& c) { return c.WipeDevice; }, "Wipe entire device before writing.\n", 3},
    {"-BIN", [](const IspContext& c) { return c.FileFormat == 0; }, "Binary format file input.\n", 3},
    {"-hex", [](const IspContext& c) { return c.FileFormat == 1; }, "Hex format file input.\n", 3},
    {"-logfile", [](const IspContext&) { return true; }, "Log terminal output.\n", 3},
    {"-detectonly", [](const IspContext& c) { return c.DetectOnly && !c.ProgramChip; }, "Only detect LPC chip part id.\n", 3},
    {"-boothold", [](const IspContext& c) { return c.BootHold == 1; }, "hold EnableBootLoader asserted throughout programming sequence.\n", 3},
    {"-donotstart", [](const IspContext& c) { return c.DoNotStart == 1; }, "Do NOT start MCU after programming.\n", 3},
    {"-try7", [](const IspContext& c) { return c.RetryCount == 7; }, "Retry count: 7.\n", 3},
    {"-control", [](const IspContext& c) { return c.ControlLines && !c.ControlSwap; }, "Use RTS/DTR to control target state.\n", 3},
    {"-controlswap", [](const IspContext& c) { return c.ControlSwap && !c.ControlLines; }, "Use RTS to control reset, and DTR to control P0.14(ISP).\n", 3},
    {"-controlinv", [](const IspContext& c) { return c.ControlInvert && !c.ControlLines; }, "Invert state of RTS & DTR (0=true/assert/set, 1=false/deassert/clear).\n", 3},
    {"-halfduplex", [](const IspContext& c) { return c.HalfDuplex; }, "halfduplex serial communication.\n", 3},
    {"-writedelay", [](const IspContext& c) { return c.WriteDelay; }, "Write delay enabled.\n", 3},
    {"-ADARM", [](const IspContext& c) { return c.FileList == nullptr; }, "", 0},
    {"-NXPARM", [](const IspContext&) { return true; }, "Target: NXP.\n", 2},
    {"-philipsarm", [](const IspContext&) { return true; }, "Target: NXP.\n", 2},
    {"-verify", [](const IspContext& c) { return c.Verify; }, "Verify after copy RAM to Flash.\n", 2},
    {"-nosync", [](const IspContext& c) { return c.NoSync; }, "Performing no syncing, already done.\n", 2},
    {"-readflash=dump.hex", [](const IspContext& c) { return c.ReadFlashFile && std::string(c.ReadFlashFile) == "dump.hex" && !c.ProgramChip; }, "Read flash into file dump.hex.\n", 3},
    {"-verifyonly", [](const IspContext& c) { return c.VerifyOnly && c.ProgramChip && !c.Verify; }, "Only verify flash against the file(s), nothing is written.\n", 3},
    {"-readflash=", [](const IspContext& c) { return c.ReadFlashFile == nullptr && c.ProgramChip; }, "Unknown command line option: \"-readflash=\"\n", 2},
    {"-TERM", [](const IspContext& c) { return c.Terminal; }, "Terminal after the new code starts.\n", 3},
    {"-termonly", [](const IspContext& c) { return c.FileList == nullptr && !c.Terminal; }, "Unknown command line option: \"-termonly\"\n", 2},
    {"-wipex", [](const IspContext& c) { return !c.WipeDevice; }, "Unknown command line option: \"-wipex\"\n", 2},
};

TEST_F(CommandLineTest, OptionTable)
{
    for (const OptionRow& row : Options) {
        SCOPED_TRACE(row.argument);
        // At the message's own level it is shown, one level below it is not.
        for (int verbosity : {row.level - 1, row.level}) {
            if (verbosity < 0 || row.message[0] == '\0') continue;
            // The capture belongs to the fixture and would otherwise still hold the text of
            // earlier passes.
            log.Clear();
            // The debug option goes first so that its level already holds when the tested option
            // logs its message.
            std::string debug = "-debug" + std::to_string(verbosity);
            Parsed p(WithTail({debug, row.argument}));
            EXPECT_TRUE(row.isSet(p.ctx));
            std::string expected = verbosity >= row.level ? row.message : "";
            // The debug option announces itself at level 3, judged by the level it has just set.
            // For -wipe, -debug2 leaves the log empty, while -debug3 gives the announcement
            // followed by the wipe message. For -verify at level 2 only its own message appears.
            std::string echo = verbosity >= 3 ? "Turn on debug, level: " + std::to_string(verbosity) + ".\n" : "";
            EXPECT_EQ(log.Text(), echo + expected) << "at verbosity " << verbosity;
        }
    }
}

TEST_F(CommandLineTest, DebugLevelReadings)
{
    // Without digits the level is 4. Otherwise other characters before the first digit are skipped
    // and reading stops after the digits, so "-debug-3" gives 3, not a negative level.
    struct { const char* arg; int level; } cases[] = {
        {"-debug", 4}, {"-debug0", 0}, {"-DEBUG5", 5}, {"-debugx7", 7}, {"-debug-3", 3}, {"-debug12abc", 12},
    };
    for (auto& c : cases) {
        Parsed p(WithTail({c.arg}));
        EXPECT_EQ(Verbosity.load(), c.level) << c.arg;
        Verbosity = 5;
    }
}

TEST_F(CommandLineTest, DetectOnlyIsNotADebugOption)
{
    // Starts from 3 because a bare -debug would set 4, so mistaking this option for it would show.
    Verbosity = 3;
    Parsed p(WithTail({"-detectonly"}));
    EXPECT_EQ(Verbosity.load(), 3);
    EXPECT_TRUE(p.ctx.DetectOnly);
}

TEST_F(CommandLineTest, TryReadings)
{
    // Only counts above zero are accepted; 0 and -5 leave the default 100. Leading blanks and
    // trailing letters are tolerated, and a number too large for an int is clamped to 0x7FFFFFFF.
    struct { const char* arg; int count; bool complaint; } cases[] = {
        {"-try", 100, true}, {"-try0", 100, true}, {"-try-5", 100, true}, {"-try12x", 12, false},
        {"-try 3", 3, false}, {"-try99999999999", 0x7FFFFFFF, false},
    };
    for (auto& c : cases) {
        // The complaint goes to standard error, not to the captured log.
        testing::internal::CaptureStderr();
        Parsed p(WithTail({c.arg}));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(p.ctx.RetryCount, c.count) << c.arg;
        if (c.complaint)
            EXPECT_EQ(err, std::string("invalid argument for -try: \"") + c.arg + "\"\n");
        else
            EXPECT_EQ(err, "") << c.arg;
    }
}

TEST_F(CommandLineTest, CrystalCopyKeepsAtMostFiveLeadingDigits)
{
    // Copying stops at the first character that is not a digit or after five digits: "147456"
    // loses its last digit, and "x12" yields an empty string.
    struct { const char* arg; const char* oscillator; } cases[] = {
        {"14746", "14746"}, {"147456", "14745"}, {"12MHz", "12"}, {"x12", ""}, {"", ""},
    };
    for (auto& c : cases) {
        Parsed p({"zoruzo ", "fw.hex", "port", "115200", c.arg});
        EXPECT_STREQ(p.ctx.Oscillator, c.oscillator) << c.arg;
    }
}

TEST_F(CommandLineTest, FileFormatAppliesToLaterNamesAndListRunsLastFirst)
{
    // Each name records the format in force when it is reached, and new entries go to the head of
    // the list, hence b.hex before a.bin.
    Parsed p(WithTail({"-bin", "a.bin", "-hex", "b.hex"}));
    ASSERT_NE(p.ctx.FileList, nullptr);
    EXPECT_STREQ(p.ctx.FileList->Path, "b.hex");
    EXPECT_TRUE(p.ctx.FileList->IsHex);
    ASSERT_NE(p.ctx.FileList->Next, nullptr);
    EXPECT_STREQ(p.ctx.FileList->Next->Path, "a.bin");
    EXPECT_FALSE(p.ctx.FileList->Next->IsHex);
}

TEST_F(CommandLineTest, LastThreeArePositionalWhateverTheyLookLike)
{
    // With five arguments only fw.hex is in the range scanned for options. "-bin" lands in the
    // crystal's place and, having no leading digit, leaves it empty.
    Parsed p({"zoruzo ", "fw.hex", "-wipe", "-hex", "-bin"});
    EXPECT_FALSE(p.ctx.WipeDevice);
    EXPECT_STREQ(p.ctx.SerialPortName, "-wipe");
    EXPECT_STREQ(p.ctx.BaudRate, "-hex");
    EXPECT_STREQ(p.ctx.Oscillator, "");
    ASSERT_NE(p.ctx.FileList, nullptr);
    EXPECT_STREQ(p.ctx.FileList->Path, "fw.hex");
}

TEST_F(CommandLineTest, TooFewArgumentsShowBannerAndUsageThenFailWithOne)
{
    Verbosity = 2;
    try {
        // One argument short: the constructor throws, so control reaches FAIL only if the parser
        // accepted the line.
        Parsed p({"zoruzo ", "fw.hex", "port", "115200"});
        FAIL() << "no failure raised";
    } catch (const IspFailure& failure) {
        EXPECT_EQ(failure.Code, 1);
    }
    const std::string& text = log.Text();
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(text.rfind("\nPortable command line ISP\nfor NXP LPC family and Analog Devices ADUC 70xx\n"
                         "Version 1.97 compiled for Windows: Apr 29 2014, 11:21:02\n", 0), 0u);
    size_t usage = text.find("Syntax:  zozededa [Options] file[ file[ ...]] comport baudrate Oscillator_in_kHz\n");
    ASSERT_NE(usage, std::string::npos);
    EXPECT_EQ(text.substr(usage - 2, 2), "\n\n");  // banner ends with an empty line
    std::string usageText = text.substr(usage);
    int lines = 0;
    for (char ch : usageText) lines += ch == '\n';
    // The 32 older lines plus two each for -readflash, -verifyonly and -allowcrp.
    EXPECT_EQ(lines, 38);
    EXPECT_NE(usageText.find("         -controlinv  Invert state of RTS & DTR \n"), std::string::npos);
    // The 32 lines of old stay as they were; the options added since follow them.
    const std::string last = "         -NXPARM      for downloading to a chip of NXP LPC family (default)\n";
    // The older 32 lines take up exactly 1796 characters. The check must stop the test on a
    // shorter text, since substr throws when its start lies past the end.
    ASSERT_GE(usageText.size(), 1796u);
    EXPECT_EQ(usageText.substr(1796 - last.size(), last.size()), last);
    EXPECT_EQ(usageText.substr(1796),
              "         -readflash=FILE  read the device's flash into FILE (Intel HEX when\n"
              "                      FILE ends in .hex, else binary); no firmware file\n"
              "         -verifyonly  compare the device's flash with the file(s); nothing\n"
              "                      is erased, written or started\n"
              "         -allowcrp    program a firmware whose code read protection (CRP3,\n"
              "                      NO_ISP) locks the boot loader out for good\n");
}

TEST_F(CommandLineTest, UsageTextIsAnErrorAndBannerIsProgress)
{
    // At level 1 the banner is suppressed but the usage text still appears, so the log begins
    // directly with "Syntax:".
    Verbosity = 1;
    EXPECT_THROW(Parsed({"zoruzo "}), IspFailure);
    EXPECT_EQ(log.Text().rfind("Syntax:", 0), 0u);
}
