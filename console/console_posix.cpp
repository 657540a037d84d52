// The console program's entry and output on POSIX: arguments and output are
// bytes, UTF-8 passes through unchanged.
#include <cstdio>

#include "console/console_output.h"
#include "console/console_platform.h"
#include "engine/file_access.h"

int main(int argc, char* argv[])
{
    OpenMissingStandardFiles();
    return ConsoleMain(argc, argv);
}

void ConsoleWrite(const char* text, std::size_t length)
{
    ConsoleWriteTo(stdout, text, length);
}

void TerminalShow(const char* bytes, std::size_t length)
{
    ConsoleWriteTo(stdout, bytes, length);
}

void WatchGangStop(void (*)()) {}
