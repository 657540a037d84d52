// The dialogue's text operations, its programming arithmetic, and its
// identification and start steps against a scripted boot loader on a
// pseudo-terminal (exact answers the simulator does not produce: late or
// missing second configuration words, overlong answers, odd go answers).
#include <gtest/gtest.h>

#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/hooks.h"
#include "engine/isp_context.h"
#include "engine/nxp/flash_programming.h"
#include "engine/nxp/isp_dialogue.h"
#include "engine/nxp/lpc_parts.h"
#include "engine/nxp/ram_transfer.h"
#include "engine/serial/serial.h"
#include "support/log_capture.h"
#include "support/pty_pair.h"

namespace {

// ---------------------------------------------------------------- text ops

struct StripCase {
    const char* in;
    const char* out;
};

TEST(StripAnswer, NormalisesLineEnds)
{
    const StripCase cases[] = {
        {"Synchronized\r\nOK\r\n", "Synchronized\nOK\n"},
        {"\r\n\r\n0\r\n", "0\n"},
        {"\r\n", ""},
        {"", ""},
        {"a\r\r\r\nb\n\rc", "a\nb\nc"},
        {"x\ny", "x\ny"},
        {"\n\n\rabc\r", "abc\n"},
    };
    for (const StripCase& c : cases) {
        char out[64];
        StripAnswer(c.in, out);
        EXPECT_STREQ(out, c.out) << "input " << c.in;
        char inPlace[64];
        std::strcpy(inPlace, c.in);
        StripAnswer(inPlace, inPlace);
        EXPECT_STREQ(inPlace, c.out) << "in place, input " << c.in;
    }
}

TEST(Uuencode, LineEncodingAndSum)
{
    uint8_t data[45] = {'C', 'a', 't'};
    char line[UuLineSize];
    uint32_t sum = UuencodeLine(data, line);
    EXPECT_EQ(std::string(line, 5), "M0V%T");
    EXPECT_EQ(sum, uint32_t('C' + 'a' + 't'));
    EXPECT_EQ(std::strlen(line), 63u);
    EXPECT_EQ(std::string(line + 5), std::string(56, '`') + "\r\n");

    uint8_t ff[45];
    std::memset(ff, 0xFF, sizeof ff);
    EXPECT_EQ(UuencodeLine(ff, line), 45u * 255u);
    EXPECT_EQ(std::string(line), "M" + std::string(60, '_') + "\r\n");
}

TEST(ProgrammingArithmetic, WriteLengthAndCopySize)
{
    EXPECT_EQ(WriteLengthFor(700, false), 720u);
    EXPECT_EQ(WriteLengthFor(4096, false), 4140u);
    EXPECT_EQ(WriteLengthFor(900, false), 900u);
    EXPECT_EQ(WriteLengthFor(1024, true), 1024u);
    EXPECT_EQ(WriteLengthFor(100, true), 100u);

    struct { uint32_t write, chunk, block, expected; } cases[] = {
        {360, 360, 4096, 512},     // write below 512
        {720, 700, 4096, 1024},    // chunk below 1024
        {720, 4796, 4096, 4096},   // follows the chunk, not the piece
        {4140, 4096, 4096, 4096},
        {4140, 32768, 8192, 8192},
        {4140, 32768, 4096, 4096}, // capped at the copy block
        {256, 256, 256, 256},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CopySizeFor(c.write, c.chunk, c.block), c.expected) << c.write << " " << c.chunk;
}

// ------------------------------------------------------- scripted target

// A minimal boot loader on the master side of a pseudo-terminal: it splits
// what the engine sends into commands ("?" alone, or lines ending in CR LF)
// and writes whatever the responder returns.
class ScriptedTarget {
public:
    using Responder = std::function<std::string(const std::string& command)>;

