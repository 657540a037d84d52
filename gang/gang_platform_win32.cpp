// roz4400-gang's system calls on Windows: CreateProcessW with three
// anonymous pipes (the only handles a child inherits) and a command line
// quoted from the argument vector, reads that take only what PeekNamedPipe
// says is waiting. The children share the gang's console, so a Ctrl-C
// reaches each of them by itself; they sit in one job object that ends them
// when the gang's last handle to it closes, that is when the gang ends.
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

// One engine process as the gang holds it. GangSpawn fills it and GangRelease closes what is left;
// until then the handles belong to this struct. A null handle means closed or never made, and the
// functions below test for that. Output is indexed by stream number, so slot 0 stays null.
struct GangChild {
    HANDLE Process = nullptr;
    HANDLE Input = nullptr;
    HANDLE Output[3] = {nullptr, nullptr, nullptr};
    HANDLE Stop = nullptr;  // the child's stop request (see GangInterrupt)
    // Set once, by GangChildEnded; from then on Status holds the exit code and GangKill leaves the
    // process alone.
    bool Ended = false;
    int Status = 0;
};

// UTF-8 to UTF-16 in two calls: the first has no buffer and returns the length needed, the second
// fills it. The size is passed explicitly, so no terminator is counted into the result.
static std::wstring Wide(const std::string& text)
{
    // MultiByteToWideChar treats a length of zero as an error, so empty text is answered here.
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
    // An empty argument is quoted too: without its pair of quotes it would vanish from the command
    // line and shift those after it.
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) {
        *line += argument;
        return;
    }
    *line += L'"';
    // Backslashes are held back until the next character shows whether they need doubling. In x\"y
    // one is pending at the quote, so 1 * 2 + 1 = 3 are written before it; in a\b c the one before
    // b is written as it is.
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
    // The pointers are taken only once texts is complete, since a growing vector moves its
    // strings. texts has to stay unchanged while GangMain runs.
    std::vector<char*> utf8Argv;
    for (std::string& text : texts)
        utf8Argv.push_back(&text[0]);
    utf8Argv.push_back(nullptr);
    ConsoleQuickEditOff();
    int status = GangMain(argc, utf8Argv.data());
    ConsoleQuickEditRestore();
    return status;
}

// Windows' own words for an error code, without the closing full stop and line break so that they
// fit into a longer message. A code without a text gives, for example, "error 1234".
static std::string SystemWords(DWORD error)
{
    wchar_t text[256] = {};
    // IGNORE_INSERTS leaves placeholders such as %1 in the text; no arguments are passed here to
    // fill them.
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
    // If creation fails this stays null, and the next spawn tries again. Nothing here closes the
    // handle, because closing the last one kills every engine in the job.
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

// Starts args[0], so args must not be empty. On failure it returns null with *error set and the
// pipes closed; otherwise the caller owns the child and ends it with GangRelease.
GangChild* GangSpawn(const std::vector<std::string>& args, std::string* error)
{
    // Both ends of each pipe start out inheritable; the gang's ends lose that below. A child
    // holding a copy of inWrite would never see its own input end.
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

    // The child inherits these three handles and no other (not another
    // station's pipe or log, whatever else is inheritable at the time).
    HANDLE inherited[3] = {inRead, outWrite, errWrite};
    SIZE_T attributeBytes = 0;
    // This call is expected to fail: it only reports how many bytes the list needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeBytes);
    std::vector<char> attributeBuffer(attributeBytes);
    auto attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
    // The list keeps a pointer to inherited rather than a copy, so that array has to live until
    // the process is created and the list deleted.
    bool listed = InitializeProcThreadAttributeList(attributes, 1, 0, &attributeBytes) &&
                  UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                            sizeof inherited, nullptr, nullptr);

    std::wstring line;
    // args[0] goes into the line as well, because the child expects its program name as the first
    // argument; CreateProcessW gets the path separately.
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
    // Process id and count keep the names apart: the third spawn of process 4120 uses
    // Local\roz4400-gang-4120-stop-3. With two ten-digit numbers the name has 45 characters, well
    // within the buffer.
    _snwprintf(stopName, 96, L"Local\\roz4400-gang-%lu-stop-%lu", GetCurrentProcessId(), ++stopCount);
    // Manual reset and initially unset: once set it stays set, so a request made before the child
    // starts watching is not lost.
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, stopName);
    // CreateProcessW is given no environment block, so the child gets a copy of the gang's
    // environment. The variable must therefore be set before that call, and is taken out again
    // afterwards.
    SetEnvironmentVariableW(L"ROZ_GANG_STOP", stop ? stopName : nullptr);
    PROCESS_INFORMATION process;
    ZeroMemory(&process, sizeof process);
    // Suspended until it is in the job, so it never runs outside it.
    DWORD flags = CREATE_SUSPENDED | (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
    // The command line is passed as a writable buffer, since CreateProcessW may change it in
    // place.
    BOOL ok = CreateProcessW(program.c_str(), &line[0], nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                             &start.StartupInfo, &process);
    // Read at once, because the cleanup calls that follow can overwrite the last error.
    DWORD failure = GetLastError();
    if (listed)
        DeleteProcThreadAttributeList(attributes);
    // The gang has to give up the child's ends. While it still held outWrite or errWrite, the pipe
    // would never count as broken and GangReadOutput would never report the end of the output.
    CloseHandle(inRead);
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    SetEnvironmentVariableW(L"ROZ_GANG_STOP", nullptr);
    if (!ok) {
        *error = SystemWords(failure);
        if (stop)
            CloseHandle(stop);
        CloseHandle(inWrite);
        CloseHandle(outRead);
        CloseHandle(errRead);
        return nullptr;
    }
    if (HANDLE job = EngineJob())
        AssignProcessToJobObject(job, process.hProcess);
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    GangChild* child = new GangChild;
    child->Process = process.hProcess;
    child->Input = inWrite;
    child->Output[1] = outRead;
    child->Output[2] = errRead;
    child->Stop = stop;
    return child;
}

