// The console program's entry and output on POSIX: arguments and output are
// bytes, UTF-8 passes through unchanged.
#include <cstdio>

#include "console/console_platform.h"
#include "engine/file_access.h"

int main(int argc, char* argv[])
{
    OpenMissingStandardFiles();
    return ConsoleMain(argc, argv);
}

void ConsoleWrite(const char* text, std::size_t length)
{
    std::fwrite(text, 1, length, stdout);
    std::fflush(stdout);
    if (std::ferror(stdout))
        std::clearerr(stdout);
}
