// roz4400-gang: its command line, what it reads from an engine process, its
// record lines, and the program itself updating several simulated devices
// at once (one of them through ser2net), in line mode too.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "gang/gang_options.h"
#include "gang/line_db.h"
#include "gang/run_output.h"
#include "gang/run_record.h"
#include "gang/sha256.h"
#include "support/engine_run.h"
#include "support/firmware_files.h"
#include "support/line_db_query.h"
#include "support/postgres_server.h"
#include "support/pty_pair.h"
#include "support/ser2net_server.h"

namespace {

// ---------------------------------------------------------------- pieces

TEST(GangOptions, UsageErrorsAndTheEngineVector)
{
    const struct {
        std::vector<std::string> args;
        const char* problem;  // part of the message, "" when valid
    } cases[] = {
        {{}, "no firmware file and no port given"},
        {{"fw.hex"}, "no port given"},
        {{"--baud=fast", "fw.hex", "p"}, "--baud needs a positive whole number"},
        {{"--baud=0", "fw.hex", "p"}, "--baud needs"},
        {{"--osc=123456", "fw.hex", "p"}, "--osc needs"},
        {{"--engine=-wipe x", "fw.hex", "p"}, "--engine takes zozededa options only"},
        {{"--record=", "fw.hex", "p"}, "--record needs a file name"},
        {{"--fast", "fw.hex", "p"}, "unknown option: --fast"},
        {{"fw.hex", "/dev/ttyUSB0", "/dev/ttyUSB0"}, "port given twice: /dev/ttyUSB0"},
        // The device opened decides, not the spelling; blanks are not part of a name.
        {{"fw.hex", "/dev/null", "/dev/../dev/null"}, "port given twice: /dev/null and /dev/../dev/null"},
        {{"fw.hex", "p", " p\t"}, "port given twice: p and p"},
        {{"fw.hex", "p", "  "}, "empty port name"},
        {{"--baud=57600", "--osc=12000", "fw.hex", "/dev/ttyUSB0", "rfc2217://h:1"}, ""},
        // Options that make a run anything but an update that starts the
        // new code: such a run could never show a pass, so none is made.
        {{"--engine=-wipe -detectonly", "fw.hex", "p"}, "--engine does not take -detectonly: it only identifies"},
        {{"--engine=-VERIFYONLY", "fw.hex", "p"}, "--engine does not take -VERIFYONLY: it only compares"},
        {{"--engine=-readflash=back.hex", "fw.hex", "p"}, "--engine does not take -readflash=back.hex"},
        {{"--engine=-debug0", "fw.hex", "p"}, "--engine does not take -debug0: a log level below 2"},
        {{"--engine=-debug1", "fw.hex", "p"}, "--engine does not take -debug1"},
        {{"--engine=-term", "fw.hex", "p"}, "--engine does not take -term"},
        {{"--engine=-donotstart", "fw.hex", "p"}, "--engine does not take -donotstart"},
        {{"--engine=-nosync", "fw.hex", "p"}, "--engine does not take -nosync"},
        {{"--engine=-fast", "fw.hex", "p"}, "--engine does not take -fast: not a zozededa option"},
        {{"--engine=-try", "fw.hex", "p"}, "--engine does not take -try"},
        // How to reach the device and how carefully to write pass on.
        {{"--engine=-wipe -Verify -allowcrp -try9 -control -controlswap -controlinv -boothold -halfduplex "
          "-writedelay -debug3 -debug -hex -NXPARM",
          "fw.hex", "p"},
         ""},
        {{"--expect-sha256=abc", "fw.hex", "p"}, "--expect-sha256 needs the firmware file's sha256 as 64 hex"},
        {{"--expect-sha256=" + std::string(63, 'a') + "g", "fw.hex", "p"}, "--expect-sha256 needs"},
        {{"--expect-sha256=" + std::string(64, 'A'), "fw.hex", "p"}, ""},
        // The line database and serial numbers: refused at start.
        {{"--line-db=mysql://h/db", "fw.hex", "p"}, "--line-db needs sqlite:PATH, postgresql://... or postgres://..."},
        {{"--line-db=postgresql://roz:pw@h/db", "fw.hex", "p"}, "--line-db takes no password"},
        {{"--station=", "--line-db=sqlite:l.db", "fw.hex", "p"}, "--station needs a name"},
        {{"--serial=0x1000", "fw.hex", "p"}, "--serial needs --line-db"},
        {{"--line-db=sqlite:l.db", "--serial-first=5", "fw.hex", "p"}, "--serial-first and --serial-last need --serial"},
        {{"--line-db=sqlite:l.db", "--serial=0x1000", "--serial-first=10", "--serial-last=9", "fw.hex", "p"},
         "the first serial number 10 is past the last, 9"},
        {{"--line-db=sqlite:l.db", "--serial=0x1000", "--serial-last=18446744073709551616", "fw.hex", "p"},
         "--serial-last needs a whole number that fits 64 bits"},
        {{"--line-db=sqlite:l.db", "--serial=0x1000", "--serial-first=-1", "fw.hex", "p"}, "--serial-first needs"},
        {{"--line-db=sqlite:l.db", "--serial=0x1000,u64le", "--serial-last=9223372036854775808", "fw.hex", "p"},
         "past the largest number the line database holds, 9223372036854775807"},
        {{"--line-db=sqlite:l.db", "fw.hex", "p"}, ""},
        {{"--line-db=postgres://mes/line1", "--serial=0x1000,u32be", "--serial-first=100", "--serial-last=200",
          "--station=east-2", "fw.hex", "p"},
         ""},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv = {"roz4400-gang"};
        for (const std::string& a : c.args)
            argv.push_back(a.c_str());
        GangOptions options;
        std::string problem = ParseGangOptions(static_cast<int>(argv.size()), argv.data(), &options);
        SCOPED_TRACE(c.problem);
        if (*c.problem)
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        else
            EXPECT_EQ(problem, "");
    }

    GangOptions options;
    const char* argv[] = {"roz4400-gang", "--engine= -wipe  -Verify ", "--continuous", "fw.hex", "COM3"};
    ASSERT_EQ(ParseGangOptions(5, argv, &options), "");
    EXPECT_EQ(EngineArguments(options, "zozededa", "COM3"),
              (std::vector<std::string>{"zozededa", "-wipe", "-Verify", "-hex", "-try20", "fw.hex", "COM3",
                                        "115200", "14746"}));
    options.Continuous = false;
    EXPECT_EQ(EngineArguments(options, "z", "COM3").size(), 8u) << "no -try added outside line mode";

    // The firmware's format by its name, as the window picks it, unless
    // --engine names one.
    const struct {
        const char* engine;
        const char* firmware;
        std::vector<std::string> vector;
    } formats[] = {
        {"--engine=-wipe", "fw.bin", {"z", "-wipe", "-Verify", "-bin", "fw.bin", "p", "115200", "14746"}},
        {"--engine=-wipe", "FW.BIN", {"z", "-wipe", "-Verify", "-bin", "FW.BIN", "p", "115200", "14746"}},
        {"--engine=-wipe", "fw.bin.hex", {"z", "-wipe", "-Verify", "-hex", "fw.bin.hex", "p", "115200", "14746"}},
        {"--engine=-wipe", "firmware", {"z", "-wipe", "-Verify", "-hex", "firmware", "p", "115200", "14746"}},
        {"--engine=-hex -wipe", "fw.bin", {"z", "-hex", "-wipe", "-Verify", "fw.bin", "p", "115200", "14746"}},
        {"--engine=-bin", "fw.img", {"z", "-bin", "-Verify", "fw.img", "p", "115200", "14746"}},
    };
    for (const auto& f : formats) {
        GangOptions given;
        const char* args[] = {"roz4400-gang", f.engine, f.firmware, "p"};
        ASSERT_EQ(ParseGangOptions(4, args, &given), "");
        EXPECT_EQ(EngineArguments(given, "z", "p"), f.vector) << f.engine << " " << f.firmware;
    }

    // Every copy is compared on the device unless --no-verify; a -verify
    // given to the engine (any case) is not given twice.
    const struct {
        std::vector<const char*> args;
        std::vector<std::string> vector;
    } verifying[] = {
        {{"--no-verify", "fw.hex", "p"}, {"z", "-wipe", "-hex", "fw.hex", "p", "115200", "14746"}},
        {{"--engine=-wipe -verify", "fw.hex", "p"}, {"z", "-wipe", "-verify", "-hex", "fw.hex", "p", "115200", "14746"}},
        {{"fw.hex", "p"}, {"z", "-wipe", "-Verify", "-hex", "fw.hex", "p", "115200", "14746"}},
    };
    for (const auto& v : verifying) {
        std::vector<const char*> argv = {"roz4400-gang"};
        argv.insert(argv.end(), v.args.begin(), v.args.end());
        GangOptions given;
        ASSERT_EQ(ParseGangOptions(static_cast<int>(argv.size()), argv.data(), &given), "");
        EXPECT_EQ(EngineArguments(given, "z", "p"), v.vector) << v.args[0];
    }
}

TEST(GangSha256, KnownDigests)
{
    const struct {
        std::string text;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Sha256Hex(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()), c.digest);
}

TEST(GangRunOutput, LogAndStagesInAnyPieces)
{
    const std::string log =
        "zozededa version 1.97\nSynchronizing (ESC to abort). OK\nRead bootcode version: 13\n4\n"
        "Read part ID: LPC1768, 512 kiB FLASH / 64 kiB SRAM (0x26013F37)\n"
        "Read unique ID: 0x0001A2B3 0x00C4D5E6 0x0F000001 0xFFFFFFFF\nWiping Device. OK \n"
        "\nError number 4352 occured!\nReason: unlock (U) refused by the boot loader: INVALID_CODE.\n";
    const std::string stages = "@stage 1 0 0\n@stage 3 0 0\n@hold\n@stage 4 3 12\n";
    for (std::size_t piece : {1u, 5u, 1000u}) {
        RunOutput run;
        for (std::size_t at = 0; at < log.size(); at += piece)
            TakeLog(&run, log.data() + at, std::min(piece, log.size() - at));
        for (std::size_t at = 0; at < stages.size(); at += piece)
            TakeStages(&run, stages.data() + at, std::min(piece, stages.size() - at));
        EXPECT_EQ(run.Part, "LPC1768");
        EXPECT_EQ(run.PartId, "0x26013F37");
        EXPECT_EQ(run.BootCode, "13 4");
        EXPECT_EQ(run.Uid, "0x0001A2B3 0x00C4D5E6 0x0F000001 0xFFFFFFFF");
        EXPECT_TRUE(run.FailureSeen);
        EXPECT_EQ(run.Code, 4352);
        EXPECT_EQ(run.Reason, "unlock (U) refused by the boot loader: INVALID_CODE");
        EXPECT_TRUE(run.HoldAsked);
        EXPECT_EQ(StageWords(run, false), "sector 3 of 12");
        EXPECT_EQ(StagePercent(run), 5 + 90 * 3 / 12);
    }
}

// What a run says about verifying, and about a device that answers but is
// not in its boot loader.
TEST(GangRunOutput, VerifiedDifferenceAndNotTheBootLoader)
{
    const struct {
        const char* log;
        bool finished, verified;
        const char* difference;
        const char* notBootLoader;
    } cases[] = {
        {"Download Finished and Verified correct... taking 3 seconds\n", true, true, "", ""},
        {"Download Finished... taking 3 seconds\n", true, false, "", ""},
        {"Wrong answer on Compare-Command\nVerify failed: the flash differs from the firmware, first at "
         "0x00001234; the copy had answered success.\n",
         false, false, "first at 0x00001234", ""},
        {"Verify failed: the flash differs from the firmware between 0x00001000 and 0x00001FFF (the boot "
         "loader named no offset); the copy had answered success.\n",
         false, false, "between 0x00001000 and 0x00001FFF (the boot loader named no offset)", ""},
        {"Synchronizing (ESC to abort)....\nHeard readable text that is not the boot loader: \"APP 2.1\".\n"
         "The device's application is running, so it is not in its boot loader: power it on again while "
         "holding its knob (boot pin).\n",
         false, false, "",
         "Heard readable text that is not the boot loader: \"APP 2.1\". The device's application is running, so "
         "it is not in its boot loader: power it on again while holding its knob (boot pin)."},
        {"Heard nothing at all from the device in 20 attempts.\n", false, false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        RunOutput run;
        TakeLog(&run, c.log, std::strlen(c.log));
        EXPECT_EQ(run.Finished, c.finished);
        EXPECT_EQ(run.Verified, c.verified);
        EXPECT_EQ(run.Difference, c.difference);
        EXPECT_EQ(run.NotBootLoader, c.notBootLoader);
    }
}

// Part names that hold commas of their own, and a part the table does not
// hold: its reason, printed right after the part ID, is the run's reason.
TEST(GangRunOutput, PartNamesWithCommasAndAnUnknownPart)
{
    const struct {
        const char* log;
        const char* part;
        const char* partId;
        const char* reason;
    } cases[] = {
        {"Read part ID: LPC844M201(JBD48,JHI48), 64 kiB FLASH / 8 kiB SRAM (0x00008442)\n", "LPC844M201(JBD48,JHI48)",
         "0x00008442", ""},
        {"Read part ID: LPC11U14(FBD,FET)48/201, 32 kiB FLASH / 6 kiB SRAM (0x2998802B)\n",
         "LPC11U14(FBD,FET)48/201", "0x2998802B", ""},
        {"Read part ID: unknown (0x00001549)\nReason: part ID 0x00001549 is not in the table of known parts: it "
         "is an LPC15xx, a family this tool does not support.\n\nError number 4114 occured!\n"
         "Reason: the device's part is not in the table of known parts (see the line above); -detectonly shows "
         "what it is without changing the device.\n",
         "", "0x00001549",
         "part ID 0x00001549 is not in the table of known parts: it is an LPC15xx, a family this tool does not "
         "support"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        RunOutput run;
        TakeLog(&run, c.log, std::strlen(c.log));
        EXPECT_EQ(run.Part, c.part);
        EXPECT_EQ(run.PartId, c.partId);
        EXPECT_EQ(run.Reason, c.reason);
    }
}

TEST(GangRecord, JsonAndCsvLinesWithNullsAndQuotes)
{
    RunRecord r;
    r.Port = "rfc2217://10.0.0.5:4001";
    r.Started = "2026-12-16T09:00:00Z";
    r.Finished = "2026-12-16T09:00:12Z";
    r.Firmware = "C:\\fw\\main \"v2\".hex";
    r.Bytes = 4096;
    r.Seconds = 12.04;
    r.Exit = 100;
    r.Code = 4097;
    r.Reason = "no answer, line\nbroken";
    EXPECT_EQ(RecordJsonLine(r),
              "{\"port\": \"rfc2217://10.0.0.5:4001\", \"started\": \"2026-12-16T09:00:00Z\", \"finished\": "
              "\"2026-12-16T09:00:12Z\", \"part\": null, \"part_id\": null, \"boot_code\": null, \"uid\": null, "
              "\"firmware\": \"C:\\\\fw\\\\main \\\"v2\\\".hex\", \"sha256\": null, \"bytes\": 4096, \"seconds\": "
              "12.0, \"exit\": 100, \"code\": 4097, \"reason\": \"no answer, line\\nbroken\", \"log\": null, \"verified\": null, "
              "\"serial\": null, \"station\": null}\n");
    EXPECT_EQ(RecordCsvLine(r), "rfc2217://10.0.0.5:4001,2026-12-16T09:00:00Z,2026-12-16T09:00:12Z,,,,,"
                                "\"C:\\fw\\main \"\"v2\"\".hex\",,4096,12.0,100,4097,\"no answer, line\nbroken\",,,,\r\n");

    // verified: true, false, or null (an empty cell) when the run ended
    // before it could tell.
    for (int verified : {1, 0}) {
        RunRecord v = r;
        v.Verified = verified;
        const char* word = verified ? "true" : "false";
        EXPECT_NE(RecordJsonLine(v).find(std::string(", \"verified\": ") + word + ", "), std::string::npos);
        EXPECT_EQ(RecordCsvLine(v), RecordCsvLine(r).substr(0, RecordCsvLine(r).size() - 4) + word + ",,\r\n");
    }
    // The serial number is a JSON number; the station a text.
    RunRecord numbered = r;
    numbered.Serial = "18446744073709551615";
    numbered.Station = "line-2 \"east\"";
    EXPECT_NE(RecordJsonLine(numbered).find(", \"serial\": 18446744073709551615, \"station\": \"line-2 \\\"east\\\"\"}\n"),
              std::string::npos)
        << RecordJsonLine(numbered);
    EXPECT_EQ(RecordCsvLine(numbered).substr(RecordCsvLine(r).size() - 4),
              ",18446744073709551615,\"line-2 \"\"east\"\"\"\r\n");

    // A new CSV file gets the UTF-8 byte-order mark (so that a spreadsheet
    // reads it as UTF-8) and its header once, then one line per run; JSON
    // Lines never get a mark.
    std::string path = TempPath("gang-record.CSV");
    std::remove(path.c_str());
    ASSERT_TRUE(AppendRecord(path, r));
    ASSERT_TRUE(AppendRecord(path, r));
    std::ifstream file(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "\xEF\xBB\xBF" + RecordCsvHeader() + RecordCsvLine(r) + RecordCsvLine(r));
    std::string jsonPath = TempPath("gang-record.jsonl");
    std::remove(jsonPath.c_str());
    ASSERT_TRUE(AppendRecord(jsonPath, r));
    std::ifstream json(jsonPath, std::ios::binary);
    std::string jsonText((std::istreambuf_iterator<char>(json)), std::istreambuf_iterator<char>());
    EXPECT_EQ(jsonText, RecordJsonLine(r));
    std::remove(jsonPath.c_str());
    EXPECT_EQ(RecordCsvHeader(), "port,started,finished,part,part_id,boot_code,uid,firmware,sha256,bytes,seconds,"
                                 "exit,code,reason,log,verified,serial,station\r\n");
    std::remove(path.c_str());
}

// Any bytes in a name or a message give a UTF-8 record: what is not
// well-formed UTF-8 becomes U+FFFD, one per ill-formed piece; a CSV cell
// gets the same text, and one that a spreadsheet would run as a formula
// starts with an apostrophe.
TEST(GangRecord, AnyTextGivesAUtf8LineAndASafeCsvCell)
{
    const std::string replacement = "\xEF\xBF\xBD";
    const struct {
        std::string text;
        std::string json;  // the JSON value
        std::string csv;   // the CSV cell
    } cases[] = {
        {"fw-\xE9.hex", "\"fw-" + replacement + ".hex\"", "fw-" + replacement + ".hex"},
        {"cut-\xE2\x82.hex", "\"cut-" + replacement + ".hex\"", "cut-" + replacement + ".hex"},
        {"over\xC0\xAF", "\"over" + replacement + replacement + "\"", "over" + replacement + replacement},
        {"sur\xED\xA0\x80", "\"sur" + replacement + replacement + replacement + "\"",
         "sur" + replacement + replacement + replacement},
        {"end\xF0\x9F\x9A", "\"end" + replacement + "\"", "end" + replacement},
        {"rocket-\xF0\x9F\x9A\x80.hex", "\"rocket-\xF0\x9F\x9A\x80.hex\"", "rocket-\xF0\x9F\x9A\x80.hex"},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\"", "caf\xC3\xA9"},
        {std::string("ctl\x01\x1F\x7F", 6), "\"ctl\\u0001\\u001f\x7F\"", std::string("ctl\x01\x1F\x7F", 6)},
        {"tab\tline\nend", "\"tab\\tline\\nend\"", "\"tab\tline\nend\""},
        {"C:\\fw\\\"q\".hex", "\"C:\\\\fw\\\\\\\"q\\\".hex\"", "\"C:\\fw\\\"\"q\"\".hex\""},
        {"=HYPERLINK(\"http://x\")", "\"=HYPERLINK(\\\"http://x\\\")\"", "\"'=HYPERLINK(\"\"http://x\"\")\""},
        {"+1", "\"+1\"", "'+1"},
        {"-2+3", "\"-2+3\"", "'-2+3"},
        {"@SUM(A1)", "\"@SUM(A1)\"", "'@SUM(A1)"},
        {"a=b", "\"a=b\"", "a=b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        RunRecord r;
        r.Firmware = c.text;
        r.Reason = c.text;
        std::string json = RecordJsonLine(r);
        EXPECT_NE(json.find("\"firmware\": " + c.json + ", \"sha256\""), std::string::npos) << json;
        EXPECT_NE(json.find("\"reason\": " + c.json + ", \"log\""), std::string::npos) << json;
        EXPECT_EQ(RecordCsvLine(r), ",,,,,,," + c.csv + ",,0,0.0,,," + c.csv + ",,,,\r\n");
    }
}

// ---------------------------------------------------------- the program

struct GangRun {
    int status = -1;
    std::string output;
    double seconds = 0;
};

// Starts roz4400-gang with its output in a file (each gang its own), with
// `environment` ("NAME=value") added; Finish waits for it.
class GangProcess {
public:
    explicit GangProcess(const std::vector<std::string>& args, const std::vector<std::string>& environment = {})
    {
        static int made = 0;
        output_ = TempPath("gang-output-" + std::to_string(getpid()) + "-" + std::to_string(++made) + ".txt");
        start_ = std::chrono::steady_clock::now();
        pid_ = fork();
        if (pid_ == 0) {
            int out = open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(out, 2);
            for (const std::string& variable : environment)
                putenv(const_cast<char*>(variable.c_str()));
            std::vector<char*> argv = {const_cast<char*>(ROZ_GANG_PROGRAM)};
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(ROZ_GANG_PROGRAM, argv.data());
            _exit(127);
        }
    }
    ~GangProcess()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        std::remove(output_.c_str());
    }
    std::string Output() const
    {
        std::ifstream file(output_);
        return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    }
    const std::string& OutputPath() const { return output_; }
    void Interrupt() { kill(pid_, SIGINT); }
    void Signal(int number) { kill(pid_, number); }
    pid_t Pid() const { return pid_; }
    // Waits for the gang's end (a guard of two minutes against a hang: then
    // it is killed and the status is -1).
    GangRun Finish()
    {
        GangRun run;
        int status = 0;
        for (int i = 0; i < 12000 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            status = -1;
        }
        pid_ = -1;
        run.status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        run.output = Output();
        return run;
    }

private:
    pid_t pid_ = -1;
    std::string output_;
    std::chrono::steady_clock::time_point start_;
};

std::vector<std::string> Lines(const std::string& path)
{
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    return lines;
}

std::string Field(const std::string& json, const std::string& name)
{
    std::size_t at = json.find("\"" + name + "\": ");
    if (at == std::string::npos)
        return "?";
    at += name.size() + 4;
    std::size_t end = json[at] == '"' ? json.find('"', at + 1) + 1 : json.find_first_of(",}", at);
    return json.substr(at, end - at);
}

std::string FileText(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

std::string Unquoted(const std::string& json) { return json.size() >= 2 ? json.substr(1, json.size() - 2) : json; }

// A stand-in for the engine program (ROZ_ZOZEDEDA): a shell script.
std::string EngineScript(const std::string& name, const std::string& body)
{
    std::string path = TempPath(name);
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path;
}

// The engine processes (zozededa) whose command line holds `text` (a port).
std::vector<pid_t> EnginesWith(const std::string& text)
{
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    while (dirent* entry = proc ? readdir(proc) : nullptr) {
        pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0)
            continue;
        std::string line = FileText("/proc/" + std::string(entry->d_name) + "/cmdline");
        std::string state = FileText("/proc/" + std::string(entry->d_name) + "/stat");
        bool zombie = state.find(") Z") != std::string::npos;
        std::string program = line.substr(0, line.find('\0'));
        bool engine = program.size() >= 8 && program.compare(program.size() - 8, 8, "zozededa") == 0;
        if (!zombie && engine && line.find(text) != std::string::npos)
            found.push_back(pid);
    }
    if (proc)
        closedir(proc);
    return found;
}

template <typename Done>
bool WaitFor(Done done, int seconds = 60)
{
    for (int i = 0; i < seconds * 100 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

void RemoveRecord(const std::string& record)
{
    EXPECT_EQ(system(("rm -rf '" + record + "' '" + record + ".logs'").c_str()), 0);
}

class GangTest : public EngineRunTest {};

// Three ports at once: two devices (one of them through ser2net) and one
// that never answers. The silent one fails alone; the others are updated
// and recorded with the image's digest as programmed.
TEST_F(GangTest, ThreePortsAtOnceWithARecord)
{
    lpcsim::Simulator first(SimOptions("LPC1768"));
    lpcsim::Simulator second(SimOptions("LPC1768"));
    lpcsim::Faults silent;
    silent.silent = true;
    lpcsim::Simulator third(SimOptions("LPC1768", silent));
    first.Start();
    second.Start();
    third.Start();
    Ser2net server(second.DevicePath(), Ser2net::Rfc2217);
    ASSERT_TRUE(server.Started()) << server.Error();
    std::vector<uint8_t> image = Firmware(20000, 21);
    std::string hex = Hex("gang.hex", image, 0, 0x101);
    std::string record = TempPath("gang-record.jsonl");
    std::remove(record.c_str());
    GangProcess gang({"--engine=-wipe -try3", "--record=" + record, hex, first.DevicePath(), server.Url(),
                      third.DevicePath()});
    GangRun run = gang.Finish();
    first.Stop();
    second.Stop();
    third.Stop();
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("Totals: 2 passed, 1 failed"), std::string::npos) << run.output;
    std::vector<uint8_t> programmed = Patched(image, 4);
    std::string digest = "\"" + Sha256Hex(programmed.data(), programmed.size()) + "\"";
    for (lpcsim::Simulator* sim : {&first, &second}) {
        std::vector<uint8_t> before(sim->Flash().size(), 0xFF);
        EXPECT_TRUE(sim->Flash() == ExpectedFlash(before, programmed, sim->Part(), true));
    }
    std::vector<std::string> lines = Lines(record);
    ASSERT_EQ(lines.size(), 3u) << run.output;
    int passed = 0;
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        std::string port = Field(line, "port");
        EXPECT_EQ(Field(line, "firmware"), "\"" + hex + "\"");
        EXPECT_EQ(Field(line, "bytes"), std::to_string(programmed.size()));
        std::string log = Field(line, "log");
        ASSERT_GT(log.size(), 2u);
        EXPECT_EQ(access(log.substr(1, log.size() - 2).c_str(), R_OK), 0) << "the run's log is kept";
        if (port == "\"" + third.DevicePath() + "\"") {
            EXPECT_EQ(Field(line, "exit"), "100");
            EXPECT_EQ(Field(line, "code"), "4097");
            EXPECT_EQ(Field(line, "part"), "null");
            EXPECT_EQ(Field(line, "sha256"), "null");
        } else {
            ++passed;
            EXPECT_EQ(Field(line, "exit"), "0");
            EXPECT_EQ(Field(line, "code"), "0");
            EXPECT_EQ(Field(line, "reason"), "null");
            EXPECT_EQ(Field(line, "part"), "\"LPC1768\"");
            EXPECT_EQ(Field(line, "part_id"), "\"0x26013F37\"");
            EXPECT_EQ(Field(line, "sha256"), digest);
        }
    }
    EXPECT_EQ(passed, 2);
    std::string logs = record + ".logs";
    EXPECT_EQ(system(("rm -rf '" + logs + "'").c_str()), 0);
    std::remove(record.c_str());
}

// An LPC84x and an LPC80x at once: recorded by name and part ID, with the
// digest of the image as the engine programs it for a Cortex-M part
// (checksum in slot 0x1C), which is what their flash holds.
TEST_F(GangTest, LaterLpc8xxPartsAreRecordedWithTheirDigest)
{
    lpcsim::Simulator lpc845(SimOptions("0x8453"));
    lpcsim::Simulator lpc802(SimOptions("0x8022"));
    lpc845.Start();
    lpc802.Start();
    std::vector<uint8_t> image = Firmware(9000, 45);
    std::string hex = Hex("gang8xx.hex", image, 0, 0x101);
    std::string record = TempPath("gang8xx-record.jsonl");
    std::remove(record.c_str());
    GangProcess gang({"--engine=-wipe", "--record=" + record, hex, lpc845.DevicePath(), lpc802.DevicePath()});
    GangRun run = gang.Finish();
    lpc845.Stop();
    lpc802.Stop();
    EXPECT_EQ(run.status, 0) << run.output;
    std::vector<uint8_t> programmed = Patched(image, 7);
    std::string digest = "\"" + Sha256Hex(programmed.data(), programmed.size()) + "\"";
    EXPECT_NE(digest, "\"" + Sha256Hex(Patched(image, 2).data(), programmed.size()) + "\"");
    for (lpcsim::Simulator* sim : {&lpc845, &lpc802}) {
        std::vector<uint8_t> before(sim->Flash().size(), 0xFF);
        EXPECT_TRUE(sim->Flash() == ExpectedFlash(before, programmed, sim->Part(), true));
    }
    std::vector<std::string> lines = Lines(record);
    ASSERT_EQ(lines.size(), 2u) << run.output;
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        bool is845 = Field(line, "port") == "\"" + lpc845.DevicePath() + "\"";
        EXPECT_EQ(Field(line, "part"), is845 ? "\"LPC845M301JHI48\"" : "\"LPC802M011JDH20\"");
        EXPECT_EQ(Field(line, "part_id"), is845 ? "\"0x00008453\"" : "\"0x00008022\"");
        EXPECT_EQ(Field(line, "exit"), "0");
        EXPECT_EQ(Field(line, "sha256"), digest);
    }
    std::string logs = record + ".logs";
    EXPECT_EQ(system(("rm -rf '" + logs + "'").c_str()), 0);
    std::remove(record.c_str());
}

// A firmware that would lock the boot loader out (CRP3 at 0x2FC) fails on
// each device as a run whose reason is the engine's line, before anything is
// erased; on an LPC4357 the same image (linked for address 0) lies outside
// the flash and is refused before erasing too. -allowcrp in --engine
// programs it.
TEST_F(GangTest, LockingFirmwareIsRefusedPerDeviceUnlessTheEngineAllowsIt)
{
    std::vector<uint8_t> image = Firmware(9000, 37);
    const uint32_t crp3 = 0x43218765;
    for (int b = 0; b < 4; ++b)
        image[0x2FC + b] = static_cast<uint8_t>(crp3 >> (8 * b));
    std::string hex = Hex("gangcrp.hex", image, 0, 0x101);
    std::string record = TempPath("gangcrp-record.jsonl");
    auto changing = [](const lpcsim::Simulator& sim) {
        int n = 0;
        for (const std::string& command : sim.Transcript())
            n += command[0] == 'P' || command[0] == 'E' || command[0] == 'W' || command[0] == 'C' ||
                 command[0] == 'G';
        return n;
    };
    {
        SCOPED_TRACE("refused");
        lpcsim::Simulator lpc1768(SimOptions("LPC1768"));
        lpcsim::Simulator lpc4357(SimOptions("LPC4357"));
        lpc1768.Start();
        lpc4357.Start();
        std::remove(record.c_str());
        GangProcess gang({"--engine=-wipe", "--record=" + record, hex, lpc1768.DevicePath(), lpc4357.DevicePath()});
        GangRun run = gang.Finish();
        lpc1768.Stop();
        lpc4357.Stop();
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_NE(run.output.find("Totals: 0 passed, 2 failed"), std::string::npos) << run.output;
        EXPECT_EQ(changing(lpc1768), 0) << "a command that changes the device was sent";
        EXPECT_EQ(changing(lpc4357), 0) << "a command that changes the device was sent";
        std::vector<std::string> lines = Lines(record);
        ASSERT_EQ(lines.size(), 2u) << run.output;
        for (const std::string& line : lines) {
            SCOPED_TRACE(line);
            EXPECT_EQ(Field(line, "exit"), "100");
            if (Field(line, "port") == "\"" + lpc1768.DevicePath() + "\"") {
                EXPECT_EQ(Field(line, "code"), "4113");
                EXPECT_EQ(Field(line, "reason"),
                          "\"the firmware sets code read protection CRP3 (0x43218765 at 0x000002FC): at its next "
                          "start the device would shut its serial boot loader out for good, and this tool could "
                          "never reach it again. Nothing on the device was changed; to program it anyway, give "
                          "-allowcrp\"");
            } else {
                EXPECT_EQ(Field(line, "code"), "4105");
            }
        }
        EXPECT_EQ(system(("rm -rf '" + record + ".logs'").c_str()), 0);
    }
    {
        SCOPED_TRACE("-allowcrp in --engine");
        lpcsim::Simulator sim(SimOptions("LPC1768"));
        sim.Start();
        std::remove(record.c_str());
        GangProcess gang({"--engine=-wipe -allowcrp", "--record=" + record, hex, sim.DevicePath()});
        GangRun run = gang.Finish();
        sim.Stop();
        EXPECT_EQ(run.status, 0) << run.output;
        std::vector<uint8_t> before(sim.Flash().size(), 0xFF);
        EXPECT_TRUE(sim.Flash() == ExpectedFlash(before, Patched(image, 4), sim.Part(), true));
        std::vector<std::string> lines = Lines(record);
        ASSERT_EQ(lines.size(), 1u) << run.output;
        EXPECT_EQ(Field(lines[0], "code"), "0");
        EXPECT_EQ(system(("rm -rf '" + record + ".logs'").c_str()), 0);
    }
    std::remove(record.c_str());
}

// A binary firmware whose name is not UTF-8 (an ISO-8859-1 "é"): the gang
// gives the engine -bin by the name, the device gets the image, and the
// record stays one UTF-8 JSON line.
TEST_F(GangTest, BinaryFirmwareWithALatin1NameAndItsRecord)
{
    lpcsim::Simulator sim(SimOptions("LPC1768"));
    sim.Start();
    std::vector<uint8_t> image = Firmware(12000, 31);
    std::string bin = TempPath("fw-\xE9.bin");
    {
        std::ofstream file(bin, std::ios::binary);
        file.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    std::string record = TempPath("gang-bin.jsonl");
    std::remove(record.c_str());
    GangProcess gang({"--record=" + record, bin, sim.DevicePath()});
    GangRun run = gang.Finish();
    sim.Stop();
    EXPECT_EQ(run.status, 0) << run.output;
    std::vector<uint8_t> before(sim.Flash().size(), 0xFF);
    EXPECT_TRUE(sim.Flash() == ExpectedFlash(before, Patched(image, 4), sim.Part(), true)) << run.output;
    std::vector<std::string> lines = Lines(record);
    ASSERT_EQ(lines.size(), 1u) << run.output;
    std::string shown = bin.substr(0, bin.size() - 5) + "\xEF\xBF\xBD.bin";
    EXPECT_EQ(Field(lines[0], "firmware"), "\"" + shown + "\"");
    EXPECT_EQ(lines[0].find("\xE9."), std::string::npos) << "no raw Latin-1 byte in the line";
    EXPECT_EQ(system(("rm -rf '" + record + ".logs'").c_str()), 0);
    std::remove(record.c_str());
    std::remove(bin.c_str());
}

// A device identified by the console program first and then updated by the
// gang, without a reset in between: its boot loader is still synchronised.
TEST_F(GangTest, UpdatesABootLoaderThatAnEarlierRunSynchronised)
{
    lpcsim::Simulator sim(SimOptions("LPC1768"));
    sim.Start();
    ASSERT_EQ(RunEngineWith({"zozededa", "-detectonly", sim.DevicePath(), "115200", "14746"}).code, 0);
    std::vector<uint8_t> image = Firmware(5000, 33);
    std::string hex = Hex("gang-again.hex", image, 0, 0x101);
    GangProcess gang({hex, sim.DevicePath()});
    GangRun run = gang.Finish();
    sim.Stop();
    EXPECT_EQ(run.status, 0) << run.output;
    std::vector<uint8_t> before(sim.Flash().size(), 0xFF);
    EXPECT_TRUE(sim.Flash() == ExpectedFlash(before, Patched(image, 4), sim.Part(), true)) << run.output;
}

// A worn flash cell: a bit that never takes a 1, while every copy answers
// success. Verifying (the default) finds it: that device fails with the
// first differing address in its reason and "verified": false, the sound
// one beside it passes verified. With --no-verify the same device passes,
// as nothing on the device can tell, and the record says false.
TEST_F(GangTest, VerifyingFindsAWornCellThatEveryCopyHid)
{
    std::vector<uint8_t> image = Firmware(9000, 37);
    std::string hex = Hex("worn.hex", image, 0, 0x101);
    // A bit the image sets, in sector 1 (outside the boot ROM window).
    uint32_t address = 0x1000;
    while (image[address] == 0)
        ++address;
    int bit = 0;
    while (!(image[address] >> bit & 1))
        ++bit;
    lpcsim::Faults worn;
    worn.wornCellAddress = address;
    worn.wornCellBit = bit;
    char first[16];
    std::snprintf(first, sizeof first, "0x%08X", address & ~3u);

    lpcsim::Simulator sound(SimOptions("LPC1768"));
    lpcsim::Simulator wornDevice(SimOptions("LPC1768", worn));
    sound.Start();
    wornDevice.Start();
    std::string record = TempPath("gang-worn.jsonl");
    std::remove(record.c_str());
    GangProcess gang({"--record=" + record, hex, sound.DevicePath(), wornDevice.DevicePath()});
    GangRun run = gang.Finish();
    sound.Stop();
    wornDevice.Stop();
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("Totals: 1 passed, 1 failed"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("updated and verified (LPC1768)"), std::string::npos) << run.output;
    std::vector<std::string> lines = Lines(record);
    ASSERT_EQ(lines.size(), 2u) << run.output;
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        std::string log = Field(line, "log");
        std::ifstream logFile(log.substr(1, log.size() - 2));
        std::string logText((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
        EXPECT_NE(logText.find("Compare leaves out 0x00000000 to 0x000001FF"), std::string::npos)
            << "the bytes the boot ROM hides are named in the log";
        if (Field(line, "port") == "\"" + sound.DevicePath() + "\"") {
            EXPECT_EQ(Field(line, "exit"), "0");
            EXPECT_EQ(Field(line, "verified"), "true");
        } else {
            EXPECT_EQ(Field(line, "code"), std::to_string(0x160A));
            EXPECT_EQ(Field(line, "verified"), "false");
            EXPECT_NE(Field(line, "reason").find(std::string("differs from the image first at ") + first),
                      std::string::npos);
        }
    }

    // --no-verify: every copy answered success, so the device passes with
    // the bit wrong; the CSV record says it was not verified.
    lpcsim::Simulator again(SimOptions("LPC1768", worn));
    again.Start();
    std::string csv = TempPath("gang-worn.csv");
    std::remove(csv.c_str());
    GangProcess unverified({"--no-verify", "--record=" + csv, hex, again.DevicePath()});
    GangRun second = unverified.Finish();
    again.Stop();
    EXPECT_EQ(second.status, 0) << second.output;
    EXPECT_EQ(second.output.find("verified"), std::string::npos) << second.output;
    std::vector<std::string> rows = Lines(csv);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].substr(rows[0].size() - 25), ",verified,serial,station\r");
    EXPECT_NE(rows[1].find(",false,,"), std::string::npos) << rows[1];
    std::vector<uint8_t> expected =
        ExpectedFlash(std::vector<uint8_t>(again.Flash().size(), 0xFF), Patched(image, 4), again.Part(), true);
    expected[address] &= static_cast<uint8_t>(~(1u << bit));
    EXPECT_TRUE(again.Flash() == expected) << "only the worn bit differs";
    for (const std::string& path : {record, csv}) {
        EXPECT_EQ(system(("rm -rf '" + path + ".logs'").c_str()), 0);
        std::remove(path.c_str());
    }
}

TEST_F(GangTest, UsageErrorsEndWithTwo)
{
    std::string hex = Hex("usage.hex", Firmware(1000, 2), 0, 0x101);
    const std::vector<std::vector<std::string>> cases = {
        {},
        {hex},
        {"--baud=x", hex, "/dev/null"},
        {"--nothing", hex, "/dev/null"},
        {TempPath("no-such-firmware.hex"), "/dev/null"},
    };
    for (const auto& args : cases) {
        GangProcess gang(args);
        GangRun run = gang.Finish();
        EXPECT_EQ(run.status, 2) << run.output;
        EXPECT_NE(run.output.find("roz4400-gang: "), std::string::npos) << run.output;
    }

    // The window asked for where there is no display: no run was made.
    const char* display = std::getenv("DISPLAY");
    std::string saved = display ? display : "";
    for (const char* none : {"", ":7799"}) {
        SCOPED_TRACE(none);
        if (*none)
            setenv("DISPLAY", none, 1);
        else
            unsetenv("DISPLAY");
        GangProcess gang({"--window", hex, "/dev/null"});
        GangRun run = gang.Finish();
        EXPECT_EQ(run.status, 2) << run.output;
        EXPECT_NE(run.output.find("roz4400-gang: there is no display to open the window on"), std::string::npos)
            << run.output;
    }
    if (display)
        setenv("DISPLAY", saved.c_str(), 1);
    else
        unsetenv("DISPLAY");
}

// The window and each kind of line database are modules that only the runs
// using them load: the program alone loads neither the toolkit nor a
// database library, and a program whose modules are missing refuses such
// a run with status 2 and a line that names the file, leaving no copy of the
// firmware behind.
TEST_F(GangTest, ModulesLoadOnlyForTheRunsThatUseThem)
{
    FILE* trace = popen("LD_TRACE_LOADED_OBJECTS=1 '" ROZ_GANG_PROGRAM "' 2>&1", "r");
    ASSERT_NE(trace, nullptr);
    std::string loaded;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, trace))
        loaded += buffer;
    EXPECT_EQ(pclose(trace), 0) << loaded;
    for (const char* library : {"libfltk", "libX11", "libpq", "libsqlite3", "libgnutls"})
        EXPECT_EQ(loaded.find(library), std::string::npos) << library << " loaded at start:\n" << loaded;

    // The program alone, with no modules in the folder above its own.
    std::string folder = TempPath("gang-without-modules");
    std::string program = folder + "/bin/roz4400-gang";
    ASSERT_EQ(system(("rm -rf '" + folder + "' && mkdir -p '" + folder + "/bin' '" + folder + "/tmp' && cp '" +
                      ROZ_GANG_PROGRAM + "' '" + program + "'")
                         .c_str()),
              0);
    std::string hex = Hex("modules.hex", Firmware(1000, 4), 0, 0x101);
    std::string modules = folder + "/" ROZ_GANG_MODULE_FOLDER "/";
    const struct {
        std::string option;
        std::string words;
    } cases[] = {
        {"--line-db=sqlite:" + folder + "/line.db",
         "roz4400-gang: the line database sqlite:" + folder + "/line.db cannot be used: its module cannot be loaded: " +
             modules + "roz4400-gang-sqlite.so: cannot open shared object file"},
        {"--line-db=postgresql://roz@127.0.0.1:1/line",
         "cannot be used: its module cannot be loaded: " + modules + "roz4400-gang-postgresql.so"},
        {"--window", "roz4400-gang: the window cannot be opened: its module cannot be loaded: " + modules +
                         "roz4400-gang-window.so: cannot open shared object file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        std::string command = "TMPDIR='" + folder + "/tmp' XDG_STATE_HOME='" + folder + "/state' '" + program + "' " +
                              c.option + " '" + hex + "' /dev/null 2>&1";
        FILE* run = popen(command.c_str(), "r");
        ASSERT_NE(run, nullptr);
        std::string output;
        while (std::fgets(buffer, sizeof buffer, run))
            output += buffer;
        int status = pclose(run);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status << "\n" << output;
        EXPECT_NE(output.find(c.words), std::string::npos) << output;
        EXPECT_EQ(system(("test -z \"$(ls -A '" + folder + "/tmp')\"").c_str()), 0) << "the firmware's copy is left";
    }
    EXPECT_EQ(system(("rm -rf '" + folder + "'").c_str()), 0);
}

