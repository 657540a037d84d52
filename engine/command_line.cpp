/*
 * Fills an IspContext from argv, reading it from both ends. The last three entries are taken by
 * position as port, baud rate and crystal frequency; the entries before them go one by one, left
 * to right, to ApplyArgument, which sets fields of the context or hands a file name to the image
 * loader. What an argument changes holds for the ones after it, so their order matters. Checks
 * that depend on several arguments together run last, once the context is filled, and end the run
 * through FailRun.
 */
#include "engine/command_line.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/hooks.h"
#include "engine/image/image_loader.h"
#include "engine/isp_context.h"
#include "engine/nxp/boot_loader_search.h"
#include "engine/terminal.h"

static const char* const Banner =
    "\n"
    "Portable command line ISP\n"
    "for NXP LPC family and Analog Devices ADUC 70xx\n"
    "Version 1.97 compiled for Windows: Apr 29 2014, 11:21:02\n"
    "ROZ-4400 Update Tool flash engine, part of the ROZ-4400 Update Tool project\n"
    "Maintained by the ROZ-4400 Update Tool developers\n"
    "\n";

// Nothing ties this text to the comparisons in ApplyArgument, so an option added there has to be
// described by hand. It is printed as an argument of "%s", so a percent sign in it would need no
// doubling.
static const char* const UsageText =
    "Syntax:  zozededa [Options] file[ file[ ...]] comport baudrate Oscillator_in_kHz\n"
    "\n"
    "Example: zozededa test.hex com1 115200 14746\n"
    "\n"
    "Options: -bin         for uploading binary file\n"
    "         -hex         for uploading file in intel hex format (default)\n"
    "         -term        for starting terminal after upload\n"
    "         -termonly    for starting terminal without an upload\n"
    "         -localecho   for local echo in terminal\n"
    "         -detectonly  detect only used LPC chiptype (NXPARM only)\n"
    "         -debug0      for no debug\n"
    "         -debug3      for progress info only\n"
    "         -debug5      for full debug\n"
    "         -donotstart  do not start MCU after download\n"
    "         -try<n>      try n times to synchronise\n"
    "         -wipe        Erase entire device before upload\n"
    "         -control     for controlling RS232 lines for easier booting\n"
    "                      (Reset = DTR, EnableBootLoader = RTS)\n"
    "         -boothold    hold EnableBootLoader asserted throughout sequence\n"
    "         -nosync      Do not synchronize device via '?'\n"
    "         -controlswap swap RS232 control lines\n"
    "                      (Reset = RTS, EnableBootLoader = DTR)\n"
    "         -controlinv  Invert state of RTS & DTR \n"
    "                      (0=true/assert/set, 1=false/deassert/clear).\n"
    "         -verify      Verify the data in Flash after every writes to\n"
    "                      sector. To detect errors in writing to Flash ROM\n"
    "         -logfile     for enabling logging of terminal output to zozededa.log\n"
    "         -halfduplex  use halfduplex serial communication (i.e. with K-Line)\n"
    "         -writedelay  Add delay after serial port writes (for compatibility)\n"
    "         -ADARM       for downloading to an Analog Devices\n"
    "                      ARM microcontroller ADUC70xx\n"
    "         -NXPARM      for downloading to a chip of NXP LPC family (default)\n";

// The options added since the lines of old (printed on their own: one log
// message holds at most 2000 bytes).
static const char* const AddedUsageText =
    "         -readflash=FILE  read the device's flash into FILE (Intel HEX when\n"
    "                      FILE ends in .hex, else binary); no firmware file\n"
    "         -verifyonly  compare the device's flash with the file(s); nothing\n"
    "                      is erased, written or started\n"
    "         -allowcrp    program a firmware whose code read protection (CRP3,\n"
    "                      NO_ISP) locks the boot loader out for good\n";

static bool SameText(const char* a, const char* b)
{
    // The casts matter for names with bytes above 127: where char is signed these are negative,
    // and tolower is undefined for negative values other than EOF.
    for (; *a && *b; ++a, ++b)
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b)))
            return false;
    // The loop also ends when just one text runs out, so both must stand on their terminator here.
    // "-control" against "-controlswap" compares '\0' with 's' and fails, which lets ApplyArgument
    // test such options in any order.
    return *a == *b;
}

// Ignores case like SameText, but leaves whatever follows the prefix to the caller, which reads a
// value from there. A text equal to the prefix matches too, so "-debug" alone gets through with an
// empty value.
static bool StartsWith(const char* text, const char* prefix)
{
    for (; *prefix; ++text, ++prefix)
        if (!*text ||
            std::tolower(static_cast<unsigned char>(*text)) != std::tolower(static_cast<unsigned char>(*prefix)))
            return false;
    return true;
}

