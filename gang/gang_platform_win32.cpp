// roz4400-gang's system calls on Windows: CreateProcessW with three
// anonymous pipes and a command line quoted from the argument vector, reads
// that take only what PeekNamedPipe says is waiting. The children share the
// gang's console, so a Ctrl-C reaches each of them by itself.
#include <windows.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "gang/gang_platform.h"

struct GangChild {
    HANDLE Process = nullptr;
    HANDLE Input = nullptr;
    HANDLE Output[3] = {nullptr, nullptr, nullptr};
    bool Ended = false;
    int Status = 0;
};

static std::wstring Wide(const std::string& text)
{
    if (text.empty())
        return std::wstring();
    int length = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &wide[0], length);
    return wide;
}

static std::string Narrow(const std::wstring& text)
{
    if (text.empty())
        return std::string();
    int length = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0,
                                     nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &narrow[0], length, nullptr,
                        nullptr);
    return narrow;
}

// One argument as the C runtime's command-line parser reads it back:
// quotes around it when it has spaces, tabs or quotes; backslashes doubled
// only before a quote.
static void AppendQuoted(std::wstring* line, const std::wstring& argument)
{
    if (!line->empty())
        *line += L' ';
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) {
        *line += argument;
        return;
    }
    *line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"')
            line->append(backslashes * 2 + 1, L'\\');
        else
            line->append(backslashes, L'\\');
        backslashes = 0;
        *line += c;
    }
    line->append(backslashes * 2, L'\\');
    *line += L'"';
}

int wmain(int argc, wchar_t* argv[])
{
    std::vector<std::string> texts;
    for (int i = 0; i < argc; ++i)
        texts.push_back(Narrow(argv[i]));
    std::vector<char*> utf8Argv;
    for (std::string& text : texts)
        utf8Argv.push_back(&text[0]);
    utf8Argv.push_back(nullptr);
    return GangMain(argc, utf8Argv.data());
}

static std::string SystemWords(DWORD error)
{
    wchar_t text[256] = {};
    if (FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text, 256,
                       nullptr) == 0)
        return "error " + std::to_string(error);
    std::string words = Narrow(text);
    while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == '.'))
        words.pop_back();
    return words;
}

GangChild* GangSpawn(const std::vector<std::string>& args, std::string* error)
{
    SECURITY_ATTRIBUTES inherit = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE inRead, inWrite, outRead, outWrite, errRead, errWrite;
    if (!CreatePipe(&inRead, &inWrite, &inherit, 0)) {
        *error = SystemWords(GetLastError());
        return nullptr;
    }
    CreatePipe(&outRead, &outWrite, &inherit, 0);
    CreatePipe(&errRead, &errWrite, &inherit, 0);
    // The gang's own ends stay in the gang.
    SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);

    std::wstring line;
    for (const std::string& a : args)
        AppendQuoted(&line, Wide(a));
    std::wstring program = Wide(args[0]);
    STARTUPINFOW start;
    ZeroMemory(&start, sizeof start);
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = inRead;
    start.hStdOutput = outWrite;
    start.hStdError = errWrite;
    PROCESS_INFORMATION process;
    ZeroMemory(&process, sizeof process);
    BOOL ok = CreateProcessW(program.c_str(), &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start,
                             &process);
    DWORD failure = GetLastError();
    CloseHandle(inRead);
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    if (!ok) {
        *error = SystemWords(failure);
        CloseHandle(inWrite);
        CloseHandle(outRead);
        CloseHandle(errRead);
        return nullptr;
    }
    CloseHandle(process.hThread);
    GangChild* child = new GangChild;
    child->Process = process.hProcess;
    child->Input = inWrite;
    child->Output[1] = outRead;
    child->Output[2] = errRead;
    return child;
}