// The line database and serial numbers refused at start, with status 2,
// the reason (the database's own words) and no port opened.
TEST_F(GangTest, LineDatabaseAndSerialNumbersRefusedAtStart)
{
    std::string hex = Hex("refused.hex", Firmware(1000, 3), 0, 0x101);
    lpcsim::Simulator sim(SimOptionsWithUid("LPC1768", 1));
    sim.Start();
    std::string database = "--line-db=sqlite:" + TempPath("refused.sqlite");
    const struct {
        std::vector<std::string> args;
        const char* words;
    } cases[] = {
        {{"--line-db=sqlite:" + TempPath("no-such-folder") + "/line.db"}, "unable to open database file"},
        {{"--line-db=postgresql://roz@127.0.0.1:" + std::to_string(FreeTcpPort()) + "/line"}, "Connection refused"},
        {{database, "--serial=0x10"}, "would overlap the vector table's checksummed words"},
        {{database, "--serial=0x2FC"}, "would overlap the code read protection word"},
        {{database, "--serial=0x2000,u16le"}, "unknown format \"u16le\""},
        {{database, "--serial=0x2000,dec:2", "--serial-first=100"}, "the serial number 100 does not fit the format dec:2"},
        {{database, "--serial=0x2000,hex:2", "--serial-last=256"}, "the serial number 256 does not fit the format hex:2"},
        {{database, "--serial=0x2000", "--serial-first=5", "--serial-last=4"}, "the first serial number 5 is past the last, 4"},
        {{"--serial=0x2000"}, "--serial needs --line-db"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {hex, sim.DevicePath()});
        GangProcess gang(args, {"XDG_STATE_HOME=" + TempPath("refused-state")});
        GangRun run = gang.Finish();
        EXPECT_EQ(run.status, 2) << run.output;
        EXPECT_NE(run.output.find(c.words), std::string::npos) << run.output;
    }
    EXPECT_EQ(sim.GetStats().bytesFromHost, 0u) << "no port opened";
    sim.Stop();
    EXPECT_EQ(system(("rm -rf '" + TempPath("refused-state") + "'").c_str()), 0);
}