    explicit ScriptedTarget(Responder responder) : responder_(std::move(responder))
    {
        master_ = OpenPtyMaster(&path_);
        if (master_ < 0)
            std::abort();
        termios t;
        tcgetattr(master_, &t);
        cfmakeraw(&t);
        tcsetattr(master_, TCSANOW, &t);
        thread_ = std::thread([this] { Serve(); });
    }
    ~ScriptedTarget()
    {
        stop_ = true;
        thread_.join();
        close(master_);
    }
    const char* Path() const { return path_.c_str(); }
    std::vector<std::string> Commands()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return commands_;
    }

private:
    void Serve()
    {
        std::string pending;
        while (!stop_) {
            char buffer[512];
            long n = PollRead(master_, buffer, sizeof buffer, 5);
            if (n <= 0)
                continue;
            pending.append(buffer, static_cast<size_t>(n));
            while (!pending.empty()) {
                std::string command;
                if (pending[0] == '?') {
                    command = "?";
                    pending.erase(0, 1);
                } else {
                    size_t end = pending.find("\r\n");
                    if (end == std::string::npos)
                        break;
                    command = pending.substr(0, end);
                    pending.erase(0, end + 2);
                }
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    commands_.push_back(command);
                }
                // Only the first "?" is answered: under load its answer can come
                // after the engine's 100 ms and must not be doubled.
                if (command == "?" && synchronized_)
                    continue;
                synchronized_ = synchronized_ || command == "?";
                // A \x01 in a reply is a 30 ms pause: text that arrives late.
                std::string reply = responder_(command);
                size_t from = 0;
                while (from <= reply.size()) {
                    size_t mark = reply.find('\x01', from);
                    std::string piece = reply.substr(from, mark == std::string::npos ? std::string::npos : mark - from);
                    if (!piece.empty() && write(master_, piece.data(), piece.size()) < 0)
                        return;
                    if (mark == std::string::npos)
                        break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(30));
                    from = mark + 1;
                }
            }
        }
    }

    Responder responder_;
    int master_ = -1;
    std::string path_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    bool synchronized_ = false;
    std::mutex mutex_;
    std::vector<std::string> commands_;
};

bool AllDigits(const std::string& s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// A well-behaved LPC1768 unless a command is overridden (keyed by the
// command text, or by its first letter for the flash commands).
std::string GoodTarget(const std::string& c, const std::map<std::string, std::string>& overrides,
                       std::string partIdLines = "637615927\r\n")
{
    auto it = overrides.find(c);
    if (it == overrides.end() && !c.empty())
        it = overrides.find(c.substr(0, 1));
    if (it != overrides.end())
        return it->second;
    if (c == "?")
        return "Synchronized\r\n";
    if (c == "Synchronized")
        return "Synchronized\r\nOK\r\n";
    if (AllDigits(c))
        return c + "\r\nOK\r\n";  // oscillator and block checksums
    if (c == "K")
        return "K\r\n0\r\n13\r\n4\r\n";
    if (c == "J")
        return "J\r\n0\r\n" + partIdLines;
    if (c.size() == 61 && c[0] == 'M')
        return c + "\r\n";  // data line echo
    return c + "\r\n0\r\n";
}

class DialogueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Verbosity = 2;
        AbortPending = false;
        SyncAttemptLimit = 16;
        ctx.FileFormat = 1;
        ctx.RetryCount = 100;
        ctx.BaudRate = "115200";
        std::strcpy(ctx.Oscillator, "12000");
    }
    void TearDown() override
    {
        SerialClose(&ctx);
        Verbosity = 2;
        SyncAttemptLimit = 16;
    }

    // Runs the dialogue against target; a FailRun code comes back negated.
    int Run(ScriptedTarget& target)
    {
        ctx.SerialPortName = target.Path();
        SerialOpen(&ctx);
        PurgeSerial(&ctx);
        int result;
        try {
            result = RunNxpDialogue(&ctx);
        } catch (const IspFailure& failure) {
            result = -failure.Code;
        }
        SerialClose(&ctx);
        return result;
    }

    void SetImage(std::vector<uint8_t> bytes, uint32_t offset = 0)
    {
        std::free(ctx.BinaryContent);
        ctx.BinaryContent = static_cast<uint8_t*>(std::malloc(bytes.size()));
        std::memcpy(ctx.BinaryContent, bytes.data(), bytes.size());
        ctx.BinaryLength = static_cast<uint32_t>(bytes.size());
        ctx.BinaryOffset = offset;
    }

    LogCapture log;
    IspContext ctx;
};

struct IdentifyCase {
    const char* name;
    std::string partIdLines;   // after "J\r\n0\r\n"
    std::string lateLine;      // sent only when the engine waits for more
    int result;
    const char* logTail;       // the end of the log
};