long GangReadOutput(GangChild* child, int stream, char* buffer, std::size_t maximum)
{
    HANDLE& pipe = child->Output[stream == 2 ? 2 : 1];
    if (!pipe)
        return -1;
    DWORD waiting = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr)) {
        CloseHandle(pipe);
        pipe = nullptr;
        return -1;
    }
    if (waiting == 0)
        return 0;
    DWORD got = 0;
    DWORD take = waiting < maximum ? waiting : static_cast<DWORD>(maximum);
    if (!ReadFile(pipe, buffer, take, &got, nullptr)) {
        CloseHandle(pipe);
        pipe = nullptr;
        return -1;
    }
    return static_cast<long>(got);
}

bool GangWriteInput(GangChild* child, const char* text)
{
    if (!child->Input)
        return false;
    DWORD length = static_cast<DWORD>(std::strlen(text));
    DWORD written = 0;
    return WriteFile(child->Input, text, length, &written, nullptr) && written == length;
}

bool GangChildEnded(GangChild* child, int* status)
{
    if (!child->Ended && WaitForSingleObject(child->Process, 0) == WAIT_OBJECT_0) {
        DWORD code = 0;
        GetExitCodeProcess(child->Process, &code);
        child->Ended = true;
        child->Status = static_cast<int>(code);
    }
    *status = child->Status;
    return child->Ended;
}

void GangInterrupt(GangChild*) {}

void GangKill(GangChild* child)
{
    if (!child->Ended)
        TerminateProcess(child->Process, 137);
}

void GangRelease(GangChild* child)
{
    if (!child)
        return;
    int status;
    if (!GangChildEnded(child, &status)) {
        TerminateProcess(child->Process, 137);
        WaitForSingleObject(child->Process, 5000);
    }
    for (HANDLE* handle : {&child->Input, &child->Output[1], &child->Output[2]})
        if (*handle)
            CloseHandle(*handle);
    CloseHandle(child->Process);
    delete child;
}

static void (*InterruptHandler)() = nullptr;

static BOOL WINAPI OnConsoleControl(DWORD event)
{
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        if (InterruptHandler)
            InterruptHandler();
        return TRUE;
    }
    return FALSE;
}

void GangRaiseInterrupt()
{
    // The console's Ctrl-C reaches every process on it: the engine processes
    // and, through OnConsoleControl, the gang itself. Without a console the
    // gang counts it alone.
    if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) && InterruptHandler)
        InterruptHandler();
}

void GangOnInterrupt(void (*handler)())
{
    InterruptHandler = handler;
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

uint64_t GangMilliseconds() { return GetTickCount64(); }

void GangSleep(uint32_t milliseconds) { Sleep(milliseconds); }

bool GangStatusInPlace()
{
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(out, &mode))
        return false;  // a file or a pipe
    return SetConsoleMode(out, mode | 0x0004 /* ENABLE_VIRTUAL_TERMINAL_PROCESSING */) != 0;
}

std::string GangProgramFolder()
{
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::string full = Narrow(std::wstring(path, n));
    std::size_t slash = full.find_last_of("\\/");
    return slash == std::string::npos ? "." : full.substr(0, slash);
}

std::string GangEngineProgram()
{
    std::string folder = GangProgramFolder();
    std::string beside = folder + "\\zozededa.exe";
    if (GetFileAttributesW(Wide(beside).c_str()) != INVALID_FILE_ATTRIBUTES)
        return beside;
    return folder + "\\..\\console\\zozededa.exe";
}

bool GangMakeFolder(const std::string& path)
{
    std::wstring wide = Wide(path);
    if (CreateDirectoryW(wide.c_str(), nullptr))
        return true;
    DWORD attributes = GetFileAttributesW(wide.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

void GangSetEnvironment(const char* name, const char* value)
{
    SetEnvironmentVariableW(Wide(name).c_str(), Wide(value).c_str());
}

std::string GangUtcNow(bool forFileName)
{
    SYSTEMTIME now;
    GetSystemTime(&now);
    char text[32];
    std::snprintf(text, sizeof text, forFileName ? "%04u%02u%02uT%02u%02u%02uZ" : "%04u-%02u-%02uT%02u:%02u:%02uZ",
                  now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond);
    return text;
}