// Decimal number from the first digit on; 4 when the text holds no digit.
// Saturates instead of overflowing on absurdly long digit strings.
static int ReadDebugLevel(const char* text)
{
    // Skipping to the first digit makes "-debug=5" mean the same as "-debug5".
    while (*text && !std::isdigit(static_cast<unsigned char>(*text)))
        ++text;
    if (!*text)
        return 4;
    long level = 0;
    for (; std::isdigit(static_cast<unsigned char>(*text)); ++text) {
        level = level * 10 + (*text - '0');
        // Capping after every digit keeps the next step in range: at most 1000000 * 10 + 9 =
        // 10000009, which fits even a 32-bit long.
        if (level > 1000000)
            level = 1000000;
    }
    return static_cast<int>(level);
}

// atoi-like reading (leading blanks, optional sign, digits), without the
// undefined behaviour of atoi on out-of-range values.
static long ReadSignedDecimal(const char* text)
{
    // Text without a number gives 0, characters after the digits are ignored, and strtoll itself
    // stops at the limits of long long on overflow.
    long long value = std::strtoll(text, nullptr, 10);
    // long has 32 bits on Windows, so the value is limited before it is narrowed: 99999999999
    // becomes 2147483647.
    if (value > 0x7FFFFFFF)
        value = 0x7FFFFFFF;
    if (value < -0x7FFFFFFF)
        value = -0x7FFFFFFF;
    return static_cast<long>(value);
}

// The first branch that fits wins. "-debug", "-try" and "-readflash=" are matched as prefixes, so
// a new option beginning with one of the first two has to be tested above that branch or it is
// taken for a value. Words without a leading dash are file names.
static void ApplyArgument(IspContext* ctx, char* argument)
{
    if (SameText(argument, "-wipe")) {
        ctx->WipeDevice = true;
        DiagPrintf(3, "Wipe entire device before writing.\n");
    } else if (SameText(argument, "-bin")) {
        ctx->FileFormat = 0;
        DiagPrintf(3, "Binary format file input.\n");
    } else if (SameText(argument, "-hex")) {
        ctx->FileFormat = 1;
        DiagPrintf(3, "Hex format file input.\n");
    } else if (SameText(argument, "-logfile")) {
        DiagPrintf(3, "Log terminal output.\n");
    } else if (SameText(argument, "-detectonly")) {
        ctx->DetectOnly = true;
        // RunEngine loads an image when ProgramChip is set, so clearing it lets a detection run
        // without one. No option sets it again, so the position of -detectonly does not matter.
        ctx->ProgramChip = false;
        DiagPrintf(3, "Only detect LPC chip part id.\n");
    } else if (StartsWith(argument, "-debug")) {
        // The offset is the length of "-debug". The level changes at once, so messages for earlier
        // arguments were still printed under the old one.
        Verbosity = ReadDebugLevel(argument + 6);
        DiagPrintf(3, "Turn on debug, level: %d.\n", Verbosity.load());
    } else if (SameText(argument, "-boothold")) {
        ctx->BootHold = 1;
        DiagPrintf(3, "hold EnableBootLoader asserted throughout programming sequence.\n");
    } else if (SameText(argument, "-donotstart")) {
        ctx->DoNotStart = 1;
        DiagPrintf(3, "Do NOT start MCU after programming.\n");
    } else if (StartsWith(argument, "-try")) {
        // The offset is the length of "-try". "-try5" gives 5; "-try" and "-tryx" give 0 and, like
        // negative counts, land in the else branch.
        long count = ReadSignedDecimal(argument + 4);
        if (count > 0) {
            // ReadSignedDecimal returns at most 2147483647, so the cast to 32 bits loses nothing.
            ctx->RetryCount = static_cast<int32_t>(count);
            DiagPrintf(3, "Retry count: %d.\n", ctx->RetryCount);
        } else {
            // Goes straight to stderr and not through DiagPrintf. The run continues with the
            // RetryCount it had, 100 when EngineMain set up the context.
            std::fprintf(stderr, "invalid argument for -try: \"%s\"\n", argument);
        }
    } else if (SameText(argument, "-control")) {
        ctx->ControlLines = true;
        DiagPrintf(3, "Use RTS/DTR to control target state.\n");
    } else if (SameText(argument, "-controlswap")) {
        // Sets its own flag alone, as -controlinv does: ControlLines, which the port search check
        // in ParseEngineArguments reads, stays off unless -control is given as well.
        ctx->ControlSwap = true;
        DiagPrintf(3, "Use RTS to control reset, and DTR to control P0.14(ISP).\n");
    } else if (SameText(argument, "-controlinv")) {
        ctx->ControlInvert = true;
        DiagPrintf(3, "Invert state of RTS & DTR (0=true/assert/set, 1=false/deassert/clear).\n");
    } else if (SameText(argument, "-halfduplex")) {
        ctx->HalfDuplex = true;
        DiagPrintf(3, "halfduplex serial communication.\n");
    } else if (SameText(argument, "-writedelay")) {
        ctx->WriteDelay = true;
        DiagPrintf(3, "Write delay enabled.\n");
    } else if (SameText(argument, "-ADARM")) {
        // accepted silently; the NXP family is the only target
    } else if (SameText(argument, "-NXPARM") || SameText(argument, "-PHILIPSARM")) {
        DiagPrintf(2, "Target: NXP.\n");
    } else if (SameText(argument, "-Verify")) {
        ctx->Verify = true;
        DiagPrintf(2, "Verify after copy RAM to Flash.\n");
    } else if (SameText(argument, "-nosync")) {
        ctx->NoSync = true;
        DiagPrintf(2, "Performing no syncing, already done.\n");
    } else if (StartsWith(argument, "-readflash=") && argument[11] != '\0') {
        // Points into argv without copying, so argv has to live as long as the context. The prefix
        // is 11 characters long; with nothing after it the condition fails and the argument is
        // reported as unknown further down.
        ctx->ReadFlashFile = argument + 11;
        ctx->ProgramChip = false;
        DiagPrintf(3, "Read flash into file %s.\n", ctx->ReadFlashFile);
    } else if (SameText(argument, "-verifyonly")) {
        // ProgramChip is left alone here, so RunEngine still loads the image that the flash is
        // compared with.
        ctx->VerifyOnly = true;
        DiagPrintf(3, "Only verify flash against the file(s), nothing is written.\n");
    } else if (SameText(argument, "-allowcrp")) {
        ctx->AllowCrp = true;
        DiagPrintf(3, "Program code read protection that locks the boot loader out (CRP3, NO_ISP).\n");
    } else if (SameText(argument, "-term")) {
        ctx->Terminal = true;
        DiagPrintf(3, "Terminal after the new code starts.\n");
    } else if (argument[0] == '-') {
        // An unknown option is reported and skipped; it does not end the run.
        DiagPrintf(2, "Unknown command line option: \"%s\"\n", argument);
    } else {
        // The format is looked up at this moment, so it applies to the files named after it:
        // "a.hex -bin b.bin" passes a.hex to AddHexFile and b.bin to AddBinaryFile. EngineMain
        // starts with 1, Intel HEX.
        int result = ctx->FileFormat == 1 ? AddHexFile(ctx, argument) : AddBinaryFile(ctx, argument);
        if (result != 0)
            DiagPrintf(2, "Unknown command line option: \"%s\"\n", argument);
    }
}