// Returns the number of bytes read, 0 when nothing is waiting now, and -1 once the stream has
// ended. A stream number other than 2 means standard output.
long GangReadOutput(GangChild* child, int stream, char* buffer, std::size_t maximum)
{
    HANDLE& pipe = child->Output[stream == 2 ? 2 : 1];
    if (!pipe)
        return -1;
    DWORD waiting = 0;
    // Fails once the writers are gone and the pipe is empty, so output left by an ended child is
    // still delivered first. The handle is nulled so that later calls return -1 and GangRelease
    // does not close it twice.
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr)) {
        CloseHandle(pipe);
        pipe = nullptr;
        return -1;
    }
    if (waiting == 0)
        return 0;
    DWORD got = 0;
    // With 10000 bytes waiting and room for 4096, this call takes 4096 and leaves the rest for the
    // next. Asking for no more than is waiting keeps ReadFile from blocking.
    DWORD take = waiting < maximum ? waiting : static_cast<DWORD>(maximum);
    if (!ReadFile(pipe, buffer, take, &got, nullptr)) {
        CloseHandle(pipe);
        pipe = nullptr;
        return -1;
    }
    return static_cast<long>(got);
}

// True only if the whole text went into the pipe; its terminating null is not sent.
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
    // A timeout of zero asks without waiting. Until the child has ended *status is 0, which is
    // also a normal exit code, so callers must look at the return value first.
    if (!child->Ended && WaitForSingleObject(child->Process, 0) == WAIT_OBJECT_0) {
        DWORD code = 0;
        GetExitCodeProcess(child->Process, &code);
        child->Ended = true;
        child->Status = static_cast<int>(code);
    }
    *status = child->Status;
    return child->Ended;
}

// Only a request: the engine ends when it reacts to the event. Repeating it changes nothing, and
// without an event the call does nothing.
void GangInterrupt(GangChild* child)
{
    if (child->Stop)
        SetEvent(child->Stop);
}

void GangKill(GangChild* child)
{
    // 137 is 128 + 9, the status the POSIX side reports for a child ended by SIGKILL.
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
        // Termination is asynchronous, so this waits for it, but at most five seconds, so that a
        // process slow to go cannot hold up the gang.
        WaitForSingleObject(child->Process, 5000);
    }
    for (HANDLE* handle : {&child->Input, &child->Output[1], &child->Output[2], &child->Stop})
        if (*handle)
            CloseHandle(*handle);
    CloseHandle(child->Process);
    delete child;
}

static void (*InterruptHandler)() = nullptr;
static void (*HangUpHandler)() = nullptr;

// Windows calls this on a thread of its own while the main loop goes on, so the handlers run
// concurrently with it. Returning TRUE keeps the default handler from ending the gang.
static BOOL WINAPI OnConsoleControl(DWORD event)
{
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        if (InterruptHandler)
            InterruptHandler();
        return TRUE;
    }
    if ((event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) &&
        HangUpHandler) {
        // The system ends the gang some seconds after this returns: the
        // main loop ends the runs and records them meanwhile.
        HangUpHandler();
        // Returning would let the system end the process, so the return is held back to give the
        // main loop its time.
        Sleep(4000);
        return TRUE;
    }
    return FALSE;
}

