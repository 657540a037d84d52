// Failures explained: every failure code in words, the hint after a failed
// synchronisation decided from what the device sent (simulated faults over
// a pseudo-terminal), a line that holds the port's output with XOFF, and a
// console program whose standard output goes away.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "engine/failure_words.h"
#include "engine/hooks.h"
#include "engine/nxp/isp_status.h"
#include "engine/nxp/lpc_parts.h"
#include "engine/nxp/unknown_part.h"
#include "engine/serial/serial.h"
#include "sim/lpc_sim.h"
#include "support/engine_run.h"
#include "support/firmware_files.h"
#include "support/log_capture.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string Words(int code)
{
    char text[200];
    FailureInWords(code, text, sizeof text);
    return text;
}

// ------------------------------------------------------- failure in words

TEST(FailureWordsTest, EveryCodeFamilyIsNamed)
{
    struct Case {
        int Code;
        const char* Words;
    };
    const Case cases[] = {
        {1, "Reason: the command line, a firmware file or the detected part (see the message above).\n"},
        {2, "Reason: the serial port could not be opened.\n"},
        {3, "Reason: the serial port refused its settings (baud rate or XON/XOFF).\n"},
        {4097, "Reason: no answer from the boot loader to \"?\" (synchronisation).\n"},
        {4098, "Reason: the boot loader did not confirm the synchronisation (\"Synchronized\" without \"OK\").\n"},
        {4099, "Reason: the boot loader did not accept the crystal frequency.\n"},
        {4100, "Reason: no answer to the boot-code version command (K).\n"},
        {4101, "Reason: no or incomplete answer to the part-ID command (J).\n"},
        {4102, "Reason: a data line or raw data block came back wrong while writing to RAM.\n"},
        {4103, "Reason: a block checksum was rejected three times while writing to RAM.\n"},
        {4104, "Reason: the last block checksum was rejected three times while writing to RAM.\n"},
        {4105, "Reason: the firmware image is too large for the part.\n"},
        {4106, "Reason: synchronisation aborted (Escape, Ctrl-C, or no answer within the attempts allowed).\n"},
        {4107,
         "Reason: the RAM image cannot be started: its start address is not among the bytes sent (refused "
         "before erasing).\n"},
        {4108, "Reason: sending stopped: the port's output was held by an XOFF from the device.\n"},
        {0x1110, "Reason: unlock (U) refused by the boot loader: INVALID_CODE.\n"},
        {0x11FF, "Reason: unlock (U) failed: no status in the boot loader's answer.\n"},
        {0x120B, "Reason: prepare sectors for erase or write (P) refused by the boot loader: BUSY.\n"},
        {0x1308, "Reason: erase sectors (E) refused by the boot loader: SECTOR_NOT_BLANK.\n"},
        {0x1413, "Reason: write to RAM (W) refused by the boot loader: CODE_READ_PROTECTION_ENABLED.\n"},
        {0x1507, "Reason: prepare sector for the copy (P) refused by the boot loader: INVALID_SECTOR.\n"},
        {0x1609,
         "Reason: copy RAM to flash (C) or compare (M) refused by the boot loader: "
         "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION.\n"},
        {0x160A, "Reason: copy RAM to flash (C) or compare (M) refused by the boot loader: COMPARE_ERROR.\n"},
        {0x1700, "Reason: start the new code (G) failed: the boot loader's answer did not echo the command.\n"},
        {0x1713, "Reason: start the new code (G) refused by the boot loader: CODE_READ_PROTECTION_ENABLED.\n"},
        {0x180C, "Reason: set the active boot flash bank (S) refused by the boot loader: PARAM_ERROR.\n"},
        {0x182C, "Reason: set the active boot flash bank (S) refused by the boot loader: unknown status 44.\n"},
        {0, "Reason: unknown failure code 0.\n"},
        {0x1913, "Reason: the device's code is read-protected (CRP): it cannot be read or verified.\n"},
        {0x1012, "Reason: the device's part is not in the table of known parts (see the line above); -detectonly "
                 "shows what it is without changing the device.\n"},
        {0x1901, "Reason: read the flash (R), blank check (I) or flash CRC (S) refused by the boot loader: "
                 "INVALID_COMMAND.\n"},
        {0x1A00, "Reason: unknown failure code 6656.\n"},
        {-1, "Reason: unknown failure code -1.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Code);
        EXPECT_EQ(Words(c.Code), c.Words);
    }
    char small[8];
    FailureInWords(0x1609, small, sizeof small);
    EXPECT_STREQ(small, "Reason:");
}

// The window has no options and no Ctrl-C: where the console's words name
// them, the window's words name what a technician has there. Every other
// code has the same words in both.
TEST(FailureWordsTest, TheWindowGetsItsOwnWordsWhereTheConsoleNamesOptions)
{
    const struct {
        IspFailure Failure;
        const char* Window;
    } cases[] = {
        {IspFailure{0x100A},
         "Reason: synchronisation aborted (Escape, or no answer within the attempts allowed).\n"},
        {IspFailure{0x1012}, "Reason: this tool does not support the device's processor (see the line above); the "
                             "device was not changed.\n"},
        {IspFailure{0x1013}, "Reason: the file is linked for the device's RAM, not for its flash, so it is not a "
                             "firmware for the device (nothing was erased).\n"},
        {IspFailure{1, PortKept, HintNotIntelHex},
         "Reason: the firmware file cannot be used (see the message above).\n"
         "Reason: the file does not look like Intel HEX; a binary file's name must end in .bin (rename it).\n"},
        {IspFailure{0x1001}, "Reason: no answer from the boot loader to \"?\" (synchronisation).\n"},
        {IspFailure{0x1308}, "Reason: erase sectors (E) refused by the boot loader: SECTOR_NOT_BLANK.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Failure.Code);
        char window[400];
        FailureInWords(c.Failure, window, sizeof window, WindowFace);
        EXPECT_EQ(std::string(window), c.Window);
        for (const char* console : {"-bin", "-detectonly", "Ctrl-C", "-halfduplex"})
            EXPECT_EQ(std::string(window).find(console), std::string::npos) << console;
    }
    // Every code the tool names has words in both faces.
    for (int code = 0; code < 0x2000; ++code) {
        char console[400];
        char window[400];
        FailureInWords(code, console, sizeof console);
        FailureInWords(code, window, sizeof window, WindowFace);
        EXPECT_EQ(std::string(console).find("unknown failure code"), std::string(window).find("unknown failure code"))
            << code;
    }
}

// A port that went away is the reason, whatever step's code the run ended
// with; the words say what that means for the device.
TEST(FailureWordsTest, LostPortIsTheReasonWhateverTheCode)
{
    const char lost[] = "Reason: the serial port went away (adapter unplugged or device without power)";
    struct Case {
        int Loss;
        const char* Meaning;
    };
    const Case cases[] = {
        {PortLostBeforeErasing, " before anything was erased: the device is unchanged.\n"},
        {PortLostWhileProgramming,
         " after erasing had begun: run the update again once the device is back in its boot loader; "
         "sector 0 is written last, so the device stays in its boot loader until an update completes.\n"},
        {PortLostAfterProgramming,
         " after every sector was written: the device should start the new firmware when it is powered "
         "on again; if it stays in its boot loader, run the update again.\n"},
    };
    for (const Case& c : cases) {
        for (int code : {0x1002, 0x1006, 0x1007, 0x12FF, 0x17FF}) {
            SCOPED_TRACE(std::to_string(c.Loss) + " " + std::to_string(code));
            char text[400];
            FailureInWords(IspFailure{code, c.Loss}, text, sizeof text);
            EXPECT_EQ(text, std::string(lost) + c.Meaning);
        }
    }
    // A failure with its port kept has the words of its code.
    char text[400];
    FailureInWords(IspFailure{0x1006, PortKept}, text, sizeof text);
    EXPECT_EQ(std::string(text), Words(0x1006));
}

// A part ID that the table does not hold: the words give the ID and name
// the family when the ID is one of a family the tool does not support (and
// only then: IDs next to them, and the table's own LPC11U3x/E3x IDs, are not
// taken for it). What to do is the failure code's to say, in each face's
// words.
TEST(FailureWordsTest, UnknownPartIdInWords)
{
    const struct {
        uint32_t PartId;
        const char* Family;  // null: no family named
    } cases[] = {
        {0x00001517, "LPC15xx"},      {0x00001519, "LPC15xx"},      {0x00001547, "LPC15xx"},
        {0x00001549, "LPC15xx"},      {0x0000DCC8, "LPC11U6x/E6x"}, {0x0000DCC1, "LPC11U6x/E6x"},
        {0x0000BC88, "LPC11U6x/E6x"}, {0x0000BC80, "LPC11U6x/E6x"}, {0x0000BC81, "LPC11U6x/E6x"},
        {0x00007C08, "LPC11U6x/E6x"}, {0x00007C00, "LPC11U6x/E6x"}, {0x00007C01, "LPC11U6x/E6x"},
        {0x7F954608, "LPC546xx"},     {0xFFF54608, "LPC546xx"},     {0xFFF54618, "LPC546xx"},
        {0xFFF54628, "LPC546xx"},     {0x00001618, nullptr},        {0x00015490, nullptr},
        {0x0000BC41, nullptr},        {0x0000DCC9, nullptr},        {0x7F964608, nullptr},
        {0x00008450, nullptr},        {0x12345678, nullptr},
    };
    for (const auto& c : cases) {
        char id[16];
        std::snprintf(id, sizeof id, "0x%08X", static_cast<unsigned>(c.PartId));
        SCOPED_TRACE(id);
        ASSERT_EQ(FindPart(c.PartId), 0u) << "not in the table";
        char text[320];
        UnknownPartInWords(c.PartId, 0, text, sizeof text);
        std::string expected = std::string("part ID ") + id + " is not in the table of known parts";
        if (c.Family)
            expected += std::string(": it is an ") + c.Family + ", a family this tool does not support";
        EXPECT_EQ(text, expected);
        EXPECT_EQ(UnsupportedFamilyOf(c.PartId) != nullptr, c.Family != nullptr);
    }
    // Known IDs near the patterns are parts of the table.
    for (uint32_t known : {0x00007C40u, 0x00007C41u, 0x00007C44u, 0x00007C45u, 0x0000BC40u, 0x00008442u})
        EXPECT_NE(FindPart(known), 0u) << std::hex << known;

    char text[320];
    UnknownPartInWords(0xF001D830, 0x22, text, sizeof text);
    EXPECT_EQ(std::string(text), "part ID 0xF001D830 with second word 0x00000022 is not in the table of known parts");
    UnknownPartInWords(0, 0, text, sizeof text);
    EXPECT_EQ(std::string(text), "the boot loader's answer to the part-ID command (J) held no part ID (read as "
                                 "0x00000000), so the part is not in the table of known parts");
    char small[8];
    UnknownPartInWords(0x1549, 0, small, sizeof small);
    EXPECT_STREQ(small, "part ID");
}

// The status names are the boot loader's own: each is the start of the
// status message the engine prints, with blanks as underscores.
TEST(FailureWordsTest, StatusNamesMatchTheStatusMessages)
{
    LogCapture log;
    int savedVerbosity = Verbosity;
    Verbosity = 1;
    for (unsigned status = 0; status < 20; ++status) {
        SCOPED_TRACE(status);
        log.Clear();
        ReportIspStatus(static_cast<uint8_t>(status));
        std::string message = log.Text();
        std::string head = message.substr(0, message.find_first_of(":\n"));
        for (char& c : head)
            if (c == ' ')
                c = '_';
        ASSERT_NE(IspStatusName(static_cast<uint8_t>(status)), nullptr);
        EXPECT_EQ(head, IspStatusName(static_cast<uint8_t>(status)));
    }
    EXPECT_EQ(IspStatusName(20), nullptr);
    EXPECT_EQ(IspStatusName(255), nullptr);
    Verbosity = savedVerbosity;
}

// ------------------------------------------- why synchronisation failed

class HintTest : public EngineRunTest {};

const char NothingHeard[] =
    "Check the port name, the cable, the device's power, and that the device was powered on while "
    "its knob (boot pin) was held.\n";
const char BaudAndCrystal[] =
    "Check the baud rate (the device may not reach it from its clock: try a lower one) and the "
    "crystal value, given in kHz (14746 for 14.7456 MHz).\n";

// One symptom per row, produced by the simulated device; the hint follows
// the failure's own line, which stays as it was.
TEST_F(HintTest, EachSymptomGetsItsHint)
{
    struct Case {
        const char* Name;
        std::function<void(lpcsim::Faults&)> Fault;
        std::vector<std::string> Args;  // between the program name and the port
        int Code;
        std::string Log;                // must appear as one piece
    };
    const std::string hex = Hex("hint.hex", Firmware(2000, 3));
    const std::vector<Case> cases = {
        {"nothing at all", [](lpcsim::Faults& f) { f.silent = true; }, {"-try3", hex}, 0x1001,
         "... no answer on '?'\nHeard nothing at all from the device in 3 attempts.\n" +
             std::string(NothingHeard)},
        {"own question marks back", [](lpcsim::Faults& f) { f.halfDuplexEcho = f.silent = true; }, {"-try3", hex},
         0x1001,
         " no answer on '?'\nHeard only our own \"?\" coming straight back.\nCheck the cable: TX and RX are "
         "bridged (a loopback or a wrong cable), or the adapter is half-duplex (K-Line): then try "
         "-halfduplex.\n"},
        {"bytes that are not text", [](lpcsim::Faults& f) { f.wrongBaud = true; }, {"-try3", hex}, 0x1001,
         "bytes that are not text, such as ("},
        {"not text: the check", [](lpcsim::Faults& f) { f.wrongBaud = true; }, {"-try3", hex}, 0x1001,
         ").\n" + std::string(BaudAndCrystal)},
        {"the application's text", [](lpcsim::Faults& f) { f.application = true; }, {"-try3", hex}, 0x1001,
         " no answer on '?'\nHeard readable text that is not the boot loader: \"ROZ-4400 firmware 2.1 "
         "running\".\nThe device's application is running, so it is not in its boot loader: power it on "
         "again while holding its knob (boot pin).\n"},
        {"an XOFF that holds the output", [](lpcsim::Faults& f) { f.xoffOnSync = true; }, {"-try3", hex}, 0x1001,
         " no answer on '?'\nHeard an XOFF (0x13) that held the port's output.\nThe device's application is "
         "running and sends flow control, so it is not in its boot loader: power it on again while "
         "holding its knob (boot pin).\n"},
        {"noise around the answer", [](lpcsim::Faults& f) { f.noiseBytes = 6; }, {hex}, 0x1002,
         "No answer on 'Synchronized'\nHeard the boot loader's \"Synchronized\" and \"OK\", but with other "
         "bytes around them.\nCheck the line for noise (cable length, ground) and try a lower baud rate.\n"},
        {"\"Synchronized\" without \"OK\"", [](lpcsim::Faults& f) { f.marginalBaud = true; }, {hex}, 0x1002,
         "No answer on 'Synchronized'\nHeard \"Synchronized\" from the boot loader, but no \"OK\" after our "
         "confirmation.\n" + std::string(BaudAndCrystal)},
        {"a half-duplex adapter", [](lpcsim::Faults& f) { f.halfDuplexEcho = true; }, {hex}, 0x1002,
         "No answer on 'Synchronized'\nHeard our own \"Synchronized\" coming back beside the boot loader's "
         "echo.\nThe adapter returns every byte sent (half-duplex, K-Line): try -halfduplex.\n"},
        {"a stuck XOFF later on", [](lpcsim::Faults& f) { f.xoffAfterCommand = "K"; }, {hex}, SendStalledCode,
         "Can't send: the port took no byte for 2000 ms, its output is held by an XOFF (0x13) from the "
         "device.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        lpcsim::Faults faults;
        c.Fault(faults);
        lpcsim::Simulator sim(SimOptions("LPC1768", faults));
        sim.Start();
        std::vector<std::string> args = {"zozededa"};
        args.insert(args.end(), c.Args.begin(), c.Args.end());
        args.insert(args.end(), {sim.DevicePath(), "115200", "12000"});
        RunResult run = RunEngineWith(args);
        sim.Stop();
        EXPECT_EQ(run.code, c.Code) << run.log;
        EXPECT_TRUE(Contains(run.log, c.Log)) << "missing:\n" << c.Log << "\n--- log:\n" << run.log;
    }

    // A crystal value the boot loader refuses (no digits at all).
    lpcsim::Simulator sim(SimOptions("LPC1768"));
    sim.Start();
    RunResult run = RunEngineWith({"zozededa", hex, sim.DevicePath(), "115200", "x12"});
    sim.Stop();
    EXPECT_EQ(run.code, 0x1003);
    EXPECT_TRUE(Contains(run.log, "No answer on Oscillator-Command\nThe boot loader did not accept the "
                                  "crystal value \"\".\nGive the crystal frequency in kHz, digits only "
                                  "(12000 for a 12 MHz crystal).\n"))
        << run.log;
}

// The window's policy (16 attempts, then the abort code without a line of
// its own): the hint starts a line of its own after the dots. An Escape
// stops the run without one.
TEST_F(HintTest, AttemptLimitGivesTheHintAndEscapeDoesNot)
{
    lpcsim::Faults silent;
    silent.silent = true;
    lpcsim::Simulator sim(SimOptions("LPC1768", silent));
    sim.Start();
    std::string hex = Hex("limit.hex", Firmware(64, 1));
    RunResult run = RunEngineWith({"zozededa", hex, sim.DevicePath(), "115200", "12000"});
    EXPECT_EQ(run.code, 0x100A);
    EXPECT_TRUE(Contains(run.log, "Synchronizing (ESC to abort)" + std::string(16, '.') +
                                      "\nHeard nothing at all from the device in 16 attempts.\n" + NothingHeard))
        << run.log;

    AbortPending = true;
    run = RunEngineWith({"zozededa", hex, sim.DevicePath(), "115200", "12000"});
    sim.Stop();
    EXPECT_EQ(run.code, 0x100A);
    EXPECT_TRUE(Contains(run.log, "Synchronizing (ESC to abort)")) << run.log;
    EXPECT_FALSE(Contains(run.log, "Heard")) << run.log;
}

// ------------------------------------------------------ console program

// The console program on `args`, its standard output a pipe. With `closeAt`
// the reader goes away as soon as that text has come (as `| grep -m1` or
// `| head` do). Exit status or 1000 + signal; the wall time in *seconds.
struct ConsoleRun {
    int status = -1;
    std::string text;
    double seconds = 0;
};

ConsoleRun RunConsole(const std::vector<std::string>& args, const std::string& closeAt = "")
{
    ConsoleRun run;
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        signal(SIGPIPE, SIG_DFL);
        ExecConsoleProgram(args);
    }
    close(out[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) {
        run.text.append(buffer, static_cast<std::size_t>(n));
        if (!closeAt.empty() && Contains(run.text, closeAt))
            break;
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.seconds = SecondsSince(start);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    return run;
}

// A device that answers the first "?" with XOFF and stays silent: output is
// restarted before every attempt, so -try3 ends after three attempts. One
// that sends XOFF later holds the next send, which ends by its deadline.
// Each failure is named in words after its number.
TEST_F(HintTest, ConsoleProgramNeverHangsOnAnXoff)
{
    {
        SCOPED_TRACE("XOFF answering the first \"?\"");
        lpcsim::Faults faults;
        faults.xoffOnSync = true;
        lpcsim::Simulator sim(SimOptions("LPC1768", faults));
        sim.Start();
        ConsoleRun run = RunConsole({"zozededa", "-detectonly", "-try3", sim.DevicePath(), "115200", "14746"});
        sim.Stop();
        EXPECT_EQ(run.status, 100) << run.text;
        EXPECT_LT(run.seconds, 10.0);
        EXPECT_EQ(sim.GetStats().bytesFromHost, 3u) << "each attempt's \"?\" went out";
        EXPECT_TRUE(Contains(run.text, "Synchronizing (ESC to abort)... no answer on '?'\nHeard an XOFF (0x13)"))
            << run.text;
        EXPECT_TRUE(Contains(run.text, "\nError number 4097 occured!\nReason: no answer from the boot loader "
                                       "to \"?\" (synchronisation).\n"))
            << run.text;
    }
    {
        SCOPED_TRACE("XOFF after the part ID");
        lpcsim::Faults faults;
        faults.xoffAfterCommand = "J";
        lpcsim::Simulator sim(SimOptions("LPC1768", faults));
        sim.Start();
        std::string hex = Hex("xoff.hex", Firmware(3000, 5));
        ConsoleRun run = RunConsole({"zozededa", "-wipe", hex, sim.DevicePath(), "115200", "14746"});
        sim.Stop();
        EXPECT_EQ(run.status, 100) << run.text;
        EXPECT_LT(run.seconds, 15.0);
        EXPECT_TRUE(Contains(run.text, "\nError number 4108 occured!\nReason: sending stopped: the port's "
                                       "output was held by an XOFF from the device.\n"))
            << run.text;
        EXPECT_FALSE(sim.GetStats().started);
    }
}

// A file that fails as Intel HEX before its first record (a binary image
// given without -bin) gets a second reason line that says so; one that
// fails further in does not.
TEST_F(HintTest, BinaryGivenAsHexGetsTheBinReason)
{
    const std::string hint = "Reason: the file does not look like Intel HEX; for a binary file give -bin.\n";
    const struct {
        const char* name;
        std::string text;
        bool hinted;
    } cases[] = {
        {"vectors.bin", std::string("\x00\x80\x00\x10\xC1\x01\x00\x00", 8), true},
        {"blank-lines.hex", "\r\n\r\nfirmware", true},
        {"broken.hex", ":0400000001020304F2\nxyz\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = TempPath(c.name);
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(f);
        std::fwrite(c.text.data(), 1, c.text.size(), f);
        std::fclose(f);
        ConsoleRun run = RunConsole({"zozededa", "-wipe", path, "/dev/null", "115200", "14746"});
        std::remove(path.c_str());
        EXPECT_EQ(run.status, 1) << run.text;
        EXPECT_TRUE(Contains(run.text, "Missing start of record (':')")) << run.text;
        EXPECT_TRUE(Contains(run.text, "\nError number 1 occured!\nReason: the command line, a firmware file or "
                                       "the detected part (see the message above).\n" +
                                           std::string(c.hinted ? hint : "")))
            << run.text;
        EXPECT_EQ(Contains(run.text, hint), c.hinted) << run.text;
    }
}

// `zozededa ... | grep -m1 Sector`: the reader goes away early; the update
// goes on to the end and the flash is right.
TEST_F(HintTest, ClosedStandardOutputDoesNotStopTheUpdate)
{
    lpcsim::Simulator sim(SimOptions("LPC1768"));
    sim.Start();
    std::vector<uint8_t> image = Firmware(20000, 6);
    std::string hex = Hex("pipe.hex", image, 0, 0x101);
    ConsoleRun run = RunConsole({"zozededa", "-wipe", hex, sim.DevicePath(), "115200", "14746"}, "Sector");
    sim.Stop();
    EXPECT_EQ(run.status, 0) << run.text;
    EXPECT_TRUE(sim.GetStats().started);
    std::vector<uint8_t> before(sim.Flash().size(), 0xFF);
    EXPECT_TRUE(sim.Flash() == ExpectedFlash(before, Patched(image, 4), sim.Part(), true));
}

// ------------------------------------------------------------ half duplex

// A single-wire line at the line rate, where two senders at once garble
// each other: the host's own bytes come back first, then the boot loader's
// echo and answers. The update runs to the end without a collision.
TEST_F(HintTest, HalfDuplexUpdateOnASingleWire)
{
    struct Case {
        const char* Part;
        int Family;
    };
    for (const Case& c : {Case{"LPC1768", 4}, Case{"LPC812M101FDH20", 7}}) {
        SCOPED_TRACE(c.Part);
        lpcsim::Faults faults;
        faults.halfDuplexEcho = true;
        lpcsim::Options options = SimOptions(c.Part, faults);
        options.baud = 115200;
        lpcsim::Simulator sim(options);
        sim.Start();
        std::vector<uint8_t> image = Firmware(3000, 7);
        std::string hex = Hex("single-wire.hex", image, 0, c.Family == 7 ? 0 : 0x101);
        RunResult run = RunEngineWith({"zozededa", "-halfduplex", "-wipe", hex, sim.DevicePath(), "115200", "12000"});
        sim.Stop();
        ASSERT_EQ(run.code, 0) << run.log;
        EXPECT_EQ(sim.GetStats().collisions, 0u);
        EXPECT_TRUE(sim.GetStats().started);
        std::vector<uint8_t> before(sim.Flash().size(), 0xFF);
        EXPECT_TRUE(sim.Flash() == ExpectedFlash(before, Patched(image, c.Family), sim.Part(), true));
    }
}

}  // namespace
