// roz4400-gang's system calls on Windows: CreateProcessW with three pipes
// (the only handles a child inherits) and a command line quoted from the
// argument vector. The child's standard output and error are named pipes
// whose gang end is read overlapped, a read always posted; the reads end in
// the gang's one completion port, where the gang sleeps between its passes
// (anonymous pipes cannot be waited on, and WaitForMultipleObjects would
// take at most 64 handles: three a child). The child's ends are plain
// handles, as from CreatePipe. The children share the gang's console, so a
// Ctrl-C reaches each of them by itself; they sit in one job object that
// ends them when the gang's last handle to it closes, that is when the gang
// ends.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "console/console_output.h"
#include "gang/gang_platform.h"

// One of a child's two outputs. While the pipe is open one read is posted
// into Buffer; its end (bytes, or the pipe's end when the child is gone)
// sets Done and queues a packet on the completion port, which only wakes
// the gang: GangReadOutput takes the bytes from here.
struct ChildOutput {
    HANDLE Pipe = nullptr;
    HANDLE Done = nullptr;
    OVERLAPPED Read;
    bool Posted = false;
    DWORD Have = 0;
    DWORD Taken = 0;
    char Buffer[4096];
};

struct GangChild {
    HANDLE Process = nullptr;
    HANDLE Input = nullptr;
    ChildOutput Output[2];  // standard output, standard error
    HANDLE Stop = nullptr;  // the child's stop request (see GangInterrupt)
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
    ConsoleQuickEditOff();
    int status = GangMain(argc, utf8Argv.data());
    ConsoleQuickEditRestore();
    return status;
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

// The job every engine process runs in: closed with the gang (however it
// ends), it ends them all. Made once; its handle is not inheritable.
static HANDLE EngineJob()
{
    static HANDLE job = nullptr;
    if (job)
        return job;
    job = CreateJobObjectW(nullptr, nullptr);
    if (job) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
        ZeroMemory(&limits, sizeof limits);
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    return job;
}

// Where the gang sleeps between its passes: the end of every output
// pipe's read, a Ctrl-C or a closed console (the control handler) and
// GangWake come here, one handle for any number of ports. Null only when
// the system had none to give.
static HANDLE WakePort()
{
    static HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    return port;
}

// A pipe for one of the child's outputs: the gang's end overlapped and tied
// to the completion port, the child's end a plain inheritable handle. The
// name is new each time, the pipe has one instance made by the gang itself
// (never one someone made before) and takes no client from another
// machine. False with the system's error.
static bool OpenOutputPipe(ChildOutput* out, HANDLE* childEnd, DWORD* failure)
{
    static LONG made = 0;
    wchar_t name[96];
    _snwprintf(name, 96, L"\\\\.\\pipe\\roz4400-gang-%lu-output-%ld", GetCurrentProcessId(),
               InterlockedIncrement(&made));
    HANDLE pipe = CreateNamedPipeW(name, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                   0, 65536, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        *failure = GetLastError();
        return false;
    }
    SECURITY_ATTRIBUTES inherit = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE child = CreateFileW(name, GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE done = child != INVALID_HANDLE_VALUE ? CreateEventW(nullptr, TRUE, FALSE, nullptr) : nullptr;
    if (!done || !WakePort() || !CreateIoCompletionPort(pipe, WakePort(), 0, 0)) {
        *failure = GetLastError();
        if (child != INVALID_HANDLE_VALUE)
            CloseHandle(child);
        if (done)
            CloseHandle(done);
        CloseHandle(pipe);
        return false;
    }
    out->Pipe = pipe;
    out->Done = done;
    *childEnd = child;
    return true;
}

// Closes the gang's end of an output pipe, a posted read cancelled and
// waited for first (it would write into the record after it is freed).
static void CloseOutputPipe(ChildOutput* out)
{
    if (out->Pipe && out->Posted) {
        CancelIoEx(out->Pipe, &out->Read);
        DWORD got = 0;
        GetOverlappedResult(out->Pipe, &out->Read, &got, TRUE);
        out->Posted = false;
    }
    if (out->Pipe)
        CloseHandle(out->Pipe);
    out->Pipe = nullptr;
}

GangChild* GangSpawn(const std::vector<std::string>& args, std::string* error)
{
    SECURITY_ATTRIBUTES inherit = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE inRead, inWrite, outWrite = nullptr, errWrite = nullptr;
    if (!CreatePipe(&inRead, &inWrite, &inherit, 0)) {
        *error = SystemWords(GetLastError());
        return nullptr;
    }
    // The gang's own end stays in the gang.
    SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
    GangChild* child = new GangChild;
    child->Input = inWrite;
    DWORD pipeFailure = 0;
    if (!OpenOutputPipe(&child->Output[0], &outWrite, &pipeFailure) ||
        !OpenOutputPipe(&child->Output[1], &errWrite, &pipeFailure)) {
        *error = SystemWords(pipeFailure);
        CloseHandle(inRead);
        if (outWrite)
            CloseHandle(outWrite);
        GangRelease(child);
        return nullptr;
    }

    // The child inherits these three handles and no other (not another
    // station's pipe or log, whatever else is inheritable at the time).
    HANDLE inherited[3] = {inRead, outWrite, errWrite};
    SIZE_T attributeBytes = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeBytes);
    std::vector<char> attributeBuffer(attributeBytes);
    auto attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
    bool listed = InitializeProcThreadAttributeList(attributes, 1, 0, &attributeBytes) &&
                  UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                            sizeof inherited, nullptr, nullptr);