void GangOnHangUp(void (*handler)())
{
    // Stored before the registration, so that the first event already finds it. GangOnInterrupt
    // registers the same function; the two pointers decide what an event does.
    HangUpHandler = handler;
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

void GangRaiseInterrupt()
{
    // Counted as a Ctrl-C typed; the engines then get it through their stop
    // requests (GangInterrupt), with or without a console.
    if (InterruptHandler)
        InterruptHandler();
}

void GangOnInterrupt(void (*handler)())
{
    InterruptHandler = handler;
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

// Width of the visible window, not of its buffer, asked anew at each call. Both edges are
// inclusive: 0 to 119 gives 120 columns. 0 means that the output is no console.
int GangTerminalColumns()
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info))
        return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

std::FILE* GangCreateFile(const std::string& path, bool* exists, std::string* error)
{
    // _O_EXCL makes the test for an existing file and its creation one step, so two gangs cannot
    // both take the same name. *exists tells that case from other failures; *error is set in both.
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

// Writes bytes into a new folder under the temporary one. CopyHeld has room for one handle, so
// only one copy can be held at a time; GangRemovePrivateCopy undoes it.
bool GangPrivateCopy(const std::string& bytes, const std::string& name, std::string* path, std::string* error)
{
    wchar_t temporary[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, temporary);
    if (length == 0 || length > MAX_PATH) {
        *error = SystemWords(GetLastError());
        return false;
    }
    std::string folder;
    // A folder left by an earlier process with the same id makes the name taken, so the number
    // goes up: roz4400-gang-4120-0, then roz4400-gang-4120-1. Another error, or a name still taken
    // after attempt 100, gives up.
    for (unsigned attempt = 0;; ++attempt) {
        // GetTempPathW returns a path that ends in a backslash, so none is added.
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
        // Opened only after the writing handle is closed: sharing for reading alone would conflict
        // with a handle that can still write.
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
    // The order matters: the held handle forbids deletion, a read-only file cannot be deleted, and
    // a folder must be empty to be removed. An empty path still releases the handle.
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

// Milliseconds since the system started, unaffected by clock changes; only differences mean
// anything.
uint64_t GangMilliseconds() { return GetTickCount64(); }

void GangSleep(uint32_t milliseconds) { Sleep(milliseconds); }

// Anonymous pipes cannot be waited on: the gang looks again within 50 ms.
void GangWaitForOutput(const std::vector<GangChild*>&, uint32_t pause, uint32_t milliseconds)
{
    // Neither sleep is cut short by output or a Ctrl-C. A pause of 30 with 200 milliseconds
    // returns after about 30 + 50 = 80, whether or not anything came, so the caller has to look
    // for itself.
    if (pause)
        GangSleep(pause);
    Sleep(milliseconds < 50 ? milliseconds : 50);
}

bool GangStatusInPlace()
{
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(out, &mode))
        return false;  // a file or a pipe
    // Escape sequences work only if the console accepts this mode; the other mode bits are kept.
    return SetConsoleMode(out, mode | 0x0004 /* ENABLE_VIRTUAL_TERMINAL_PROCESSING */) != 0;
}

std::string GangProgramFolder()
{
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // n excludes the terminator and is 0 on failure, which leaves full empty and gives "." below.
    std::string full = Narrow(std::wstring(path, n));
    std::size_t slash = full.find_last_of("\\/");
    return slash == std::string::npos ? "." : full.substr(0, slash);
}

std::string GangEngineProgram()
{
    std::string folder = GangProgramFolder();
    std::string beside = folder + "\\zozededa.exe";
    // The second place is returned untested; if the engine is not there either, GangSpawn reports
    // it.
    if (GetFileAttributesW(Wide(beside).c_str()) != INVALID_FILE_ATTRIBUTES)
        return beside;
    return folder + "\\..\\console\\zozededa.exe";
}

bool GangMakeFolder(const std::string& path)
{
    std::wstring wide = Wide(path);
    if (CreateDirectoryW(wide.c_str(), nullptr))
        return true;
    // A folder that already exists counts as success, a file of that name does not. Missing
    // parents are not made.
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
    // An empty result means that there is no state folder.
    const char* local = std::getenv("LOCALAPPDATA");
    if (!local || !*local)
        return "";
    std::string folder = std::string(local) + "\\roz4400-gang";
    return GangMakeFolder(folder) ? folder : "";
}

void GangSetEnvironment(const char* name, const char* value)
{
    // This reaches engines spawned later, which copy this environment, but not std::getenv in the
    // gang, which reads the C runtime's own copy.
    SetEnvironmentVariableW(Wide(name).c_str(), Wide(value).c_str());
}

std::string GangUtcNow(bool forFileName)
{
    SYSTEMTIME now;
    GetSystemTime(&now);
    char text[32];
    // The file name form leaves out the colons, which Windows does not allow in file names.
    std::snprintf(text, sizeof text, forFileName ? "%04u%02u%02uT%02u%02u%02uZ" : "%04u-%02u-%02uT%02u:%02u:%02uZ",
                  now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond);
    return text;
}