// Line mode: a device is updated, the same device back in its boot loader
// is not updated again (it tells the same unique ID), and Ctrl-C ends the
// listening and prints the totals.
TEST_F(GangTest, ContinuousModeSkipsTheSameDeviceAndStopsOnCtrlC)
{
    lpcsim::Simulator sim(SimOptions("LPC1768"));
    sim.Start();
    std::string hex = Hex("line.hex", Firmware(9000, 23), 0, 0x101);
    std::string record = TempPath("gang-line.jsonl");
    std::remove(record.c_str());
    GangProcess gang({"--continuous", "--engine=-wipe -try5", "--record=" + record, hex, sim.DevicePath()});
    for (int i = 0; i < 1500 && Lines(record).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(Lines(record).size(), 1u) << gang.Output();
    std::string uid = Field(Lines(record)[0], "uid");
    EXPECT_EQ(Field(Lines(record)[0], "exit"), "0");
    int commandsBefore = sim.GetStats().commands;

    sim.Reset();  // the same device in its boot loader again
    for (int i = 0; i < 800 && gang.Output().find("the same device as the last one") == std::string::npos &&
                    Lines(record).size() < 2;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    gang.Interrupt();
    GangRun run = gang.Finish();
    sim.Stop();
    ASSERT_NE(uid, "null") << "the simulated part tells its unique ID";
    EXPECT_NE(run.output.find("the same device as the last one (uid " + uid.substr(1, uid.size() - 2) +
                              "), not programmed again"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(Lines(record).size(), 1u) << run.output;
    EXPECT_GT(sim.GetStats().commands, commandsBefore) << "the device was identified";
    EXPECT_NE(run.output.find("Totals: 1 passed, 0 failed"), std::string::npos) << run.output;
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_LT(run.seconds, 60.0);
    EXPECT_EQ(system(("rm -rf '" + record + ".logs'").c_str()), 0);
    std::remove(record.c_str());
}

// Runs that never show a pass: an engine that ends with status 0 without
// saying that it finished the download and started the new code, one that
// cannot be started, one that looks at what it inherited. Each is recorded
// as failed with its reason and a log that says something, and no engine
// holds another station's log (or its own) open.
TEST_F(GangTest, EveryRunIsRecordedAndPassesOnlyWhenTheEngineSaysSo)
{
    std::string hex = Hex("pass-rule.hex", Firmware(3000, 5), 0, 0x101);
    const struct {
        const char* name;
        std::string engine;  // ROZ_ZOZEDEDA
        const char* reason;  // part of each record's reason
        const char* code;
        bool says;  // the log says something (the engine was silent else)
    } cases[] = {
        {"status 0 and nothing said", EngineScript("gang-silent-engine", "exit 0"),
         "without saying that it finished the download and started the new code", "null", false},
        {"finished but not started",
         EngineScript("gang-unstarted-engine", "echo 'Read part ID: LPC1768, 512 kiB FLASH / 64 kiB SRAM "
                                               "(0x26013F37)'; echo 'Download Finished... taking 1 seconds'"),
         "without saying that it finished the download and started the new code", "null", true},
        {"no engine program", TempPath("no-such-engine"), "the engine program could not be started", "null",
         true},
        {"what an engine inherits", EngineScript("gang-fd-engine", "ls -l /proc/$$/fd; exit 3"),
         "the engine ended with status 3", "3", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string record = TempPath("gang-pass-rule.jsonl");
        RemoveRecord(record);
        GangProcess gang({"--record=" + record, hex, "/dev/null", "/dev/zero"}, {"ROZ_ZOZEDEDA=" + c.engine});
        GangRun run = gang.Finish();
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_NE(run.output.find("Totals: 0 passed, 2 failed"), std::string::npos) << run.output;
        std::vector<std::string> lines = Lines(record);
        ASSERT_EQ(lines.size(), 2u) << run.output;
        for (const std::string& line : lines) {
            SCOPED_TRACE(line);
            EXPECT_NE(Field(line, "reason").find(c.reason), std::string::npos);
            EXPECT_EQ(Field(line, "code"), c.code);
            std::string log = FileText(Unquoted(Field(line, "log")));
            EXPECT_EQ(log.empty(), !c.says) << "a log holds what the run said";
            EXPECT_EQ(log.find(".logs/"), std::string::npos) << "no log file is inherited: " << log;
            EXPECT_EQ(log.find(".jsonl"), std::string::npos) << log;
        }
        RemoveRecord(record);
    }
}

// The checks made before any port is opened: the firmware's sha256 against
// --expect-sha256 (either case), and a record that can be appended. A record
// that fails later (here a full disk) fails the run that could not be
// recorded.
TEST_F(GangTest, StartChecksAndARecordThatFailsLater)
{
    std::vector<uint8_t> image = Firmware(6000, 8);
    std::string hex = Hex("start-checks.hex", image, 0, 0x101);
    std::string digest = Sha256Hex(reinterpret_cast<const uint8_t*>(FileText(hex).data()), FileText(hex).size());
    std::string upper = digest;
    for (char& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::string other(64, '0');
    std::string record = TempPath("gang-start.jsonl");
    std::string full = TempPath("gang-full.jsonl");
    const struct {
        const char* name;
        std::vector<std::string> options;
        void (*prepare)(const std::string& record, const std::string& full);
        int status;
        std::string says;
        bool programmed;
    } cases[] = {
        {"the expected firmware, in capitals", {"--expect-sha256=" + upper}, nullptr, 0, "Totals: 1 passed", true},
        {"another firmware than expected", {"--expect-sha256=" + other}, nullptr, 2,
         "is not the one expected: its sha256 is " + digest + ", expected " + other, false},
        {"a record that is a folder", {"--record=" + record},
         [](const std::string& r, const std::string&) { mkdir(r.c_str(), 0755); }, 2,
         "the record " + record + " cannot be appended: ", false},
        {"a record on a full disk", {"--record=" + full},
         [](const std::string&, const std::string& f) { ASSERT_EQ(symlink("/dev/full", f.c_str()), 0); }, 1,
         "The record " + full + " cannot be appended (No space left on device)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemoveRecord(record);
        RemoveRecord(full);
        if (c.prepare)
            c.prepare(record, full);
        lpcsim::Simulator sim(SimOptions("LPC1768"));
        sim.Start();
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {hex, sim.DevicePath()});
        GangProcess gang(args);
        GangRun run = gang.Finish();
        sim.Stop();
        EXPECT_EQ(run.status, c.status) << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
        if (c.programmed) {
            std::vector<uint8_t> before(sim.Flash().size(), 0xFF);
            EXPECT_TRUE(sim.Flash() == ExpectedFlash(before, Patched(image, 4), sim.Part(), true));
        } else {
            EXPECT_EQ(sim.GetStats().bytesFromHost, 0u) << "no port was opened";
        }
        if (c.status == 1) {
            EXPECT_NE(run.output.find("Totals: 0 passed, 1 failed"), std::string::npos) << run.output;
        }
    }
    RemoveRecord(record);
    RemoveRecord(full);
}

// Line mode, one port, two devices one after the other (the port is a link
// that moves to the second device). Between them the firmware file changes
// or goes, or the record stops being appendable. The second device gets the
// image taken at start, recorded as such; or, when its run could not be
// recorded, nothing, and the line stops.
TEST_F(GangTest, LineModeKeepsTheImageTakenAtStartAndStopsWithoutARecord)
{
    std::vector<uint8_t> image = Firmware(8000, 12);
    std::vector<uint8_t> newer = Firmware(8000, 13);
    std::string port = TempPath("gang-line-port");
    const struct {
        const char* name;
        int change;  // 0 firmware replaced, 1 firmware removed, 2 record replaced by a folder
        const char* says;
    } cases[] = {
        {"firmware replaced", 0, "changed on disk (now sha256 "},
        {"firmware removed", 1, "no longer reads"},
        {"record no longer appendable", 2, "cannot be appended (Is a directory): no new device is started"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string hex = Hex("line-image.hex", image, 0, 0x101);
        std::string record = TempPath("gang-line-image.jsonl");
        RemoveRecord(record);
        lpcsim::Options firstOptions = SimOptions("LPC1768");
        firstOptions.linkPath = port;
        auto first = std::make_unique<lpcsim::Simulator>(firstOptions);
        first->Start();
        GangProcess gang({"--continuous", "--engine=-wipe -try5", "--record=" + record, hex, port});
        ASSERT_TRUE(WaitFor([&] { return Lines(record).size() == 1; })) << gang.Output();
        EXPECT_EQ(Field(Lines(record)[0], "exit"), "0");
        std::string digest = Field(Lines(record)[0], "sha256");

        if (c.change == 0)
            WriteHex(hex, newer, 0, 0x101);
        else if (c.change == 1)
            std::remove(hex.c_str());
        else {
            std::remove(record.c_str());
            mkdir(record.c_str(), 0755);
        }
        if (c.change != 2) {
            EXPECT_TRUE(WaitFor([&] { return gang.Output().find(c.says) != std::string::npos; }, 10))
                << gang.Output();
        }
        first.reset();
        lpcsim::Options secondOptions = SimOptions("LPC1768");
        secondOptions.linkPath = port;
        secondOptions.uid = {1, 2, 3, 4};
        lpcsim::Simulator second(secondOptions);
        second.Start();
        if (c.change != 2) {
            ASSERT_TRUE(WaitFor([&] { return Lines(record).size() == 2; })) << gang.Output();
            gang.Interrupt();
        }
        GangRun run = gang.Finish();
        second.Stop();
        EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
        std::vector<uint8_t> blank(second.Flash().size(), 0xFF);
        if (c.change != 2) {
            EXPECT_EQ(run.status, 0) << run.output;
            EXPECT_TRUE(second.Flash() == ExpectedFlash(blank, Patched(image, 4), second.Part(), true));
            EXPECT_EQ(Field(Lines(record)[1], "sha256"), digest) << "the record names what the device holds";
            EXPECT_EQ(Field(Lines(record)[1], "uid"), "\"0x00000001 0x00000002 0x00000003 0x00000004\"");
        } else {
            EXPECT_EQ(run.status, 1) << run.output;
            EXPECT_TRUE(second.Flash() == blank) << "nothing is programmed that cannot be recorded";
            EXPECT_NE(run.output.find("Totals: 1 passed, 1 failed"), std::string::npos) << run.output;
        }
        RemoveRecord(record);
        std::remove(hex.c_str());
    }
}

// Log names: a port name too long for a file name, and two gangs on one
// port in the same second, each get a log of their own, always recorded.
TEST_F(GangTest, EveryRunGetsALogOfItsOwn)
{
    std::string hex = Hex("log-names.hex", Firmware(2000, 3), 0, 0x101);
    std::string record = TempPath("gang-log-names.jsonl");
    RemoveRecord(record);
    std::string longPort = TempPath(std::string(240, 'p'));  // a missing port, its name one long component
    std::string missing = TempPath("gang-no-such-port");
    {
        GangProcess one({"--record=" + record, hex, longPort});
        GangProcess two({"--record=" + record, hex, missing});
        GangProcess three({"--record=" + record, hex, missing});
        EXPECT_EQ(one.Finish().status, 1);
        EXPECT_EQ(two.Finish().status, 1);
        EXPECT_EQ(three.Finish().status, 1);
    }
    std::vector<std::string> lines = Lines(record);
    ASSERT_EQ(lines.size(), 3u);
    std::vector<std::string> logs;
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        std::string log = Unquoted(Field(line, "log"));
        ASSERT_NE(log, "ul") << "a log is always recorded";
        EXPECT_NE(FileText(log).find("Error number"), std::string::npos) << "the log holds its own run";
        EXPECT_LT(log.substr(log.rfind('/') + 1).size(), 100u);
        for (const std::string& other : logs)
            EXPECT_NE(log, other);
        logs.push_back(log);
    }
    RemoveRecord(record);
}

// Processes and signals: a closed terminal (SIGHUP) ends every run at once,
// as a second Ctrl-C does, and records it; a gang that dies without a word
// (SIGKILL) takes its engines with it.
TEST_F(GangTest, AClosedTerminalOrADeadGangLeavesNoEngineRunning)
{
    std::vector<uint8_t> image = Firmware(60000, 17);
    std::string hex = Hex("signals.hex", image, 0, 0x101);
    for (int signal : {SIGHUP, SIGKILL}) {
        SCOPED_TRACE(signal == SIGHUP ? "SIGHUP" : "SIGKILL");
        std::string record = TempPath("gang-signals.jsonl");
        RemoveRecord(record);
        lpcsim::Options options = SimOptions("LPC1768");
        options.baud = 115200;  // programming takes seconds
        lpcsim::Simulator sim(options);
        sim.Start();
        GangProcess gang({"--record=" + record, hex, sim.DevicePath()});
        ASSERT_TRUE(WaitFor([&] { return sim.GetStats().bytesFromHost > 8000; })) << gang.Output();
        ASSERT_EQ(EnginesWith(sim.DevicePath()).size(), 1u) << "the engine runs";
        gang.Signal(signal);
        GangRun run = gang.Finish();
        EXPECT_TRUE(WaitFor([&] { return EnginesWith(sim.DevicePath()).empty(); }, 5))
            << "no engine goes on programming unattended";
        uint64_t sent = sim.GetStats().bytesFromHost;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(sim.GetStats().bytesFromHost, sent);
        sim.Stop();
        EXPECT_FALSE(sim.GetStats().started);
        if (signal == SIGHUP) {
            EXPECT_EQ(run.status, 1) << run.output;
            std::vector<std::string> lines = Lines(record);
            ASSERT_EQ(lines.size(), 1u) << run.output;
            EXPECT_EQ(Field(lines[0], "reason"), "\"ended at once: the gang's terminal was closed\"");
        }
        RemoveRecord(record);
    }
}

// Status lines redrawn in place are cut to the terminal's width, and follow
// it when the terminal changes size: no redraw scrolls.
TEST_F(GangTest, StatusLinesFitTheTerminal)
{
    std::string hex = Hex("width.hex", Firmware(2000, 4), 0, 0x101);
    std::string port = TempPath("gang-a-port-with-a-rather-long-name-that-is-missing");
    std::string slave;
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    slave = ptsname(master);
    winsize size = {};
    size.ws_row = 24;
    size.ws_col = 50;
    ioctl(master, TIOCSWINSZ, &size);
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        int fd = open(slave.c_str(), O_RDWR);  // the gang's terminal
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        setenv("TERM", "xterm", 1);
        execl(ROZ_GANG_PROGRAM, ROZ_GANG_PROGRAM, "--continuous", hex.c_str(), port.c_str(), (char*)nullptr);
        _exit(127);
    }
    auto linesWiderThan = [&](int columns, int seconds) {
        std::string text;
        char buffer[4096];
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            long n = PollRead(master, buffer, sizeof buffer, 100);
            if (n > 0)
                text.append(buffer, static_cast<std::size_t>(n));
        }
        // Each status line is drawn after "\r\033[2K" up to its line feed.
        int wider = 0, drawn = 0;
        for (std::size_t at = 0; (at = text.find("\r\033[2K", at)) != std::string::npos; ++at) {
            std::size_t end = text.find_first_of("\r\n", at + 5);
            std::string line = text.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5);
            ++drawn;
            wider += static_cast<int>(line.size()) >= columns;
        }
        EXPECT_GT(drawn, 3) << text;
        return wider;
    };
    EXPECT_EQ(linesWiderThan(50, 3), 0);
    size.ws_col = 30;
    ioctl(master, TIOCSWINSZ, &size);
    linesWiderThan(30, 2);  // the lines drawn before the new size was seen
    EXPECT_EQ(linesWiderThan(30, 2), 0);
    kill(pid, SIGINT);
    char buffer[4096];
    while (PollRead(master, buffer, sizeof buffer, 500) > 0) {
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    EXPECT_TRUE(WIFEXITED(status)) << status;
}

// The production-line window losing its display (the X server killed while
// a device is being programmed): the run is ended and recorded, the totals
// printed, the firmware's copy removed, no engine left running.
TEST_F(GangTest, TheWindowLosingItsDisplayEndsAndRecordsTheRuns)
{
    if (system("command -v Xvfb >/dev/null && command -v xdotool >/dev/null") != 0)
        GTEST_SKIP() << "Xvfb and xdotool are needed (scripts/setup.sh installs them)";
    int display[2];
    ASSERT_EQ(pipe(display), 0);
    pid_t server = fork();
    if (server == 0) {
        dup2(display[1], 3);
        int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, 1);
        dup2(quiet, 2);
        execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "800x600x24", "-nolisten", "tcp",
               (char*)nullptr);
        _exit(127);
    }
    close(display[1]);
    char number[16] = {};
    long got = PollRead(display[0], number, sizeof number - 1, 30000);
    close(display[0]);
    ASSERT_GT(got, 0) << "Xvfb did not start";
    std::string name = ":" + std::string(number, std::strcspn(number, "\n"));

    std::vector<uint8_t> image = Firmware(60000, 19);
    std::string hex = Hex("lost-display.hex", image, 0, 0x101);
    std::string record = TempPath("gang-lost-display.jsonl");
    std::string temporary = TempPath("gang-lost-display-tmp");
    RemoveRecord(record);
    EXPECT_EQ(system(("rm -rf '" + temporary + "' && mkdir '" + temporary + "'").c_str()), 0);
    lpcsim::Options options = SimOptions("LPC1768");
    options.baud = 115200;  // programming takes seconds
    lpcsim::Simulator sim(options);
    sim.Start();
    std::string home = TempPath("gang-lost-display-home");
    GangProcess gang({"--window", "--record=" + record, hex, sim.DevicePath()},
                     {"DISPLAY=" + name, "TMPDIR=" + temporary, "HOME=" + home, "XAUTHORITY="});
    std::string press = "DISPLAY=" + name +
                        " xdotool search --sync --onlyvisible --name 'ROZ-4400 Production Line' key Return";
    bool started = false;
    for (int i = 0; i < 20 && !started; ++i) {
        EXPECT_EQ(system((press + " >/dev/null 2>&1").c_str()), 0);
        started = WaitFor([&] { return sim.GetStats().bytesFromHost > 8000; }, 3);
    }
    ASSERT_TRUE(started) << gang.Output();
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    GangRun run = gang.Finish();
    EXPECT_TRUE(WaitFor([&] { return EnginesWith(sim.DevicePath()).empty(); }, 5));
    sim.Stop();
    EXPECT_FALSE(sim.GetStats().started);
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("Totals: 0 passed, 1 failed"), std::string::npos) << run.output;
    std::vector<std::string> lines = Lines(record);
    ASSERT_EQ(lines.size(), 1u) << run.output;
    EXPECT_EQ(Field(lines[0], "reason"), "\"ended at once: the window's display was lost\"");
    EXPECT_EQ(system(("rmdir '" + temporary + "'").c_str()), 0) << "the firmware's copy is removed";
    EXPECT_EQ(system(("rm -rf '" + home + "'").c_str()), 0);
    RemoveRecord(record);
}

// Line mode with a device whose application runs: its status line says at
// once that a device is there but not in its boot loader, with the engine's
// words; nothing is recorded, and Ctrl-C ends it with status 0.
TEST_F(GangTest, ContinuousModeSaysADeviceIsNotInItsBootLoader)
{
    lpcsim::Faults application;
    application.application = true;
    lpcsim::Simulator sim(SimOptions("LPC1768", application));
    sim.Start();
    std::string hex = Hex("line-app.hex", Firmware(4000, 42), 0, 0x101);
    std::string record = TempPath("gang-line-app.jsonl");
    std::remove(record.c_str());
    GangProcess gang({"--continuous", "--record=" + record, hex, sim.DevicePath()});
    const std::string words = "waiting: a device is there, but not in its boot loader: Heard readable text";
    for (int i = 0; i < 1500 && gang.Output().find(words) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    gang.Interrupt();
    GangRun run = gang.Finish();
    sim.Stop();
    EXPECT_NE(run.output.find(words), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("power it on again while holding its knob (boot pin)"), std::string::npos);
    EXPECT_TRUE(Lines(record).empty()) << "such attempts are not recorded";
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(system(("rm -rf '" + record + ".logs'").c_str()), 0);
    std::remove(record.c_str());
}


// ------------------------------------------- serial numbers, line database

// One PostgreSQL server of the program's own for the line database's runs.
PostgresServer* LineServer()
{
    static std::unique_ptr<PostgresServer> server(new PostgresServer());  // stopped at exit
    return server.get();
}

// A new database on that server: its URL, or empty where PostgreSQL is not
// installed (the test is then skipped); a server that does not start fails.
std::string LinePostgres(const std::string& name)
{
    if (!LineServer()->Installed())
        return "";
    EXPECT_TRUE(LineServer()->Started() && LineServer()->CreateDatabase(name)) << LineServer()->Error();
    return LineServer()->Url(name);
}

// `count` LPC1768 from device number `first` on, each with its own unique ID
// (SimOptionsWithUid), paced at `baud` (0: not), not started yet; each in
// *devices by its unique ID.
std::vector<std::unique_ptr<lpcsim::Simulator>> NumberedDevices(uint32_t first, uint32_t count, uint32_t baud,
                                                                std::map<std::string, lpcsim::Simulator*>* devices)
{
    std::vector<std::unique_ptr<lpcsim::Simulator>> sims;
    for (uint32_t n = first; n < first + count; ++n) {
        lpcsim::Options options = SimOptionsWithUid("LPC1768", n);
        options.baud = baud;
        sims.emplace_back(new lpcsim::Simulator(options));
        (*devices)[UniqueIdText(n)] = sims.back().get();
    }
    return sims;
}

// The image as a device holds it with its serial number's bytes at
// `address` (the image grown with erased bytes to reach them).
std::vector<uint8_t> WithSerial(std::vector<uint8_t> image, uint32_t address, const std::vector<uint8_t>& bytes)
{
    if (image.size() < address + bytes.size())
        image.resize(address + bytes.size(), 0xFF);
    std::copy(bytes.begin(), bytes.end(), image.begin() + address);
    return image;
}

std::vector<uint8_t> DecimalDigits(uint64_t number, int width)
{
    char text[32];
    std::snprintf(text, sizeof text, "%0*llu", width, static_cast<unsigned long long>(number));
    return std::vector<uint8_t>(text, text + width);
}

std::vector<uint8_t> LittleEndian32(uint64_t number)
{
    return {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number >> 16),
            static_cast<uint8_t>(number >> 24)};
}

// Each recorded run of a line with serial numbers: passed, its device's
// number in the record, the database's devices and runs tables, and the
// device's flash (the number in it, at the address, in the format), with
// the record's sha256 and bytes those of that image. *numbers gets
// uid -> number.
void CheckNumberedRuns(const std::vector<std::string>& lines, const std::string& url,
                       const std::map<std::string, lpcsim::Simulator*>& devices, const std::vector<uint8_t>& image,
                       uint32_t address, std::vector<uint8_t> (*encode)(uint64_t),
                       std::map<std::string, uint64_t>* numbers)
{
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        std::string uid = Unquoted(Field(line, "uid"));
        std::string serial = Field(line, "serial");
        EXPECT_EQ(Field(line, "code"), "0");
        ASSERT_NE(serial, "null");
        uint64_t number = std::stoull(serial);
        (*numbers)[uid] = number;
        DbRows known = LineDbQuery(url, "SELECT serial FROM roz4400_devices WHERE uid = '" + uid + "'");
        ASSERT_EQ(known.size(), 1u);
        EXPECT_EQ(*known[0][0], serial);
        DbRows run = LineDbQuery(url, "SELECT serial, station, sha256, code FROM roz4400_runs WHERE port = " +
                                      std::string("'") + Unquoted(Field(line, "port")) + "' AND started = '" +
                                      Unquoted(Field(line, "started")) + "'");
        ASSERT_EQ(run.size(), 1u);
        EXPECT_EQ(*run[0][0], serial);
        EXPECT_EQ("\"" + *run[0][1] + "\"", Field(line, "station"));
        EXPECT_EQ("\"" + *run[0][2] + "\"", Field(line, "sha256"));
        auto device = devices.find(uid);
        ASSERT_NE(device, devices.end());
        std::vector<uint8_t> held = WithSerial(Patched(image, 4), address, encode(number));
        EXPECT_EQ(Field(line, "sha256"), "\"" + Sha256Hex(held.data(), held.size()) + "\"");
        EXPECT_EQ(Field(line, "bytes"), std::to_string(held.size()));
        lpcsim::Simulator* sim = device->second;
        std::vector<uint8_t> blank(sim->Flash().size(), 0xFF);
        EXPECT_TRUE(sim->Flash() == ExpectedFlash(blank, held, sim->Part(), true)) << "the number in its flash";
    }
}

