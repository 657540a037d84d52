// ESC during synchronisation on Windows ("Synchronizing (ESC to abort)"):
// while the engine synchronises, the console's key events are read without
// waiting and ESC asks the run to stop at its next attempt, as Escape does
// in the window. The console's mode is not changed: Ctrl-C stays the
// console's signal, handled as always. Standard input that is not a console
// (a pipe: the gang's channel) is left alone.
#include <windows.h>

#include <atomic>
#include <thread>

#include "console/console_platform.h"
#include "engine/hooks.h"

namespace {

std::atomic<bool> Watching{false};
std::thread Watcher;

void Watch(HANDLE input)
{
    while (Watching.load()) {
        DWORD waiting = 0;
        if (!GetNumberOfConsoleInputEvents(input, &waiting))
            return;
        if (waiting == 0) {
            Sleep(20);
            continue;
        }
        INPUT_RECORD record;
        DWORD read = 0;
        if (!ReadConsoleInputW(input, &record, 1, &read) || read == 0)
            return;
        if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown &&
            (record.Event.KeyEvent.wVirtualKeyCode == VK_ESCAPE || record.Event.KeyEvent.uChar.UnicodeChar == 0x1B))
            AbortPending = true;
    }
}

}  // namespace

void SyncKeysBegin()
{
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (Watching.load() || input == INVALID_HANDLE_VALUE || input == nullptr || !GetConsoleMode(input, &mode))
        return;
    Watching = true;
    Watcher = std::thread(Watch, input);
}

void SyncKeysEnd()
{
    if (!Watching.exchange(false))
        return;
    Watcher.join();
}

void SyncKeysEndFromSignal() {}
