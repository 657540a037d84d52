// The console program's entry and output on POSIX: arguments and output are
// bytes, UTF-8 passes through unchanged.
#include <chrono>
#include <cstdio>

#include "console/console_output.h"
#include "console/console_platform.h"
#include "engine/file_access.h"

int main(int argc, char* argv[])
{
    OpenMissingStandardFiles();
    return ConsoleMain(argc, argv);
}

// The engine's progress dots (one per data line, about 180 a second at
// 115200 baud) wait in the stream's buffer and go out together at most
// every ProgressFlushMs: a write each cost the engine a system call, and
// a reading gang a wake-up, per line. Any other text goes out at once,
// with the dots before it.
static const int ProgressFlushMs = 100;

static bool OnlyDots(const char* text, std::size_t length)
{
    for (std::size_t i = 0; i < length; ++i)
        if (text[i] != '.')
            return false;
    return length > 0;
}

void ConsoleWrite(const char* text, std::size_t length)
{
    using Clock = std::chrono::steady_clock;
    static Clock::time_point lastWrite;
    Clock::time_point now = Clock::now();
    if (OnlyDots(text, length) && now - lastWrite < std::chrono::milliseconds(ProgressFlushMs)) {
        std::fwrite(text, 1, length, stdout);
        return;
    }
    lastWrite = now;
    ConsoleWriteTo(stdout, text, length);
}

void TerminalShow(const char* bytes, std::size_t length)
{
    ConsoleWriteTo(stdout, bytes, length);
}

void WatchGangStop(void (*)()) {}
