/*
 * Turns the gang's command line into a GangOptions, and later that GangOptions into the argument
 * vector of an engine process for one port. ParseGangOptions walks argv once and checks each value
 * as it comes, then checks what depends on several options together: first the serial numbers,
 * then the firmware and the ports. A problem travels up as a text, empty meaning none, and the
 * first one found ends the parse with the options only partly filled. EngineArguments runs on
 * finished options and does not change them; it puts the gang's own additions behind the words of
 * --engine and the positional arguments last.
 */
#include "gang/gang_options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/serial/port_discovery.h"
#include "gang/line_db.h"

// The defaults named in this text are repeated by hand from the initialisers in GangOptions
// (115200, 14746, -wipe, first number 1), so a change there needs one here.
const char GangUsage[] =
    "Usage: roz4400-gang [--baud=N] [--osc=KHZ] [--engine=\"-wipe ...\"] [--record=FILE] [--continuous]\n"
    "                    [--window] [--no-verify] [--expect-sha256=HEX] [--line-db=URL]\n"
    "                    [--serial=ADDRESS[,FORMAT] [--serial-first=N] [--serial-last=N]] [--station=NAME]\n"
    "                    FIRMWARE PORT...\n"
    "Updates the device on every PORT with FIRMWARE at once, one zozededa process per port.\n"
    "  --baud=N          line rate (default 115200)\n"
    "  --osc=KHZ         the devices' crystal in kHz (default 14746)\n"
    "  --engine=\"...\"    zozededa options for every run (default \"-wipe\"); options that make\n"
    "                    a run anything but an update that starts the new code are refused\n"
    "  --record=FILE     append one JSON line per device run (CSV when FILE ends in .csv);\n"
    "                    each run's log goes into FILE.logs/\n"
    "  --no-verify       do not compare every copy to flash on the device (the default does,\n"
    "                    as zozededa -Verify)\n"
    "  --continuous      line mode: after each device, wait for the next one, until Ctrl-C\n"
    "  --window          one window with a tile per port and a Start button, instead of\n"
    "                    the status lines (Stop ends line mode)\n"
    "  --expect-sha256=HEX  the firmware file's sha256 (64 hex digits): any other file is\n"
    "                    refused before a port is opened\n"
    "  --line-db=URL     every run a row in the line's database: sqlite:PATH (a file on this\n"
    "                    station) or postgresql://... (a server the stations share; the password\n"
    "                    from PGPASSWORD or ~/.pgpass)\n"
    "  --serial=ADDRESS[,FORMAT]  a serial number per device, bound to its unique ID, written at\n"
    "                    ADDRESS in flash; FORMAT u32le (default), u32be, u64le, dec:W or hex:W;\n"
    "                    needs --line-db\n"
    "  --serial-first=N  the first number (default 1)\n"
    "  --serial-last=N   the last number: then no further new device is erased\n"
    "  --station=NAME    this station's name in the database (default the host name)\n"
    "A PORT is a serial port (/dev/ttyUSB0, COM3) or rfc2217://HOST:PORT or socket://HOST:PORT.\n"
    "Exit status: 0 when every update succeeded, 1 otherwise, 2 for a usage error, a firmware\n"
    "that does not load or is not the one expected, or a record that cannot be appended.\n";

