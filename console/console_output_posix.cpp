// The console writer on POSIX: UTF-8 bytes pass through unchanged.
#include "console/console_output.h"

void ConsoleWriteTo(std::FILE* stream, const char* text, std::size_t length)
{
    if (stream != stdout)
        std::fflush(stdout);  // what waits there (progress dots) comes first
    std::fwrite(text, 1, length, stream);
    std::fflush(stream);
    if (std::ferror(stream))
        std::clearerr(stream);
}

void ConsoleQuickEditOff() {}
void ConsoleQuickEditRestore() {}