TEST_F(DialogueTest, IdentificationForms)
{
    const IdentifyCase cases[] = {
        {"single word", "637615927\r\n", "", 0,
         "Read part ID: LPC1768, 512 kiB FLASH / 64 kiB SRAM (0x26013F37)\n"},
        {"second word in the same answer", "2684472127\r\n34\r\n", "", 0,
         "Read part ID: LPC4315, 768 kiB FLASH / 136 kiB SRAM (0xA001CB3F / 0x00000022 -> 00000022)\n"},
        {"second word later", "4026652720\r\n", "68\r\n", 0,
         "Read part ID: LPC1853, 512 kiB FLASH / 32 kiB SRAM (0xF001D830 / 0x00000044 -> 00000044)\n"},
        {"second word 0 selects the highest row", "4026652720\r\n0\r\n", "", 0,
         "Read part ID: LPC1857, 1024 kiB FLASH / 32 kiB SRAM (0xF001D830 / 0x00000000 -> 00000000)\n"},
        {"second word missing", "4026652720\r\n", "", 0x1005,
         "Read part ID: incomplete answer on Read Part Id (second configuration word missing)\n"},
        // A detection of a part the table lacks succeeds: it says what the
        // part is, and sends nothing that needs the part's family.
        {"second word matches no row", "4026652720\r\n34\r\n", "", 0,
         "Read part ID: unknown (0xF001D830)\n"
         "Not supported: part ID 0xF001D830 with second word 0x00000022 is not in the table of known parts.\n"},
        {"unknown part", "12345\r\n", "", 0,
         "Read part ID: unknown (0x00003039)\n"
         "Not supported: part ID 0x00003039 is not in the table of known parts.\n"},
        {"overflowing id reads as all ones", "99999999999\r\n", "", 0,
         "Read part ID: unknown (0xFFFFFFFF)\n"
         "Not supported: part ID 0xFFFFFFFF is not in the table of known parts.\n"},
        {"a part of a family not supported", "5449\r\n", "", 0,
         "Read part ID: unknown (0x00001549)\n"
         "Not supported: part ID 0x00001549 is not in the table of known parts: it is an LPC15xx, a family this "
         "tool does not support.\n"},
        {"an LPC84x JHI48 by either ID", "33859\r\n", "", 0,
         "Read part ID: LPC844M201JHI48, 64 kiB FLASH / 8 kiB SRAM (0x00008443)\n"},
        {"an LPC84x JHI48 by either ID", "33858\r\n", "", 0,
         "Read part ID: LPC844M201(JBD48,JHI48), 64 kiB FLASH / 8 kiB SRAM (0x00008442)\n"},
    };
    for (const IdentifyCase& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        ctx.DetectOnly = true;
        ctx.DetectedDevice = 0;
        ScriptedTarget target([&](const std::string& command) {
            if (command == "J")
                return "J\r\n0\r\n" + c.partIdLines + (c.lateLine.empty() ? "" : "\x01" + c.lateLine);
            if (command == "N")
                return std::string("N\r\n1\r\n");  // INVALID_COMMAND: no unique ID
            return GoodTarget(command, {});
        });
        int result = Run(target);
        EXPECT_EQ(result, c.result);
        const std::string& text = log.Text();
        std::string tail = c.logTail;
        ASSERT_GE(text.size(), tail.size()) << text;
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
    }
}

// An update, a read or a comparison on a part that the table does not hold
// ends after its identification with a code of its own: the identification
// line, the unique ID where the part answers it, the reason in words (the
// ID, the family when it is one the tool does not support), and no step
// that asks the family row ("Internal error: wrong chip variant", "Error in
// ReturnValueLpcRamStart"); nothing is sent that could change the device.
TEST_F(DialogueTest, UnknownPartEndsAfterItsIdentification)
{
    const struct {
        const char* partIdLine;
        const char* words;
        bool uniqueId;
    } cases[] = {
        {"4294264344", "part ID 0xFFF54618 is not in the table of known parts: it is an LPC546xx, a family this "
                       "tool does not support", true},
        {"56520", "part ID 0x0000DCC8 is not in the table of known parts: it is an LPC11U6x/E6x, a family this "
                  "tool does not support", false},
        {"4660", "part ID 0x00001234 is not in the table of known parts", true},
    };
    static char readFile[] = "/nonexistent/flash.bin";
    for (const auto& c : cases) {
        for (int run = 0; run < 3; ++run) {
            SCOPED_TRACE(std::string(c.partIdLine) + (run == 0 ? " update" : run == 1 ? " read" : " verify"));
            log.Clear();
            ctx.DetectOnly = false;
            ctx.DetectedDevice = 0;
            ctx.ReadFlashFile = run == 1 ? readFile : nullptr;
            ctx.VerifyOnly = run == 2;
            SetImage(std::vector<uint8_t>(1024, 0x5A));
            ScriptedTarget target([&](const std::string& command) {
                if (command == "N")
                    return c.uniqueId ? std::string("N\r\n0\r\n1\r\n2\r\n3\r\n4\r\n") : std::string("N\r\n1\r\n");
                return GoodTarget(command, {}, std::string(c.partIdLine) + "\r\n");
            });
            EXPECT_EQ(Run(target), UnknownPartCode);
            char id[16];
            std::snprintf(id, sizeof id, "0x%08lX", std::strtoul(c.partIdLine, nullptr, 10));
            std::string expected = std::string("Read part ID: unknown (") + id + ")\n" +
                                   (c.uniqueId ? "Read unique ID: 0x00000001 0x00000002 0x00000003 0x00000004\n" : "") +
                                   "Reason: " + c.words + ".\n";
            const std::string& text = log.Text();
            ASSERT_GE(text.size(), expected.size()) << text;
            EXPECT_EQ(text.substr(text.size() - expected.size()), expected) << text;
            EXPECT_EQ(text.find("Internal error"), std::string::npos) << text;
            EXPECT_EQ(text.find("Error in "), std::string::npos) << text;
            for (const std::string& command : target.Commands())
                for (const char* changing : {"P ", "E ", "W ", "C ", "G ", "R ", "S "})
                    EXPECT_NE(command.compare(0, 2, changing), 0) << command;
        }
    }
    ctx.ReadFlashFile = nullptr;
    ctx.VerifyOnly = false;
}