// Digits only, so a sign, a blank or a decimal point fails. Leading zeros count towards
// maximumDigits: with a limit of 5, "014746" is refused although its value would fit.
static bool PositiveNumber(const std::string& text, std::size_t maximumDigits)
{
    if (text.empty() || text.size() > maximumDigits || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // One digit other than 0 makes the number positive; "0" and "000" stop here.
    return text.find_first_not_of('0') != std::string::npos;
}

// A whole number of at most 20 digits that fits 64 bits.
static bool SerialNumber(const std::string& text, uint64_t* value)
{
    // strtoull by itself would skip leading blanks and accept a minus sign, wrapping -1 to the
    // largest value; the digit test keeps both from reaching it.
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // strtoull sets errno on overflow but does not clear it on success, so a value left from an
    // earlier call would look like a failure. The largest 64-bit number, 18446744073709551615, has
    // 20 digits too, so the length test alone cannot catch 99999999999999999999; ERANGE does.
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    *value = v;
    return errno == 0;
}

// Compares without regard to case. Equal lengths are settled first, which keeps b[i] within the
// text in the loop.
static bool SameText(const std::string& a, const char* b)
{
    if (a.size() != std::strlen(b))
        return false;
    // tolower is undefined for negative values other than EOF, and a char above 127 may be
    // negative, hence the casts.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

static bool StartsWithText(const std::string& a, const char* prefix)
{
    return a.size() >= std::strlen(prefix) && SameText(a.substr(0, std::strlen(prefix)), prefix);
}

// A gang's run is an update that starts the new code, read from the
// engine's log at its usual level: that is what a passed run shows. The
// engine's options are taken as it reads them (any case). Those that make
// a run something else are refused with the reason; those that only say
// how to reach the device or how carefully to write pass on. Any other
// word is refused too: it is not an engine option the gang knows.
static std::string EngineOptionRefusal(const std::string& word)
{
    // These pass as whole words in any case, so "-WIPE" is taken and "-wipe2" is not. An option in
    // neither this list, the two numbered forms below nor the refused table ends at the last
    // return, so a new engine option must be entered here before --engine takes it.
    static const char* const passed[] = {"-wipe",       "-bin",       "-hex",        "-Verify",     "-allowcrp",
                                         "-control",    "-controlswap", "-controlinv", "-boothold", "-halfduplex",
                                         "-writedelay", "-NXPARM",    "-PHILIPSARM"};
    for (const char* name : passed)
        if (SameText(word, name))
            return "";
    // What follows the six characters of "-debug"; empty for the bare word, which is accepted as
    // it stands.
    std::string digits = word.size() > 6 ? word.substr(6) : "";
    // "-try20" leaves "20" and passes; a bare "-try" or "-try0" has no positive number and goes on
    // to be refused.
    if (StartsWithText(word, "-try") && PositiveNumber(word.substr(4), 6))
        return "";
    // PositiveNumber runs before stoi and limits it to six digits, so stoi can neither throw nor
    // overflow. "-debug3" passes here; "-debug1" and "-debugx" fall through to the "-debug" row of
    // the table, which gives the reason.
    if (StartsWithText(word, "-debug") && (digits.empty() || (PositiveNumber(digits, 6) && std::stoi(digits) >= 2)))
        return "";
    const struct {
        const char* name;
        // True matches any word that begins with the name, for options that carry a value; false
        // needs the whole word, so "-term" does not catch "-termonly".
        bool prefix;
        const char* why;
    } refused[] = {
        {"-detectonly", false, "it only identifies the part and programs nothing"},
        {"-verifyonly", false, "it only compares the flash and programs nothing"},
        {"-readflash=", true, "it only reads the flash and programs nothing"},
        {"-donotstart", false, "the new code is not started, and a passed run starts it"},
        {"-debug", true, "a log level below 2 hides the lines the record is made of (part, unique ID, the "
                         "download's end)"},
        {"-term", false, "a terminal after the update has no place on a line"},
        {"-termonly", false, "a terminal has no place on a line"},
        {"-localecho", false, "a terminal has no place on a line"},
        {"-logfile", false, "a terminal has no place on a line"},
        {"-nosync", false, "every device on a line is synchronised first"},
        {"-ADARM", false, "the gang programs NXP LPC parts only"},
    };
    for (const auto& r : refused)
        if (r.prefix ? StartsWithText(word, r.name) : SameText(word, r.name))
            return "--engine does not take " + word + ": " + r.why;
    return "--engine does not take " + word + ": not a zozededa option the gang passes on";
}

// An empty text passes, so the caller tests the length as well.
static bool HexDigits(const std::string& text)
{
    return text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// Splits at runs of blanks and tabs, with no quoting, so an engine option cannot contain a blank.
// No word in the result is empty, which lets the caller look at word[0].
static std::vector<std::string> SplitWords(const std::string& text)
{
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t start = text.find_first_not_of(" \t", at);
        if (start == std::string::npos)
            break;
        std::size_t end = text.find_first_of(" \t", start);
        if (end == std::string::npos)
            end = text.size();
        words.push_back(text.substr(start, end - start));
        at = end;
    }
    return words;
}

// The largest number `format` holds.
static uint64_t SerialFormatLargest(const SerialFormat& format)
{
    // Tries the bits from the highest down and keeps each one that still fits. If 999 were the
    // largest, 512, 256, 128, 64 and 32 stay (992), 16 and 8 would pass it, and 4, 2 and 1
    // complete 999. This relies on every number below a fitting one fitting too.
    uint64_t largest = 0;
    for (int bit = 63; bit >= 0; --bit)
        if (SerialFits(largest | (uint64_t(1) << bit), format))
            largest |= uint64_t(1) << bit;
    return largest;
}

// The serial options together: what is refused at start.
static std::string SerialOptionsProblem(GangOptions& options, bool rangeGiven)
{
    // A range without --serial would have no effect, so it is refused rather than ignored.
    if (options.Serial.empty())
        return rangeGiven ? "--serial-first and --serial-last need --serial" : "";
    if (options.LineDb.empty())
        return "--serial needs --line-db: the numbers are kept in the line's database";
    // Fills SerialAt, whose Format the steps below read; it has to come before the largest number
    // is worked out.
    std::string problem = ParseSerialOption(options.Serial, &options.SerialAt);
    if (problem.empty())
        problem = SerialOverlapAtStart(options.SerialAt);
    if (!problem.empty())
        return problem;
    // Without --serial-last, the numbers go as far as the format and the
    // database reach.
    if (!options.SerialLastGiven)
        options.SerialLast = std::min(LineDbLargestSerial, SerialFormatLargest(options.SerialAt.Format));
    for (uint64_t number : {options.SerialFirst, options.SerialLast}) {
        problem = SerialFitError(number, options.SerialAt.Format);
        if (!problem.empty())
            return problem;
    }
    // Equal ends are allowed and leave a range of one number.
    if (options.SerialFirst > options.SerialLast)
        return "the first serial number " + std::to_string(options.SerialFirst) + " is past the last, " +
               std::to_string(options.SerialLast);
    // Only a given --serial-last can get here, as the derived one is capped at this limit. The
    // first number needs no test of its own, being no greater than the last.
    if (options.SerialLast > LineDbLargestSerial)
        return "--serial-last " + std::to_string(options.SerialLast) + " is past the largest number the line "
               "database holds, " + std::to_string(LineDbLargestSerial);
    return "";
}

// Expects a fresh GangOptions: ports are appended, and the duplicate test pairs Ports with a list
// that starts empty. A repeated option replaces its earlier value.
std::string ParseGangOptions(int argc, const char* const argv[], GangOptions* options)
{
    std::vector<std::string> plain;
    bool optionsEnded = false;
    bool serialRange = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // The text behind the option's "="; each branch has already matched that prefix, so the
        // substr is in range.
        auto value = [&a](const char* name) { return a.substr(std::strlen(name)); };
        // Words with a single dash count as plain too, and become the firmware or a port.
        if (optionsEnded || a.size() < 2 || a.compare(0, 2, "--") != 0) {
            plain.push_back(a);
        } else if (a == "--") {
            // Only the first "--" is dropped. Everything after it is plain, so a firmware file
            // whose name begins with "--" can be given.
            optionsEnded = true;
        } else if (a.compare(0, 7, "--baud=") == 0) {
            options->Baud = value("--baud=");
            if (!PositiveNumber(options->Baud, 8))
                return "--baud needs a positive whole number: " + a;
        } else if (a.compare(0, 6, "--osc=") == 0) {
            options->Oscillator = value("--osc=");
            if (!PositiveNumber(options->Oscillator, 5))
                return "--osc needs the crystal in kHz, at most 5 digits: " + a;
        } else if (a.compare(0, 9, "--engine=") == 0) {
            // Replaces the default "-wipe" rather than adding to it: with an empty --engine= the
            // engine gets no -wipe.
            options->EngineOptions = SplitWords(value("--engine="));
            for (const std::string& word : options->EngineOptions) {
                if (word[0] != '-')
                    return "--engine takes zozededa options only (each starting with -): " + word;
                std::string refusal = EngineOptionRefusal(word);
                if (!refusal.empty())
                    return refusal;
            }
        } else if (a.compare(0, 9, "--record=") == 0) {
            options->Record = value("--record=");
            if (options->Record.empty())
                return "--record needs a file name";
        } else if (a.compare(0, 16, "--expect-sha256=") == 0) {
            std::string hex = value("--expect-sha256=");
            if (hex.size() != 64 || !HexDigits(hex))
                return "--expect-sha256 needs the firmware file's sha256 as 64 hex digits: " + a;
            // Stored in lower case, so that a later comparison need not care how the digits were
            // typed.
            for (char& c : hex)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            options->ExpectSha256 = hex;
        } else if (a.compare(0, 10, "--line-db=") == 0) {
            options->LineDb = value("--line-db=");
            std::string problem = LineDbUrlProblem(options->LineDb);
            if (!problem.empty())
                return problem;
        } else if (a.compare(0, 10, "--station=") == 0) {
            options->Station = value("--station=");
            if (options->Station.empty())
                return "--station needs a name";
        } else if (a.compare(0, 9, "--serial=") == 0) {
            options->Serial = value("--serial=");
            if (options->Serial.empty())
                return "--serial needs ADDRESS[,FORMAT]";
        } else if (a.compare(0, 15, "--serial-first=") == 0) {
            if (!SerialNumber(value("--serial-first="), &options->SerialFirst))
                return "--serial-first needs a whole number that fits 64 bits: " + a;
            serialRange = true;
        } else if (a.compare(0, 14, "--serial-last=") == 0) {
            if (!SerialNumber(value("--serial-last="), &options->SerialLast))
                return "--serial-last needs a whole number that fits 64 bits: " + a;
            options->SerialLastGiven = serialRange = true;
        } else if (a == "--no-verify") {
            options->Verify = false;
        } else if (a == "--continuous") {
            options->Continuous = true;
        } else if (a == "--window") {
            options->Window = true;
        } else if (a == "--help") {
            options->Help = true;
            // Returns at once, so --help needs no firmware or port and later words are not looked
            // at; a mistake before it is still reported.
            return "";
        } else {
            return "unknown option: " + a;
        }
    }
    // Waits until all words are read, so --serial, its range and --line-db may come in any order.
    std::string serialProblem = SerialOptionsProblem(*options, serialRange);
    if (!serialProblem.empty())
        return serialProblem;
    if (plain.size() < 2)
        return plain.empty() ? "no firmware file and no port given" : "no port given";
    options->Firmware = plain[0];
    // A port is the device it opens: COM3, com3, COM3: and \\.\COM3 are one
    // port on Windows, so are a link and its device on POSIX. Blanks around
    // a name (from a batch file's variable) are not part of it.
    std::vector<std::string> devices;
    for (std::size_t i = 1; i < plain.size(); ++i) {
        std::string port = plain[i];
        // For a name of blanks only, the search gives npos and the erase empties the text; the
        // next search gives npos again, and npos + 1 is 0, so that erase is harmless. The empty
        // name is then refused.
        port.erase(0, port.find_first_not_of(" \t"));
        port.erase(port.find_last_not_of(" \t") + 1);
        if (port.empty())
            return "empty port name: \"" + plain[i] + "\"";
        std::string device = PortOpenedDevice(port);
        // devices[k] and Ports[k] belong to the same port: the device is what is compared, the
        // name as given is what the message shows and the engine receives.
        for (std::size_t k = 0; k < devices.size(); ++k)
            if (devices[k] == device)
                return "port given twice: " + options->Ports[k] + " and " + port;
        devices.push_back(device);
        options->Ports.push_back(port);
    }
    return "";
}

bool FirmwareIsBinary(const std::string& name)
{
    if (name.size() < 4)
        return false;
    std::string tail = name.substr(name.size() - 4);
    // Folds A to Z by hand, so the locale plays no part: 'B' (66) becomes 'b' (98).
    for (char& c : tail)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return tail == ".bin";
}

// With the defaults, firmware fw.hex and port COM3, the result is program, -wipe, -Verify, -hex,
// fw.hex, COM3, 115200, 14746.
std::vector<std::string> EngineArguments(const GangOptions& options, const std::string& program,
                                         const std::string& port)
{
    std::vector<std::string> args = {program};
    bool tryGiven = false;
    bool formatGiven = false;
    bool verifyGiven = false;
    for (const std::string& word : options.EngineOptions) {
        args.push_back(word);
        tryGiven = tryGiven || word.compare(0, 4, "-try") == 0;
        formatGiven = formatGiven || word == "-hex" || word == "-bin";
        verifyGiven = verifyGiven || SameText(word, "-Verify");
    }
    // Every copy to flash compared on the device, unless --no-verify.
    if (options.Verify && !verifyGiven)
        args.push_back("-Verify");
    // The file's format by its name, as the window picks it: a ".bin" file
    // is binary, everything else Intel HEX; --engine may name either.
    if (!formatGiven)
        args.push_back(FirmwareIsBinary(options.Firmware) ? "-bin" : "-hex");
    // Line mode: each process listens for a device for a few seconds; the
    // gang starts the next one when it gave up.
    if (options.Continuous && !tryGiven)
        args.push_back("-try20");
    // These four are told apart by position alone, so their order matters, and options go before
    // them.
    args.insert(args.end(),
                {options.ImagePath.empty() ? options.Firmware : options.ImagePath, port, options.Baud,
                 options.Oscillator});
    return args;
}