std::vector<uint8_t> Decimal8(uint64_t number) { return DecimalDigits(number, 8); }

// Two stations at once on one PostgreSQL server, four LPC1768 each with
// their own unique IDs: eight numbers from the first on without gaps, each
// in its device's flash (a sector of its own past the image's end: erased
// and programmed too), its record line and the database. A device that
// comes back, on the other station, keeps its number.
TEST_F(GangTest, TwoStationsOnePostgresEightNumbersWithoutGaps)
{
    std::string url = LinePostgres("twostations");
    if (url.empty())
        GTEST_SKIP() << LineServer()->Error();
    if (HasFailure())
        return;
    std::vector<uint8_t> image = Firmware(3000, 41);
    std::string hex = Hex("numbered.hex", image, 0, 0x101);
    const uint32_t address = 0x2000;
    std::map<std::string, lpcsim::Simulator*> devices;
    std::vector<std::unique_ptr<lpcsim::Simulator>> sims = NumberedDevices(1, 8, 0, &devices);
    for (auto& sim : sims)
        sim->Start();
    std::string state = "XDG_STATE_HOME=" + TempPath("two-stations-state");
    std::vector<std::string> records;
    std::vector<std::unique_ptr<GangProcess>> stations;
    for (int station = 0; station < 2; ++station) {
        records.push_back(TempPath("station-" + std::to_string(station) + ".jsonl"));
        RemoveRecord(records.back());
        std::vector<std::string> args = {"--line-db=" + url, "--serial=0x2000,dec:8", "--serial-first=1000",
                                         "--station=east-" + std::to_string(station), "--record=" + records.back(),
                                         hex};
        for (int k = 0; k < 4; ++k)
            args.push_back(sims[static_cast<std::size_t>(station * 4 + k)]->DevicePath());
        stations.emplace_back(new GangProcess(args, {state}));
    }
    for (auto& station : stations) {
        GangRun run = station->Finish();
        EXPECT_EQ(run.status, 0) << run.output;
    }
    std::vector<std::string> lines = Lines(records[0]);
    for (const std::string& line : Lines(records[1]))
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 8u);
    std::map<std::string, uint64_t> numbers;
    CheckNumberedRuns(lines, url, devices, image, address, Decimal8, &numbers);
    std::set<uint64_t> given;
    for (const auto& entry : numbers)
        given.insert(entry.second);
    EXPECT_EQ(given, (std::set<uint64_t>{1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007}));
    EXPECT_EQ(*LineDbQuery(url, "SELECT COUNT(*) FROM roz4400_runs")[0][0], "8");

    // Device 2 (first station's) comes back on the second station.
    lpcsim::Simulator back(SimOptionsWithUid("LPC1768", 2));
    back.Start();
    GangProcess again({"--line-db=" + url, "--serial=0x2000,dec:8", "--serial-first=1000", "--station=east-1",
                       "--record=" + records[1], hex, back.DevicePath()},
                      {state});
    GangRun run = again.Finish();
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("serial " + std::to_string(numbers[UniqueIdText(2)])), std::string::npos) << run.output;
    std::vector<std::string> last = {Lines(records[1]).back()};
    std::map<std::string, uint64_t> kept;
    CheckNumberedRuns(last, url, {{UniqueIdText(2), &back}}, image, address, Decimal8, &kept);
    EXPECT_EQ(Field(last[0], "serial"), std::to_string(numbers[UniqueIdText(2)]));
    EXPECT_EQ(*LineDbQuery(url, "SELECT COUNT(*) FROM roz4400_devices")[0][0], "8") << "no new number";
    for (auto& sim : sims)
        sim->Stop();
    back.Stop();
    for (const std::string& record : records)
        RemoveRecord(record);
}

