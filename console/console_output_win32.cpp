// The console writer on Windows. A console shows UTF-8 text through
// WriteConsoleW, whatever its code page (printf would hand the UTF-8 bytes
// to the code page and show "ÐŸÑ€Ð¾" for "Про"); a pipe or a file gets
// the UTF-8 bytes unchanged.
#include "console/console_output.h"

#include <windows.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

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

// The UTF-16 of `length` bytes: each valid UTF-8 sequence as its
// character, any other byte through the console's code page (never U+FFFD).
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

// An incomplete sequence from the last console write, per stream.
std::string Pending[2];

void WriteToConsole(HANDLE console, std::string* pending, const char* text, std::size_t length)
{
    std::string whole = *pending + std::string(text, length);
    std::size_t ready = WholeSequences(whole.data(), whole.size());
    *pending = whole.substr(ready);
    if (ready == 0)
        return;
    std::vector<wchar_t> wide = WideOf(whole.data(), ready);
    DWORD written = 0;
    if (!wide.empty())
        WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
}

}  // namespace

void ConsoleWriteTo(std::FILE* stream, const char* text, std::size_t length)
{
    bool error = stream == stderr;
    HANDLE output = GetStdHandle(error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (output != INVALID_HANDLE_VALUE && output != nullptr && GetConsoleMode(output, &mode)) {
        std::fflush(stream);
        WriteToConsole(output, &Pending[error ? 1 : 0], text, length);
        return;
    }
    std::fwrite(text, 1, length, stream);
    std::fflush(stream);
    if (std::ferror(stream))
        std::clearerr(stream);
}

namespace {

std::atomic<bool> QuickEditChanged{false};
DWORD InputModeBefore = 0;

}  // namespace

void ConsoleQuickEditOff()
{
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (QuickEditChanged.load() || input == INVALID_HANDLE_VALUE || input == nullptr ||
        !GetConsoleMode(input, &mode) || !(mode & ENABLE_QUICK_EDIT_MODE))
        return;
    InputModeBefore = mode;
    // ENABLE_EXTENDED_FLAGS makes the console take the QuickEdit bit as given.
    DWORD off = (mode | ENABLE_EXTENDED_FLAGS) & ~static_cast<DWORD>(ENABLE_QUICK_EDIT_MODE);
    if (SetConsoleMode(input, off))
        QuickEditChanged = true;
}

void ConsoleQuickEditRestore()
{
    if (!QuickEditChanged.exchange(false))
        return;
    SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), InputModeBefore | ENABLE_EXTENDED_FLAGS);
}
