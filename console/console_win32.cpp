// The console program's entry and output on Windows. The arguments arrive
// as UTF-16 (wmain, linked with -municode: the same splitting of the command
// line as main) and go on as UTF-8, so that C:\Прошивки\демо.hex or
// C:\Users\Łukasz\fw.hex reach the engine as typed instead of in the legacy
// code page, which turns what it cannot hold into question marks.
//
// Log text is UTF-8. A console shows it through WriteConsoleW, whatever its
// code page; a pipe or a file gets the UTF-8 bytes unchanged. A byte that is
// not part of valid UTF-8 (a device's own bytes in the terminal) shows as
// the console code page's character for it, not as U+FFFD.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "console/console_platform.h"

namespace {

std::string Utf8(const wchar_t* wide)
{
    int count = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (count <= 0)
        return std::string();
    std::string text(static_cast<std::size_t>(count), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, &text[0], count, nullptr, nullptr);
    text.resize(static_cast<std::size_t>(count) - 1);
    return text;
}

// Length of the start of `text` that holds whole UTF-8 sequences only; the
// rest (at most three bytes) waits for the next write.
std::size_t WholeSequences(const char* text, std::size_t length)
{
    std::size_t back = 0;
    while (back < length && back < 4 &&
           (static_cast<unsigned char>(text[length - 1 - back]) & 0xC0) == 0x80)
        ++back;
    if (back == length)
        return length;  // no lead byte: not UTF-8, pass it on as it is
    unsigned char lead = static_cast<unsigned char>(text[length - 1 - back]);
    std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return need > back + 1 ? length - 1 - back : length;
}

std::string Pending;  // an incomplete sequence from the last console write

// The UTF-16 of `length` bytes: each valid UTF-8 sequence as its
// character, any other byte through the console's code page.
std::vector<wchar_t> WideOf(const char* bytes, std::size_t length)
{
    std::vector<wchar_t> wide;
    UINT codePage = GetConsoleOutputCP();
    std::size_t at = 0;
    while (at < length) {
        unsigned char lead = static_cast<unsigned char>(bytes[at]);
        int need = lead < 0x80 ? 1 : lead >= 0xF0 && lead < 0xF5 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
        wchar_t units[2];
        int count = 0;
        if (need > 0 && at + static_cast<std::size_t>(need) <= length)
            count = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes + at, need, units, 2);
        if (count <= 0) {
            need = 1;
            count = MultiByteToWideChar(codePage == CP_UTF8 ? 437 : codePage, 0, bytes + at, 1, units, 2);
        }
        wide.insert(wide.end(), units, units + (count > 0 ? count : 0));
        at += static_cast<std::size_t>(need);
    }
    return wide;
}

void WriteToConsole(HANDLE console, const char* text, std::size_t length)
{
    std::string whole = Pending + std::string(text, length);
    std::size_t ready = WholeSequences(whole.data(), whole.size());
    Pending = whole.substr(ready);
    if (ready == 0)
        return;
    std::vector<wchar_t> wide = WideOf(whole.data(), ready);
    DWORD written = 0;
    if (!wide.empty())
        WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
}

}  // namespace

int wmain(int argc, wchar_t* argv[])
{
    std::vector<std::string> texts;
    for (int i = 0; i < argc; ++i)
        texts.push_back(Utf8(argv[i]));
    std::vector<char*> utf8Argv;
    for (std::string& text : texts)
        utf8Argv.push_back(&text[0]);
    utf8Argv.push_back(nullptr);
    return ConsoleMain(argc, utf8Argv.data());
}

void ConsoleWrite(const char* text, std::size_t length)
{
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (output != INVALID_HANDLE_VALUE && output != nullptr && GetConsoleMode(output, &mode)) {
        WriteToConsole(output, text, length);
        return;
    }
    std::fwrite(text, 1, length, stdout);
    std::fflush(stdout);
    if (std::ferror(stdout))
        std::clearerr(stdout);
}