    std::wstring line;
    for (const std::string& a : args)
        AppendQuoted(&line, Wide(a));
    std::wstring program = Wide(args[0]);
    STARTUPINFOEXW start;
    ZeroMemory(&start, sizeof start);
    start.StartupInfo.cb = sizeof start;
    start.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    start.StartupInfo.hStdInput = inRead;
    start.StartupInfo.hStdOutput = outWrite;
    start.StartupInfo.hStdError = errWrite;
    start.lpAttributeList = listed ? attributes : nullptr;
    // The child's own stop request: a named event it watches (its name in
    // ROZ_GANG_STOP), set by GangInterrupt. Nothing else is signalled: no
    // console Ctrl-C that would also reach a batch file's cmd.exe.
    static unsigned long stopCount = 0;
    wchar_t stopName[96];
    _snwprintf(stopName, 96, L"Local\\roz4400-gang-%lu-stop-%lu", GetCurrentProcessId(), ++stopCount);
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, stopName);
    SetEnvironmentVariableW(L"ROZ_GANG_STOP", stop ? stopName : nullptr);
    PROCESS_INFORMATION process;
    ZeroMemory(&process, sizeof process);
    // Suspended until it is in the job, so it never runs outside it.
    DWORD flags = CREATE_SUSPENDED | (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
    BOOL ok = CreateProcessW(program.c_str(), &line[0], nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                             &start.StartupInfo, &process);
    DWORD failure = GetLastError();
    if (listed)
        DeleteProcThreadAttributeList(attributes);
    CloseHandle(inRead);
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    SetEnvironmentVariableW(L"ROZ_GANG_STOP", nullptr);
    child->Stop = stop;
    if (!ok) {
        *error = SystemWords(failure);
        GangRelease(child);
        return nullptr;
    }
    if (HANDLE job = EngineJob())
        AssignProcessToJobObject(job, process.hProcess);
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    child->Process = process.hProcess;
    return child;
}

// Posts the next read of an output pipe; an output that has ended is closed.
static void PostRead(ChildOutput* out)
{
    ZeroMemory(&out->Read, sizeof out->Read);
    out->Read.hEvent = out->Done;
    if (ReadFile(out->Pipe, out->Buffer, sizeof out->Buffer, nullptr, &out->Read) ||
        GetLastError() == ERROR_IO_PENDING)
        out->Posted = true;
    else
        CloseOutputPipe(out);
}

// Takes the posted read's result once it has come, waiting up to `wait`
// milliseconds for it: true when it came (bytes, or the output's end).
static bool CollectRead(ChildOutput* out, DWORD wait)
{
    if (!HasOverlappedIoCompleted(&out->Read) && (wait == 0 || WaitForSingleObject(out->Done, wait) != WAIT_OBJECT_0))
        return false;
    out->Posted = false;
    DWORD got = 0;
    if (GetOverlappedResult(out->Pipe, &out->Read, &got, FALSE)) {
        out->Have = got;
        out->Taken = 0;
    } else {
        CloseOutputPipe(out);  // ERROR_BROKEN_PIPE: every writer is gone
    }
    return true;
}

long GangReadOutput(GangChild* child, int stream, char* buffer, std::size_t maximum)
{
    ChildOutput& out = child->Output[stream == 2 ? 1 : 0];
    // An ended child's end of the pipe is closed: the read posted ends at
    // once, with its last bytes or the pipe's end, and is waited for.
    DWORD wait = child->Ended ? 2000 : 0;
    for (;;) {
        if (out.Taken < out.Have) {
            DWORD left = out.Have - out.Taken;
            DWORD take = left < maximum ? left : static_cast<DWORD>(maximum);
            std::memcpy(buffer, out.Buffer + out.Taken, take);
            out.Taken += take;
            return static_cast<long>(take);
        }
        if (!out.Pipe)
            return -1;
        if (!out.Posted)
            PostRead(&out);
        else if (!CollectRead(&out, wait))
            return 0;
    }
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

void GangInterrupt(GangChild* child)
{
    if (child->Stop)
        SetEvent(child->Stop);
}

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
    if (child->Process && !GangChildEnded(child, &status)) {
        TerminateProcess(child->Process, 137);
        WaitForSingleObject(child->Process, 5000);
    }
    for (ChildOutput& out : child->Output) {
        CloseOutputPipe(&out);
        if (out.Done)
            CloseHandle(out.Done);
    }
    for (HANDLE handle : {child->Input, child->Stop, child->Process})
        if (handle)
            CloseHandle(handle);
    delete child;
}

static void (*InterruptHandler)() = nullptr;
static void (*HangUpHandler)() = nullptr;

