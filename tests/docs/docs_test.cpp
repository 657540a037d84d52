// The documents against the program: every option of the engine's usage text
// and every failure code must be in docs/console.md and in the console
// program's manual page. The lists come from the program itself (the usage
// text zozededa prints, the failure words of the engine), so an option or a
// code added without its documentation fails here.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/failure_words.h"
#include "engine/nxp/lpc_parts.h"

namespace {

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The manual page as a reader sees its words: "\-" is a minus, font changes
// and the non-breaking marks go away.
std::string ManText(const std::string& source)
{
    std::string text = std::regex_replace(source, std::regex(R"(\\f[BIRP])"), "");
    text = std::regex_replace(text, std::regex(R"(\\\(en)"), "-");
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '-' || text[i + 1] == '%')) {
            if (text[i + 1] == '-')
                plain += '-';
            ++i;
            continue;
        }
        plain += text[i];
    }
    return plain;
}

struct Document {
    std::string name;
    std::string text;
};

std::vector<Document> Documents()
{
    const std::string root = ROZ_SOURCE_DIR;
    return {
        {"docs/console.md", ReadFile(root + "/docs/console.md")},
        {"packaging/man/zozededa.1", ManText(ReadFile(root + "/packaging/man/zozededa.1"))},
    };
}

bool IsNameCharacter(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

// `option` (lower case) in `text` as an option of its own: not the start of a
// longer one (-control in -controlswap) nor the end of one (--part).
bool MentionsOption(const std::string& text, const std::string& option)
{
    std::string lower = Lower(text);
    for (std::size_t at = lower.find(option); at != std::string::npos; at = lower.find(option, at + 1)) {
        bool startsWord = at == 0 || !IsNameCharacter(lower[at - 1]);
        std::size_t end = at + option.size();
        bool endsWord = end == lower.size() || !IsNameCharacter(lower[end]);
        if (startsWord && endsWord)
            return true;
    }
    return false;
}

// A number as a word: no digit right before or after it.
bool MentionsNumber(const std::string& text, int number)
{
    std::string digits = std::to_string(number);
    for (std::size_t at = text.find(digits); at != std::string::npos; at = text.find(digits, at + 1)) {
        bool before = at > 0 && std::isdigit(static_cast<unsigned char>(text[at - 1]));
        std::size_t end = at + digits.size();
        bool after = end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]));
        if (!before && !after)
            return true;
    }
    return false;
}

// What a program prints (standard output and error) for `arguments`.
std::string ProgramOutput(const std::string& program, const std::string& arguments = "")
{
    std::string output;
    FILE* pipe = popen(("'" + program + "' " + arguments + " 2>&1").c_str(), "r");
    if (!pipe)
        return output;
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, got);
    pclose(pipe);
    return output;
}

// The usage text as the console program prints it when run without arguments.
std::string UsageText() { return ProgramOutput(ROZ_ZOZEDEDA); }

// A manual page's section (from ".SH NAME" to the next ".SH"), as read.
std::string ManSection(const std::string& page, const std::string& name)
{
    std::string source = ReadFile(std::string(ROZ_SOURCE_DIR) + "/packaging/man/" + page);
    std::size_t at = source.find("\n.SH " + name + "\n");
    if (at == std::string::npos)
        return "";
    std::size_t end = source.find("\n.SH ", at + 1);
    return ManText(source.substr(at, end == std::string::npos ? std::string::npos : end - at));
}

// Every "--option" a usage text names is named in the manual page; the
// count of options found.
int ExpectManNamesOptions(const std::string& usage, const std::string& page)
{
    std::string man = ManText(ReadFile(std::string(ROZ_SOURCE_DIR) + "/packaging/man/" + page));
    std::regex option(R"(--[a-z-]+[a-z])");
    int options = 0;
    for (std::sregex_iterator it(usage.begin(), usage.end(), option), end; it != end; ++it, ++options)
        EXPECT_TRUE(MentionsOption(man, it->str())) << page << " does not name " << it->str();
    return options;
}

// The ".B N" entries of an EXIT STATUS section: the statuses it explains.
std::set<int> ManExitStatuses(const std::string& section)
{
    std::set<int> statuses;
    std::regex entry(R"(\n\.TP\n\.B (\d+)\n)");
    for (std::sregex_iterator it(section.begin(), section.end(), entry), end; it != end; ++it)
        statuses.insert(std::stoi((*it)[1].str()));
    return statuses;
}