// One station on SQLite (u32le numbers from 1 to 3 for four devices): the
// fourth device is not erased once the numbers ran out, and a line says
// so; a device that comes back keeps its number even then. Refused per
// device: a part without the unique-ID command, and a number that lies
// outside the part's flash.
TEST_F(GangTest, OneStationOnSqliteUntilTheNumbersRunOut)
{
    std::string database = TempPath("line.sqlite");
    for (const char* tail : {"", "-wal", "-shm"})
        std::remove((database + tail).c_str());
    std::string url = "sqlite:" + database;
    std::vector<uint8_t> image = Firmware(3000, 43);
    std::string hex = Hex("numbered-sqlite.hex", image, 0, 0x101);
    std::map<std::string, lpcsim::Simulator*> devices;
    std::vector<std::unique_ptr<lpcsim::Simulator>> sims = NumberedDevices(1, 4, 0, &devices);
    for (auto& sim : sims)
        sim->Start();
    std::string record = TempPath("sqlite-line.jsonl");
    RemoveRecord(record);
    std::string state = "XDG_STATE_HOME=" + TempPath("sqlite-state");
    std::vector<std::string> args = {"--line-db=" + url, "--serial=0x3000", "--serial-last=3", "--record=" + record,
                                     hex};
    for (auto& sim : sims)
        args.push_back(sim->DevicePath());
    GangProcess gang(args, {state});
    GangRun run = gang.Finish();
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("The serial numbers have run out (the last is 3): no further new device is erased."),
              std::string::npos)
        << run.output;
    std::vector<std::string> lines = Lines(record);
    ASSERT_EQ(lines.size(), 4u) << run.output;
    std::vector<std::string> numbered;
    std::string refusedUid;
    for (const std::string& line : lines) {
        if (Field(line, "serial") != "null") {
            numbered.push_back(line);
            continue;
        }
        EXPECT_EQ(Field(line, "reason"), "\"not programmed: the serial numbers have run out (the last is 3)\"");
        refusedUid = Unquoted(Field(line, "uid"));
    }
    ASSERT_EQ(numbered.size(), 3u);
    std::map<std::string, uint64_t> numbers;
    CheckNumberedRuns(numbered, url, devices, image, 0x3000, LittleEndian32, &numbers);
    std::set<uint64_t> given;
    for (const auto& entry : numbers)
        given.insert(entry.second);
    EXPECT_EQ(given, (std::set<uint64_t>{1, 2, 3}));
    ASSERT_TRUE(devices.count(refusedUid)) << refusedUid;
    lpcsim::Simulator* refused = devices[refusedUid];
    EXPECT_EQ(FirstChangingCommand(refused->Transcript()), "") << "nothing erased";
    EXPECT_EQ(*LineDbQuery(url, "SELECT COUNT(*) FROM roz4400_runs")[0][0], "4");
    EXPECT_EQ(*LineDbQuery(url, "PRAGMA journal_mode")[0][0], "wal");

    // A numbered device back on the line keeps its number.
    std::string returning = Unquoted(Field(numbered[0], "uid"));
    uint32_t n = static_cast<uint32_t>(std::stoul(returning.substr(returning.rfind("0x")), nullptr, 16));
    lpcsim::Simulator back(SimOptionsWithUid("LPC1768", n));
    // And refused per device: a number outside this part's flash (an
    // LPC1768 with 512 KiB ends at 0x7FFFF), a part that has no unique-ID
    // command (an LPC2106, whose boot loader does not know N).
    lpcsim::Simulator small(SimOptionsWithUid("LPC1768", 9));
    lpcsim::Simulator old(SimOptions("LPC2106"));
    back.Start();
    small.Start();
    old.Start();
    GangProcess again({"--line-db=" + url, "--serial=0x3000", "--serial-last=3", "--record=" + record, hex,
                       back.DevicePath(), old.DevicePath()},
                      {state});
    GangRun second = again.Finish();
    EXPECT_EQ(second.status, 1) << second.output;
    lines = Lines(record);
    ASSERT_EQ(lines.size(), 6u) << second.output;
    for (std::size_t i = 4; i < 6; ++i) {
        SCOPED_TRACE(lines[i]);
        if (Unquoted(Field(lines[i], "port")) == back.DevicePath()) {
            EXPECT_EQ(Field(lines[i], "serial"), std::to_string(numbers[returning]));
            EXPECT_EQ(Field(lines[i], "code"), "0");
        } else {
            EXPECT_EQ(Field(lines[i], "serial"), "null");
            EXPECT_NE(Field(lines[i], "reason").find("not programmed: serial numbers need the part's unique ID"),
                      std::string::npos);
        }
    }
    EXPECT_EQ(FirstChangingCommand(old.Transcript()), "");
    GangProcess outside({"--line-db=" + url, "--serial=0x7FFFE", "--record=" + record, hex, small.DevicePath()},
                        {state});
    GangRun third = outside.Finish();
    EXPECT_EQ(third.status, 1) << third.output;
    EXPECT_NE(Lines(record).back().find("outside"), std::string::npos) << Lines(record).back();
    EXPECT_EQ(FirstChangingCommand(small.Transcript()), "");
    EXPECT_EQ(*LineDbQuery(url, "SELECT COUNT(*) FROM roz4400_devices")[0][0], "3") << "no number for a refused device";

    // Without --serial every run is still a row, its serial null.
    lpcsim::Simulator plain(SimOptionsWithUid("LPC1768", 10));
    plain.Start();
    GangProcess unnumbered({"--line-db=" + url, "--record=" + record, hex, plain.DevicePath()}, {state});
    GangRun fourth = unnumbered.Finish();
    plain.Stop();
    EXPECT_EQ(fourth.status, 0) << fourth.output;
    EXPECT_EQ(Field(Lines(record).back(), "serial"), "null");
    DbRows row = LineDbQuery(url, "SELECT serial, code FROM roz4400_runs WHERE port = '" + plain.DevicePath() + "'");
    ASSERT_EQ(row.size(), 1u);
    EXPECT_FALSE(row[0][0]) << "serial null";
    EXPECT_EQ(*row[0][1], "0");
    for (auto& sim : sims)
        sim->Stop();
    for (lpcsim::Simulator* sim : {&back, &small, &old})
        sim->Stop();
    RemoveRecord(record);
}


