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

// The progress dots that may wait (ProgressDotsMayWait) wait in the
// stream's buffer; any other text flushes them out before it.
void ConsoleWrite(const char* text, std::size_t length)
{
    if (ProgressDotsMayWait(text, length)) {
        std::fwrite(text, 1, length, stdout);
        return;
    }
    ConsoleWriteTo(stdout, text, length);
}

void TerminalShow(const char* bytes, std::size_t length)
{
    ConsoleWriteTo(stdout, bytes, length);
}

void WatchGangStop(void (*)()) {}
