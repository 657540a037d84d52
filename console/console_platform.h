// The console program's platform edge: its entry and its standard output.
// One platform file each: console_posix.cpp, console_win32.cpp.
#pragma once

#include <cstddef>

// The program proper (zozededa.cpp), called by the platform's entry with the
// arguments as UTF-8 texts. Returns the exit status.
int ConsoleMain(int argc, char* argv[]);

// Writes log text (UTF-8) to standard output at once. A standard output that
// went away loses the text, and the program goes on.
void ConsoleWrite(const char* text, std::size_t length);

// The device's bytes in the terminal (-term), unchanged and at once: a pipe
// or a file gets them as they are (on Windows in binary mode, no CR added);
// a Windows console shows each byte in the console's own code page.
void TerminalShow(const char* bytes, std::size_t length);

// The terminal's keyboard (-term): terminal_keys_posix.cpp,
// terminal_keys_win32.cpp. Begin puts standard input into raw mode when it is
// a terminal or console; Read returns the bytes typed without waiting (0 for
// none, -1 once the input has ended); End restores what Begin changed.
void TerminalKeysBegin();
int TerminalKeysRead(unsigned char* buffer, int maximum);
void TerminalKeysEnd();

// ESC during synchronisation: sync_keys_posix.cpp, sync_keys_win32.cpp.
// Begin watches standard input when it is a terminal or console (a pipe is
// left alone) and raises AbortPending for ESC; End stops watching and
// restores what Begin changed; EndFromSignal restores it from a signal
// handler before the program ends there.
void SyncKeysBegin();
void SyncKeysEnd();
void SyncKeysEndFromSignal();

// Run by roz4400-gang on Windows: calls `onStop` (from a thread of its own)
// when the gang sets the named event ROZ_GANG_STOP names, its Stop. Nothing
// on POSIX, where the gang sends SIGINT.
void WatchGangStop(void (*onStop)());