void ParseEngineArguments(IspContext* ctx, int argc, char* argv[])
{
    // Five entries are the program name, one option or file, and the three positional values. With
    // fewer, the indexes counted back from argc below would reach the wrong entries.
    if (argc < 5) {
        DiagPrintf(2, "%s", Banner);
        DiagPrintf(1, "%s", UsageText);
        DiagPrintf(1, "%s", AddedUsageText);
        // The code below relies on FailRun not returning.
        FailRun(1);
    }

    // Stops before the three positional values. For "zozededa test.hex com1 115200 14746" argc is
    // 5, so just argv[1] is applied, and argv[2] to argv[4] are port, baud rate and crystal.
    for (int i = 1; i <= argc - 4; ++i)
        ApplyArgument(ctx, argv[i]);

    const char* crystal = argv[argc - 1];
    std::size_t digits = 0;
    // Copies leading digits only and keeps one byte for the terminator: "14746kHz" gives "14746",
    // text without a leading digit gives an empty string, and a longer number is cut to the
    // buffer.
    while (digits < sizeof ctx->Oscillator - 1 && crystal[digits] >= '0' && crystal[digits] <= '9') {
        ctx->Oscillator[digits] = crystal[digits];
        ++digits;
    }
    ctx->Oscillator[digits] = '\0';

    // Blanks around the port name are never part of it: `set PORT=COM12 `
    // in a batch file gives "COM12 ", which would name no port.
    char* port = argv[argc - 3];
    while (*port == ' ' || *port == '\t')
        ++port;
    // Shortens the name in place, so the argv strings must be writable. "COM12 " has length 6: the
    // blank at index 5 becomes the terminator and the '2' at index 4 ends the loop. A name of
    // blanks alone is already empty after the loop above, and end > 0 stops at once.
    for (std::size_t end = std::strlen(port); end > 0 && (port[end - 1] == ' ' || port[end - 1] == '\t');)
        port[--end] = '\0';
    ctx->SerialPortName = port;
    ctx->BaudRate = argv[argc - 2];

    // Asked after the loop and after the port is stored, because TerminalRefusal gets the whole
    // context and -term may stand before other options. Null means there is no objection.
    if (const char* refusal = ctx->Terminal ? TerminalRefusal(ctx) : nullptr) {
        DiagPrintf(1, "%s", refusal);
        FailRun(1);
    }
    // The reset sequence on every port tried would reset whatever board is
    // wired to it (another project's board on the next adapter).
    if (ctx->ControlLines && IsPortSearchName(ctx->SerialPortName)) {
        // Reached wherever -control stood among the arguments. The name tested is the trimmed one,
        // so "auto " counts as "auto".
        DiagPrintf(1, "-control cannot be used with auto: the search would reset the board on every port it "
                      "tries. Give the port by name.\n");
        FailRun(1);
    }
}
