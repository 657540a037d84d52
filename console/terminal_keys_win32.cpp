// The terminal's keyboard on Windows (-term, engine/terminal.cpp). A console
// is put into raw input through the console API (no line input, no echo, no
// processed input, so Ctrl-C and ESC arrive as keys) and read as key events
// without waiting; a key's character goes on as UTF-8. A pipe is read as far
// as it holds bytes (PeekNamedPipe), a file to its end.
#include <windows.h>

#include "console/console_platform.h"

namespace {

bool Raw = false;
DWORD SavedMode = 0;

HANDLE Input() { return GetStdHandle(STD_INPUT_HANDLE); }

bool IsConsole(HANDLE input)
{
    DWORD mode = 0;
    return input != INVALID_HANDLE_VALUE && input != nullptr && GetConsoleMode(input, &mode);
}

// One UTF-16 unit as UTF-8 (a lone surrogate half is dropped).
int Utf8Of(wchar_t unit, unsigned char* out)
{
    if (unit >= 0xD800 && unit <= 0xDFFF)
        return 0;
    return WideCharToMultiByte(CP_UTF8, 0, &unit, 1, reinterpret_cast<char*>(out), 4, nullptr, nullptr);
}

int ReadConsoleKeys(HANDLE input, unsigned char* buffer, int maximum)
{
    int count = 0;
    while (count + 4 <= maximum) {
        DWORD waiting = 0;
        if (!GetNumberOfConsoleInputEvents(input, &waiting))
            return count > 0 ? count : -1;
        if (waiting == 0)
            break;
        INPUT_RECORD record;
        DWORD read = 0;
        if (!ReadConsoleInputW(input, &record, 1, &read) || read == 0)
            break;
        if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown)
            continue;
        wchar_t unit = record.Event.KeyEvent.uChar.UnicodeChar;
        if (unit == 0)
            continue;  // a key without a character (shift, arrows)
        for (WORD repeat = record.Event.KeyEvent.wRepeatCount; repeat > 0 && count + 4 <= maximum; --repeat)
            count += Utf8Of(unit, buffer + count);
    }
    return count;
}

}  // namespace

void TerminalKeysBegin()
{
    HANDLE input = Input();
    if (Raw || !IsConsole(input) || !GetConsoleMode(input, &SavedMode))
        return;
    DWORD raw = SavedMode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT);
    Raw = SetConsoleMode(input, raw) != 0;
}

int TerminalKeysRead(unsigned char* buffer, int maximum)
{
    HANDLE input = Input();
    if (input == INVALID_HANDLE_VALUE || input == nullptr)
        return -1;
    if (IsConsole(input))
        return ReadConsoleKeys(input, buffer, maximum);
    DWORD read = 0;
    if (GetFileType(input) == FILE_TYPE_PIPE) {
        DWORD available = 0;
        if (!PeekNamedPipe(input, nullptr, 0, nullptr, &available, nullptr))
            return -1;  // the writer closed the pipe
        if (available == 0)
            return 0;
        DWORD wanted = available < static_cast<DWORD>(maximum) ? available : static_cast<DWORD>(maximum);
        if (!ReadFile(input, buffer, wanted, &read, nullptr))
            return -1;
        return static_cast<int>(read);
    }
    if (!ReadFile(input, buffer, static_cast<DWORD>(maximum), &read, nullptr) || read == 0)
        return -1;
    return static_cast<int>(read);
}

void TerminalKeysEnd()
{
    if (!Raw)
        return;
    SetConsoleMode(Input(), SavedMode);
    Raw = false;
}
