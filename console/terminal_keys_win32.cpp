// The terminal's keyboard on Windows (-term, engine/terminal.cpp). A console
// is put into raw input through the console API (no line input, no echo, no
// processed input, so Ctrl-C and ESC arrive as keys) and read as key events
// without waiting; a key's character goes on as UTF-8, the arrow, Home,
// End, Insert, Delete and page keys as the ANSI sequences a Linux terminal
// sends (ESC [ A ...), Ctrl-@ as 0x00. Any other input (a pipe, a file) is
// read by a thread of its own with blocking reads, into a store that
// ReadKeys empties: a pipe cannot be asked how much it holds everywhere
// (Wine refuses PeekNamedPipe on them). When the store is full the thread
// waits until ReadKeys takes from it: piped keys are never dropped.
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

// The sequence a Linux terminal sends for a key without a character, or
// null.
const char* SequenceOf(WORD key)
{
    switch (key) {
    case VK_UP: return "\x1B[A";
    case VK_DOWN: return "\x1B[B";
    case VK_RIGHT: return "\x1B[C";
    case VK_LEFT: return "\x1B[D";
    case VK_HOME: return "\x1B[H";
    case VK_END: return "\x1B[F";
    case VK_INSERT: return "\x1B[2~";
    case VK_DELETE: return "\x1B[3~";
    case VK_PRIOR: return "\x1B[5~";
    case VK_NEXT: return "\x1B[6~";
    }
    return nullptr;
}

const int LongestKey = 4;  // a UTF-8 sequence or the longest ANSI sequence

int ReadConsoleKeys(HANDLE input, unsigned char* buffer, int maximum)
{
    int count = 0;
    while (count + LongestKey <= maximum) {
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
        const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
        wchar_t unit = key.uChar.UnicodeChar;
        const char* sequence = unit == 0 ? SequenceOf(key.wVirtualKeyCode) : nullptr;
        // Ctrl-@ (Ctrl-2, Ctrl-Space) has no character: it is 0x00.
        bool ctrlAt = unit == 0 && (key.dwControlKeyState & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED)) &&
                      (key.wVirtualKeyCode == '2' || key.wVirtualKeyCode == VK_SPACE);
        if (unit == 0 && !sequence && !ctrlAt)
            continue;  // a key without a character (shift, control)
        for (WORD repeat = key.wRepeatCount; repeat > 0 && count + LongestKey <= maximum; --repeat) {
            if (sequence) {
                for (const char* p = sequence; *p; ++p)
                    buffer[count++] = static_cast<unsigned char>(*p);
            } else if (ctrlAt) {
                buffer[count++] = 0;
            } else {
                count += Utf8Of(unit, buffer + count);
            }
        }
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
        // A full store waits until the terminal takes from it.
        DWORD kept = 0;
        for (;;) {
            DWORD room = sizeof Store - Stored;
            DWORD part = read - kept < room ? read - kept : room;
            CopyMemory(Store + Stored, buffer + kept, part);
            Stored += part;
            kept += part;
            if (kept == read)
                break;
            LeaveCriticalSection(&StoreLock);
            Sleep(5);
            EnterCriticalSection(&StoreLock);
        }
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