// The options the usage text lists, each as the word a reader looks for:
// "-debug5" and "-try<n>" are -debug and -try, "-readflash=FILE" is
// -readflash.
std::set<std::string> UsageOptions(const std::string& usage)
{
    std::set<std::string> options;
    std::istringstream lines(usage.substr(std::min(usage.size(), usage.find("Options:"))));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, 8, "Options:") == 0)
            line = line.substr(8);
        std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] != '-')
            continue;
        std::size_t end = start + 1;
        while (end < line.size() && (std::isalnum(static_cast<unsigned char>(line[end])) || line[end] == '-'))
            ++end;
        std::string option = Lower(line.substr(start, end - start));
        while (option.size() > 2 && std::isdigit(static_cast<unsigned char>(option.back())))
            option.pop_back();
        options.insert(option);
    }
    return options;
}

std::string Words(int code)
{
    char text[300];
    FailureInWords(code, text, sizeof text);
    return text;
}

bool Known(int code) { return Words(code).find("unknown failure code") == std::string::npos; }

// The failure codes the engine names. A block of 256 codes that are all
// known is a boot-loader step whose low byte is the status: it counts as
// its base number (4352 for the unlock). Every other known code counts alone.
struct FailureCodes {
    std::vector<int> own;
    std::vector<int> stepBases;
};

FailureCodes EngineFailureCodes()
{
    FailureCodes codes;
    const int last = 0x10000;
    for (int code = 1; code < last; ++code) {
        if (!Known(code))
            continue;
        int base = code & ~0xFF;
        bool wholeBlock = base > 0;
        for (int status = 0; wholeBlock && status < 256; ++status)
            wholeBlock = Known(base + status);
        if (!wholeBlock) {
            codes.own.push_back(code);
        } else {
            codes.stepBases.push_back(base);
            code = base + 0xFF;
        }
    }
    return codes;
}

// "Reason: <words>.\n" -> "<words>".
std::string ReasonWords(int code)
{
    std::string words = Words(code);
    const std::string prefix = "Reason: ";
    if (words.compare(0, prefix.size(), prefix) == 0)
        words = words.substr(prefix.size());
    while (!words.empty() && (words.back() == '\n' || words.back() == '.'))
        words.pop_back();
    return words;
}

TEST(Docs, EveryOptionOfTheUsageTextIsDocumented)
{
    std::string usage = UsageText();
    std::set<std::string> options = UsageOptions(usage);
    ASSERT_GT(options.size(), 10u) << "the usage text was not read:\n" << usage;
    for (const Document& document : Documents())
        for (const std::string& option : options)
            EXPECT_TRUE(MentionsOption(document.text, option)) << document.name << " does not name " << option;
}

TEST(Docs, EveryFailureCodeIsDocumented)
{
    FailureCodes codes = EngineFailureCodes();
    ASSERT_FALSE(codes.own.empty());
    ASSERT_FALSE(codes.stepBases.empty());
    for (const Document& document : Documents()) {
        for (int code : codes.own)
            EXPECT_TRUE(MentionsNumber(document.text, code)) << document.name << " does not name failure " << code;
        for (int base : codes.stepBases)
            EXPECT_TRUE(MentionsNumber(document.text, base))
                << document.name << " does not name the failures from " << base << " (" << Words(base + 1) << ")";
        for (int status = 0; status < 255; ++status) {
            const char* name = IspStatusName(static_cast<uint8_t>(status));
            if (name) {
                EXPECT_NE(document.text.find(name), std::string::npos)
                    << document.name << " does not name the boot loader's status " << status << " " << name;
            }
        }
    }
}

// console.md's failure table: one row per code, first cell the number, with
// the program's own reason words, so that the table says what the log says.
TEST(Docs, ConsoleFailureTableCarriesTheReasonWords)
{
    std::string console = ReadFile(std::string(ROZ_SOURCE_DIR) + "/docs/console.md");
    FailureCodes codes = EngineFailureCodes();
    for (int code : codes.own) {
        // The exit status table has rows 1 to 3 too: any row of that number will do.
        std::regex row("\\n\\| " + std::to_string(code) + " \\|[^\\n]*");
        bool found = false;
        for (std::sregex_iterator it(console.begin(), console.end(), row), end; it != end && !found; ++it)
            found = it->str().find(ReasonWords(code)) != std::string::npos;
        EXPECT_TRUE(found) << "docs/console.md has no table row for " << code << " with the reason words \""
                           << ReasonWords(code) << "\"";
    }
    for (int base : codes.stepBases)
        EXPECT_TRUE(std::regex_search(console, std::regex("\\n\\| " + std::to_string(base) + " \\+ status \\|")))
            << "docs/console.md has no table row for " << base << " + status";
}

