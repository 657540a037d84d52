// The formatting half of the console writer, the same on every platform.
#include "console/console_output.h"

#include <chrono>
#include <cstdarg>
#include <string>

// Formats into a stack buffer, or a heap string for long text, before handing it to
// ConsoleWriteTo; a separate timer decides whether progress dots can wait.
void ConsolePrintf(std::FILE* stream, const char* format, ...)
{
    char small[512];
    va_list args;
    va_start(args, format);
    int count = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (count < 0)
        return;
    // The count excludes the terminator, so 511 characters fit here and 512 need the second pass.
    if (static_cast<std::size_t>(count) < sizeof small) {
        ConsoleWriteTo(stream, small, static_cast<std::size_t>(count));
        return;
    }
    std::string text(static_cast<std::size_t>(count) + 1, '\0');
    // The first pass consumed args, so the list must be restarted.
    va_start(args, format);
    std::vsnprintf(&text[0], text.size(), format, args);
    va_end(args);
    ConsoleWriteTo(stream, text.data(), static_cast<std::size_t>(count));
}

bool ProgressDotsMayWait(const char* text, std::size_t length)
{
    const auto flushEvery = std::chrono::milliseconds(250);
    using Clock = std::chrono::steady_clock;
    static Clock::time_point lastWrite;
    bool dots = length > 0;
    for (std::size_t i = 0; i < length && dots; ++i)
        dots = text[i] == '.';
    Clock::time_point now = Clock::now();
    if (dots && now - lastWrite < flushEvery)
        return true;
    // Only a false answer moves the time: dots 100 and 200 ms later wait, dots at 300 ms do not.
    lastWrite = now;
    return false;
}
