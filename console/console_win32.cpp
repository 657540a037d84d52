// The console program's entry and output on Windows. The arguments arrive
// as UTF-16 (wmain, linked with -municode: the same splitting of the command
// line as main) and go on as UTF-8, so that C:\Прошивки\демо.hex or
// C:\Users\Łukasz\fw.hex reach the engine as typed instead of in the legacy
// code page, which turns what it cannot hold into question marks.
//
// Log text is UTF-8 and goes out through the console writer
// (console_output_win32.cpp).
#include <windows.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "console/console_output.h"
#include "console/console_platform.h"

namespace {

std::string Utf8(const wchar_t* wide)
{
    int count = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (count <= 0)
        return std::string();
    std::string text(static_cast<std::size_t>(count), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, &text[0], count, nullptr, nullptr);
    text.resize(static_cast<std::size_t>(count) - 1);
    return text;
}

// The progress dots that may wait (ProgressDotsMayWait). A console writes
// each call of the C library at once, so they wait here, and go out in one
// write with the text that follows them.
std::string HeldDots;

void WriteHeldDots()
{
    if (HeldDots.empty())
        return;
    ConsoleWriteTo(stdout, HeldDots.data(), HeldDots.size());
    HeldDots.clear();
}

}  // namespace

int wmain(int argc, wchar_t* argv[])
{
    std::vector<std::string> texts;
    for (int i = 0; i < argc; ++i)
        texts.push_back(Utf8(argv[i]));
    std::vector<char*> utf8Argv;
    for (std::string& text : texts)
        utf8Argv.push_back(&text[0]);
    utf8Argv.push_back(nullptr);
    ConsoleQuickEditOff();
    int status = ConsoleMain(argc, utf8Argv.data());
    WriteHeldDots();
    ConsoleQuickEditRestore();
    return status;
}

void ConsoleWrite(const char* text, std::size_t length)
{
    HeldDots.append(text, length);
    if (!ProgressDotsMayWait(text, length))
        WriteHeldDots();
}

// The device's bytes are no UTF-8 text: a console shows them through its own
// code page (WriteConsoleA), one character for every byte of a single-byte
// code page, nothing held back; "chcp 65001" shows a device's UTF-8 text,
// "chcp 437" its CP437. Anywhere else they go out through the handle itself,
// past the C library's text mode, which would add a CR before every LF.
void TerminalShow(const char* bytes, std::size_t length)
{
    WriteHeldDots();
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (output == INVALID_HANDLE_VALUE || output == nullptr)
        return;
    std::fflush(stdout);
    DWORD mode = 0;
    bool console = GetConsoleMode(output, &mode) != 0;
    while (length > 0) {
        DWORD part = length > 65536 ? 65536 : static_cast<DWORD>(length);
        DWORD written = 0;
        BOOL ok = console ? WriteConsoleA(output, bytes, part, &written, nullptr)
                          : WriteFile(output, bytes, part, &written, nullptr);
        if (!ok || written == 0)
            return;  // a standard output that went away loses the bytes
        bytes += written;
        length -= written;
    }
}

void WatchGangStop(void (*onStop)())
{
    const wchar_t* name = _wgetenv(L"ROZ_GANG_STOP");
    HANDLE stop = name && *name ? OpenEventW(SYNCHRONIZE, FALSE, name) : nullptr;
    if (!stop)
        return;
    std::thread([stop, onStop] {
        if (WaitForSingleObject(stop, INFINITE) == WAIT_OBJECT_0)
            onStop();
        CloseHandle(stop);
    }).detach();
}