static BOOL WINAPI OnConsoleControl(DWORD event)
{
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        if (InterruptHandler)
            InterruptHandler();
        GangWake();
        return TRUE;
    }
    if ((event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) &&
        HangUpHandler) {
        // The system ends the gang some seconds after this returns: the
        // main loop ends the runs and records them meanwhile.
        HangUpHandler();
        GangWake();
        Sleep(4000);
        return TRUE;
    }
    return FALSE;
}

void GangOnHangUp(void (*handler)())
{
    HangUpHandler = handler;
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

void GangRaiseInterrupt()
{
    // Counted as a Ctrl-C typed; the engines then get it through their stop
    // requests (GangInterrupt), with or without a console.
    if (InterruptHandler)
        InterruptHandler();
    GangWake();
}

void GangWake()
{
    if (HANDLE port = WakePort())
        PostQueuedCompletionStatus(port, 0, 0, nullptr);
}

void GangOnInterrupt(void (*handler)())
{
    InterruptHandler = handler;
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

int GangTerminalColumns()
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info))
        return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

std::FILE* GangCreateFile(const std::string& path, bool* exists, std::string* error)
{
    int fd = _wopen(Wide(path).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                    _S_IREAD | _S_IWRITE);
    *exists = fd < 0 && errno == EEXIST;
    if (fd < 0) {
        *error = std::strerror(errno);
        return nullptr;
    }
    std::FILE* file = _fdopen(fd, "wb");
    if (!file) {
        *error = std::strerror(errno);
        _close(fd);
    }
    return file;
}

// Held open while the gang runs: others may read the copy, not write,
// rename or remove it.
static HANDLE CopyHeld = INVALID_HANDLE_VALUE;

bool GangPrivateCopy(const std::string& bytes, const std::string& name, std::string* path, std::string* error)
{
    wchar_t temporary[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, temporary);
    if (length == 0 || length > MAX_PATH) {
        *error = SystemWords(GetLastError());
        return false;
    }
    std::string folder;
    for (unsigned attempt = 0;; ++attempt) {
        folder = Narrow(temporary) + "roz4400-gang-" + std::to_string(GetCurrentProcessId()) + "-" +
                 std::to_string(attempt);
        if (CreateDirectoryW(Wide(folder).c_str(), nullptr))
            break;
        if (GetLastError() != ERROR_ALREADY_EXISTS || attempt > 100) {
            *error = SystemWords(GetLastError());
            return false;
        }
    }
    *path = folder + "\\" + name;
    HANDLE file = CreateFileW(Wide(*path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    DWORD written = 0;
    bool ok = file != INVALID_HANDLE_VALUE &&
              WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
              written == bytes.size();
    DWORD failure = GetLastError();
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    if (ok) {
        SetFileAttributesW(Wide(*path).c_str(), FILE_ATTRIBUTE_READONLY);
        CopyHeld = CreateFileW(Wide(*path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    } else {
        *error = SystemWords(failure);
        GangRemovePrivateCopy(*path);
    }
    return ok;
}

void GangRemovePrivateCopy(const std::string& path)
{
    if (CopyHeld != INVALID_HANDLE_VALUE)
        CloseHandle(CopyHeld);
    CopyHeld = INVALID_HANDLE_VALUE;
    if (path.empty())
        return;
    std::wstring wide = Wide(path);
    SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(wide.c_str());
    std::size_t slash = path.find_last_of("\\/");
    if (slash != std::string::npos)
        RemoveDirectoryW(Wide(path.substr(0, slash)).c_str());
}

uint64_t GangMilliseconds() { return GetTickCount64(); }

void GangSleep(uint32_t milliseconds) { Sleep(milliseconds); }

void GangWaitForOutput(const std::vector<GangChild*>& children, uint32_t milliseconds)
{
    // The engine closes its output only as it ends; what is left of its end
    // then comes within a few milliseconds.
    const uint32_t EndingLookMilliseconds = 5;
    for (GangChild* child : children)
        if (child && !child->Ended && !child->Output[0].Pipe && !child->Output[1].Pipe &&
            milliseconds > EndingLookMilliseconds)
            milliseconds = EndingLookMilliseconds;
    HANDLE port = WakePort();
    if (!port) {
        Sleep(milliseconds < 50 ? milliseconds : 50);
        return;
    }
    // GangWaitForever is INFINITE. Each packet only wakes: the pass that
    // follows looks at every child, so all that came meanwhile are taken.
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* done = nullptr;
    if (!GetQueuedCompletionStatus(port, &bytes, &key, &done, milliseconds) && !done)
        return;
    do
        done = nullptr;
    while (GetQueuedCompletionStatus(port, &bytes, &key, &done, 0) || done);
}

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

std::string GangHostName()
{
    const char* name = std::getenv("COMPUTERNAME");
    return name && *name ? name : "station";
}

std::string GangStateFolder()
{
    const char* local = std::getenv("LOCALAPPDATA");
    if (!local || !*local)
        return "";
    std::string folder = std::string(local) + "\\roz4400-gang";
    return GangMakeFolder(folder) ? folder : "";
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
