// The terminal's keyboard on Windows (-term, engine/terminal.cpp). A console
// is put into raw input through the console API (no line input, no echo, no
// processed input, so Ctrl-C and ESC arrive as keys) and read as key events
// without waiting; a key's character goes on as UTF-8. Any other input (a
// pipe, a file) is read by a thread of its own with blocking reads, into a
// store that ReadKeys empties: a pipe cannot be asked how much it holds
// everywhere (Wine refuses PeekNamedPipe on them).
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

// The reading thread's store: bytes read and not yet taken, and whether the
// input has ended. Guarded by StoreLock.
CRITICAL_SECTION StoreLock;
unsigned char Store[4096];
DWORD Stored = 0;
bool InputEnded = false;
HANDLE Reader = nullptr;

DWORD WINAPI ReadInput(void*)
{
    HANDLE input = Input();
    unsigned char buffer[256];
    for (;;) {
        DWORD read = 0;
        bool ok = ReadFile(input, buffer, sizeof buffer, &read, nullptr) && read > 0;
        EnterCriticalSection(&StoreLock);
        if (!ok) {
            InputEnded = true;
            LeaveCriticalSection(&StoreLock);
            return 0;
        }
        DWORD room = sizeof Store - Stored;
        DWORD kept = read < room ? read : room;  // a full store drops what no one took
        CopyMemory(Store + Stored, buffer, kept);
        Stored += kept;
        LeaveCriticalSection(&StoreLock);
    }
}

int TakeStored(unsigned char* buffer, int maximum)
{
    if (!Reader) {
        InitializeCriticalSection(&StoreLock);
        Reader = CreateThread(nullptr, 0, ReadInput, nullptr, 0, nullptr);
        if (!Reader)
            return -1;
    }
    EnterCriticalSection(&StoreLock);
    int count = Stored < static_cast<DWORD>(maximum) ? static_cast<int>(Stored) : maximum;
    CopyMemory(buffer, Store, count);
    MoveMemory(Store, Store + count, Stored - count);
    Stored -= count;
    bool ended = InputEnded && count == 0;
    LeaveCriticalSection(&StoreLock);
    return ended ? -1 : count;
}

}  // namespace

void TerminalKeysBegin()
{
    HANDLE input = Input();
    if (Raw || !IsConsole(input) || !GetConsoleMode(input, &SavedMode))
        return;
    FlushConsoleInputBuffer(input);  // keys typed during the update are not for the new code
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
    return TakeStored(buffer, maximum);
}

void TerminalKeysEnd()
{
    if (!Raw)
        return;
    SetConsoleMode(Input(), SavedMode);
    Raw = false;
}