TEST_F(DialogueTest, PartIdAnswerFillingTheBufferLeavesNoRoomForTheSecondWord)
{
    // An LPC18xx ID (with leading zeros) whose answer ends exactly at the
    // 127-character limit: the second word has no room, the run fails
    // cleanly and nothing is written past the answer buffer (checked under
    // AddressSanitizer).
    ctx.DetectOnly = true;
    std::string idText = std::string(113, '0') + "4026652720";
    ScriptedTarget target([&](const std::string& command) {
        if (command == "J")
            return "J\n0\n" + idText + "\r\n68\r\n";
        return GoodTarget(command, {});
    });
    EXPECT_EQ(Run(target), 0x1005);
    EXPECT_NE(log.Text().find("incomplete answer on Read Part Id (second configuration word missing)\n"),
              std::string::npos);
}

// Commands the engine sent, without the data lines.
std::vector<std::string> WithoutDataLines(const std::vector<std::string>& commands)
{
    std::vector<std::string> out;
    for (const std::string& c : commands)
        if (!(c.size() == 61 && c[0] == 'M'))
            out.push_back(c);
    return out;
}

std::vector<uint8_t> Pattern(size_t length)
{
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<uint8_t>((i * 7 + 3) ^ (i >> 8));
    return bytes;
}

TEST_F(DialogueTest, WipeAndProgramTwoSectorsCommandSequence)
{
    // LPC1768: 4 KiB sectors, copy block 4096, RAM buffer 0x10000200.
    // Sector 1 full (4096 bytes), sector 2 holds 700 bytes.
    SetImage(Pattern(4096 + 4096 + 700));
    ctx.WipeDevice = true;
    ctx.Verify = true;
    ctx.StartAddress = 0xC1;
    ScriptedTarget target([&](const std::string& command) { return GoodTarget(command, {}); });
    ASSERT_EQ(Run(target), 0) << log.Text();

    std::vector<std::string> expected = {
        "?", "Synchronized", "12000", "U 07673", "K", "J", "N",
        "P 0 29", "E 0 29",
        // sector 1: 92 lines, checksums after 20, 40, 60, 80 and 92 lines
        "P 1 1", "W 268435968 4140", "", "", "", "", "", "P 1 1", "C 4096 268435968 4096",
        "M 4096 268435968 4096",
        // sector 2: 700 bytes copied as 1024; the write covers the whole copy
        "P 2 2", "W 268435968 1080", "", "", "P 2 2", "C 8192 268435968 1024", "M 8192 268435968 1024",
        // sector 0 last; the compare leaves out the boot ROM window, the
        // first 512 bytes on this part
        "P 0 0", "W 268435968 4140", "", "", "", "", "", "P 0 0", "C 0 268435968 4096",
        "M 512 268436480 3584",
        "G 192 T"};
    std::vector<std::string> got = WithoutDataLines(target.Commands());
    // Blank out the checksum values: only their places matter here.
    for (size_t i = 7; i < got.size(); ++i)
        if (AllDigits(got[i]))
            got[i] = "";
    EXPECT_EQ(got, expected);
    EXPECT_NE(log.Text().find("Sector 2: " + std::string(26, '.') + "\n"), std::string::npos) << log.Text();
    EXPECT_NE(log.Text().find("Download Finished and Verified correct... taking "), std::string::npos);
}

