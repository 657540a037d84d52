// Text to the user's console, shared by the console program and the gang:
// console_output_posix.cpp and console_output_win32.cpp. The text is UTF-8.
// On Windows a console shows it through WriteConsoleW, whatever its code
// page; a pipe or a file gets the UTF-8 bytes unchanged, as on POSIX.
#pragma once

#include <cstddef>
#include <cstdio>

// Writes text to `stream` (stdout or stderr) at once. A stream that went
// away loses the text, and the program goes on.
void ConsoleWriteTo(std::FILE* stream, const char* text, std::size_t length);

// printf into ConsoleWriteTo.
void ConsolePrintf(std::FILE* stream, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// The console program's progress dots (one per data line, about 180 a
// second at 115200 baud, a block of 20 about every 110 ms) go out
// together, at most every 250 ms: a write each cost the program a system
// call, and a reading gang a wake-up. True when `text` is dots only and the
// last text went out less than 250 ms ago: it may wait, and goes out before
// the next text that does not (the same bytes in the same order). False otherwise, and now counts as
// the last text's time.
bool ProgressDotsMayWait(const char* text, std::size_t length);

// QuickEdit off for the run, on a Windows console: a selection made with
// the mouse would otherwise stop every write to the console (and with it an
// update, or the gang's reading of its engines) until it ends. Restore puts
// the console's input mode back as it was; it may be called from a signal
// handler. Nothing elsewhere.
void ConsoleQuickEditOff();
void ConsoleQuickEditRestore();