// The PostgreSQL server stopped in the middle of a line of four devices and
// started again: the two devices being programmed finish, and their rows
// wait in the spool; the two that arrive meanwhile are identified but not
// erased, their lines say "waiting for the line database: ..."; once the
// server is back they get their numbers and are programmed, and every run
// is in roz4400_runs exactly once.
TEST_F(GangTest, ThePostgresServerLostInTheMiddleOfALine)
{
    std::string url = LinePostgres("lost");
    if (url.empty())
        GTEST_SKIP() << LineServer()->Error();
    if (HasFailure())
        return;
    std::vector<uint8_t> image = Firmware(12000, 47);
    std::string hex = Hex("numbered-lost.hex", image, 0, 0x101);
    std::map<std::string, lpcsim::Simulator*> devices;
    // Paced: programming takes a second or so.
    std::vector<std::unique_ptr<lpcsim::Simulator>> sims = NumberedDevices(1, 4, 115200, &devices);
    sims[0]->Start();
    sims[1]->Start();
    std::string record = TempPath("lost-line.jsonl");
    RemoveRecord(record);
    std::string state = TempPath("lost-state");
    EXPECT_EQ(system(("rm -rf '" + state + "'").c_str()), 0);
    std::vector<std::string> args = {"--continuous", "--line-db=" + url, "--serial=0x2000,dec:8",
                                     "--record=" + record, hex};
    for (auto& sim : sims)
        args.push_back(sim->DevicePath());
    GangProcess gang(args, {"XDG_STATE_HOME=" + state});
    // Both numbered and being programmed: the server goes away.
    ASSERT_TRUE(WaitFor([&] { return sims[0]->GetStats().bytesFromHost > 3000 && sims[1]->GetStats().bytesFromHost > 3000; }))
        << gang.Output();
    ASSERT_TRUE(LineServer()->Stop()) << LineServer()->Error();
    ASSERT_TRUE(WaitFor([&] { return Lines(record).size() == 2; })) << gang.Output();
    std::string spooled = "test \"$(cat '" + state + "'/roz4400-gang/line-db-spool-*.txt | wc -l)\" = 2";
    EXPECT_TRUE(WaitFor([&] { return system(spooled.c_str()) == 0; }, 10)) << "both rows wait in the spool";
    sims[2]->Start();
    sims[3]->Start();
    auto waits = [&](const lpcsim::Simulator& sim) {
        for (const std::string& line : Lines(gang.OutputPath()))
            if (line.compare(0, sim.DevicePath().size() + 1, sim.DevicePath() + " ") == 0 &&
                line.find(" waiting for the line database: ") != std::string::npos)
                return true;
        return false;
    };
    ASSERT_TRUE(WaitFor([&] { return waits(*sims[2]) && waits(*sims[3]); }, 30)) << gang.Output();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (std::size_t i : {2u, 3u})
        EXPECT_EQ(FirstChangingCommand(sims[i]->Transcript()), "") << "nothing erased without a number";
    EXPECT_EQ(Lines(record).size(), 2u);

    ASSERT_TRUE(LineServer()->Start()) << LineServer()->Error();
    ASSERT_TRUE(WaitFor([&] { return Lines(record).size() == 4; })) << gang.Output();
    ASSERT_TRUE(WaitFor([&] { return *LineDbQuery(url, "SELECT COUNT(*) FROM roz4400_runs")[0][0] == "4"; }, 15))
        << gang.Output();
    gang.Interrupt();
    GangRun run = gang.Finish();
    EXPECT_EQ(run.status, 0) << run.output;
    std::map<std::string, uint64_t> numbers;
    CheckNumberedRuns(Lines(record), url, devices, image, 0x2000, Decimal8, &numbers);
    std::set<uint64_t> given;
    for (const auto& entry : numbers)
        given.insert(entry.second);
    EXPECT_EQ(given, (std::set<uint64_t>{1, 2, 3, 4}));
    DbRows runs = LineDbQuery(url, "SELECT port, COUNT(*) FROM roz4400_runs GROUP BY port");
    ASSERT_EQ(runs.size(), 4u);
    for (const auto& row : runs)
        EXPECT_EQ(*row[1], "1") << *row[0];
    // The spool is empty again.
    EXPECT_EQ(system(("cat '" + state + "'/roz4400-gang/line-db-spool-* | grep -q .").c_str()) == 0, false);
    for (auto& sim : sims)
        sim->Stop();
    RemoveRecord(record);
    EXPECT_EQ(system(("rm -rf '" + state + "'").c_str()), 0);
}

}  // namespace