struct FlowCase {
    const char* name;
    std::map<std::string, std::string> overrides;
    int result;
    std::vector<const char*> logLines;  // each must appear in the log
};

TEST_F(DialogueTest, AnswerHandling)
{
    const FlowCase cases[] = {
        {"version with percent signs, status 0", {{"K", "K\r\n0\r\n%s%d\r\n4\r\n"}}, 0,
         {"Read bootcode version: %s%d\n4\n"}},
        {"version refused", {{"K", "K\r\n1\r\n"}}, 0, {"Read bootcode version: unknown\n"}},
        {"no version echo", {{"K", "X\r\n0\r\n13\r\n4\r\n"}}, 0x1004, {"no answer on Read Boot Code Version\n"}},
        {"leading question marks", {{"?", "??Synchronized\r\n"}}, 0, {"Synchronizing (ESC to abort). OK\n"}},
        {"confirmation wrong", {{"Synchronized", "Synchronized\r\nERR\r\n"}}, 0x1002,
         {"No answer on 'Synchronized'\n"}},
        {"oscillator without echo", {{"12000", "OK\r\nOK\r\n"}}, 0x1003, {"No answer on Oscillator-Command\n"}},
        {"unlock status 16", {{"U 07673", "U 07673\r\n16\r\n"}}, 0x1110,
         {"Unlock-Command:\n", "INVALID_CODE: Unlock code is invalid.\n"}},
        {"unlock status without echo", {{"U 07673", "0\r\nX\r\n"}}, 0x11FF, {"Unlock-Command:\nErrorString: X\n"}},
        {"go answer with high bytes after it", {{"G", "G 0 T\r\n0\r\n\xFF\xFE"}}, 0,
         {"Now launching the brand new code\n"}},
        {"go refused with status 19", {{"G", "G 0 T\r\n19\r\n"}}, 5907,
         {"Failed to run the new downloaded code: CODE READ PROTECTION ENABLED\n"}},
        {"block checksum rejected once", {{"16320", ""}}, 0, {}},
        {"write refused", {{"W", "W 268435968 180\r\n6\r\n"}}, 0x1406,
         {"Wrong answer on Write-Command\nCOUNT_ERROR"}},
        {"copy refused", {{"C", "C 0 268435968 512\r\n9\r\n"}}, 0x1609,
         {"Wrong answer on Copy-Command\nSECTOR_NOT_PREPARED"}},
        {"erase refused", {{"E", "E 0 0\r\n11\r\n"}}, 0x130B,
         {"Erasing sector 0 first, to invalidate checksum. Wrong answer on Erase-Command\nBUSY"}},
        {"data line echo wrong", {{"badline", ""}}, 0x1006, {"Error on writing data (1)\n"}},
    };
    for (const FlowCase& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        SetImage(std::vector<uint8_t>(180, 0x11));
        bool rejectedOnce = false;
        ScriptedTarget target([&](const std::string& command) {
            // The checksum case rejects the first checksum only.
            if (c.overrides.count("badline") && command.size() == 61 && command[0] == 'M')
                return std::string("M````\r\n");
            if (AllDigits(command) && command != "12000" && c.overrides.count("16320")) {
                if (!rejectedOnce) {
                    rejectedOnce = true;
                    return command + "\r\nRESEND\r\n";
                }
                return command + "\r\nOK\r\n";
            }
            return GoodTarget(command, c.overrides);
        });
        int result = Run(target);
        EXPECT_EQ(result, c.result) << log.Text();
        for (const char* line : c.logLines)
            EXPECT_NE(log.Text().find(line), std::string::npos) << line << "\n--- log:\n" << log.Text();
        if (c.overrides.count("16320")) {
            // Four lines, one rejected checksum, the four lines again, the checksum.
            std::vector<std::string> commands = target.Commands();
            int lines = 0, sums = 0;
            for (const std::string& command : commands) {
                lines += command.size() == 61 && command[0] == 'M';
                sums += AllDigits(command) && command != "12000";
            }
            EXPECT_EQ(lines, 24);  // 540 bytes (copy size 512) are 12 lines
            EXPECT_EQ(sums, 2);
        }
    }
}

}  // namespace
