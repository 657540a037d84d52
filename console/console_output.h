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

// QuickEdit off for the run, on a Windows console: a selection made with
// the mouse would otherwise stop every write to the console (and with it an
// update, or the gang's reading of its engines) until it ends. Restore puts
// the console's input mode back as it was; it may be called from a signal
// handler. Nothing elsewhere.
void ConsoleQuickEditOff();
void ConsoleQuickEditRestore();