// Every place that gives the number of known parts gives the table's: the
// package description, the README, the console page and manual page.
TEST(Docs, PartCountIsThePartTables)
{
    const int parts = LpcPartRows - 1;  // row 0 is the unknown part
    const std::string root = ROZ_SOURCE_DIR;
    const struct {
        const char* Path;
        bool Man;
    } places[] = {
        {"cmake/packaging.cmake", false},
        {"README.md", false},
        {"docs/console.md", false},
        {"packaging/man/zozededa.1", true},
    };
    std::regex count(R"((\d+) known (LPC )?parts|knows (\d+) parts)");
    for (const auto& place : places) {
        std::string text = ReadFile(root + "/" + place.Path);
        if (place.Man)
            text = ManText(text);
        int found = 0;
        for (std::sregex_iterator it(text.begin(), text.end(), count), end; it != end; ++it) {
            ++found;
            std::string number = (*it)[1].matched ? (*it)[1].str() : (*it)[3].str();
            EXPECT_EQ(std::stoi(number), parts) << place.Path << ": \"" << it->str() << "\"";
        }
        EXPECT_GT(found, 0) << place.Path << " does not give the number of known parts";
    }
}

// The manual pages against the programs: every exit status of the console
// page's table in zozededa(1); every option and exit status the gang's
// usage names in roz4400-gang(1); every option and fault of the
// simulator's usage in roz4400-sim(1).
TEST(Docs, ManPagesNameEveryOptionAndExitStatus)
{
    std::string console = ReadFile(std::string(ROZ_SOURCE_DIR) + "/docs/console.md");
    std::size_t table = console.find("## Exit status");
    ASSERT_NE(table, std::string::npos);
    std::string exitTable = console.substr(table, console.find("\n## ", table + 1) - table);
    std::set<int> consoleStatuses;
    std::regex row(R"(\n\| (\d+) \|)");
    for (std::sregex_iterator it(exitTable.begin(), exitTable.end(), row), end; it != end; ++it)
        consoleStatuses.insert(std::stoi((*it)[1].str()));
    ASSERT_GT(consoleStatuses.size(), 4u);
    EXPECT_EQ(ManExitStatuses(ManSection("zozededa.1", "EXIT STATUS")), consoleStatuses);

#ifdef ROZ_GANG_PROGRAM
    {
        std::string usage = ProgramOutput(ROZ_GANG_PROGRAM, "--help");
        EXPECT_GT(ExpectManNamesOptions(usage, "roz4400-gang.1"), 5) << usage;
        std::smatch said;
        ASSERT_TRUE(std::regex_search(usage, said, std::regex(R"(Exit status: ([^\n]*))"))) << usage;
        std::string line = said[1].str();
        std::set<int> statuses;
        std::regex number(R"(\b(\d+)\b)");
        for (std::sregex_iterator it(line.begin(), line.end(), number), end; it != end; ++it)
            statuses.insert(std::stoi((*it)[1].str()));
        EXPECT_EQ(ManExitStatuses(ManSection("roz4400-gang.1", "EXIT STATUS")), statuses);
    }
#endif
#ifdef ROZ_SIM_PROGRAM
    {
        std::string usage = ProgramOutput(ROZ_SIM_PROGRAM, "--help");
        std::string man = ManText(ReadFile(std::string(ROZ_SOURCE_DIR) + "/packaging/man/roz4400-sim.1"));
        EXPECT_GT(ExpectManNamesOptions(usage, "roz4400-sim.1"), 8) << usage;
        std::size_t faults = usage.find("faults: ");
        ASSERT_NE(faults, std::string::npos) << usage;
        // The list's lines end with a comma, all but its last.
        std::string list;
        std::istringstream lines(usage.substr(faults + 8));
        for (std::string line; std::getline(lines, line);) {
            list += line + ",";
            if (line.empty() || line.back() != ',')
                break;
        }
        std::regex fault(R"(([a-z][a-z-]*[a-z])(=[^,]*)?,)");
        int named = 0;
        for (std::sregex_iterator it(list.begin(), list.end(), fault), end; it != end; ++it, ++named)
            EXPECT_NE(man.find((*it)[1].str()), std::string::npos)
                << "roz4400-sim.1 does not name the fault " << (*it)[1].str();
        EXPECT_GT(named, 15) << list;
    }
#endif
}

// Every link between the documents leads to a file that exists.
TEST(Docs, RelativeLinksLeadToFiles)
{
    namespace fs = std::filesystem;
    const fs::path root = ROZ_SOURCE_DIR;
    std::vector<fs::path> pages = {root / "README.md"};
    for (const fs::directory_entry& entry : fs::directory_iterator(root / "docs"))
        if (entry.path().extension() == ".md")
            pages.push_back(entry.path());
    std::regex link(R"(\]\(([^)#\s]+)(#[^)]*)?\))");
    for (const fs::path& page : pages) {
        std::string text = ReadFile(page.string());
        for (std::sregex_iterator it(text.begin(), text.end(), link), end; it != end; ++it) {
            std::string target = (*it)[1].str();
            if (target.find("://") != std::string::npos)
                continue;
            EXPECT_TRUE(fs::exists(page.parent_path() / target))
                << page.lexically_relative(root).string() << " links to a missing " << target;
        }
    }
}

}  // namespace
