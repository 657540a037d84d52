// roz4400-gang's system calls on POSIX: fork and exec with three pipes, each
// child in a process group of its own (a terminal's Ctrl-C reaches the gang
// only, which passes it on) and ended by the kernel when the gang is gone,
// non-blocking reads, waitpid without waiting.
#include "gang/gang_platform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

struct GangChild {
    pid_t Pid = -1;
    int Input = -1;
    int Output[3] = {-1, -1, -1};  // [1] standard output, [2] standard error
    bool Ended = false;
    int Status = 0;
    uint64_t LogTaken = 0;     // when the gang last read the log (GangMilliseconds)
    uint64_t LogBusyUntil = 0;  // a read found its pipe holding more than a buffer: watched until then
};

static void CloseFd(int* fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

// In the child, between fork and exec: async-signal-safe calls only (the
// window's gang forks from a worker thread). A failure before or at exec
// goes back as errno through `report`, a close-on-exec pipe that simply
// closes when exec succeeds.
[[noreturn]] static void BecomeEngine(char* const argv[], int in, int out, int err, int report, pid_t gang)
{
    // Ends with the gang, whatever ends it (a crash, SIGKILL): the signal
    // comes when the thread that forked ends, and the window's worker
    // thread outlives every run it started. A gang already gone before
    // this call is seen through getppid.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != gang)
        _exit(127);
    setpgid(0, 0);  // a terminal's Ctrl-C reaches the gang only, which passes it on
    // Signals the gang handles or ignores are the engine's default again.
    for (int number : {SIGINT, SIGPIPE, SIGHUP, SIGTERM, SIGWINCH})
        signal(number, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (dup2(in, 0) >= 0 && dup2(out, 1) >= 0 && dup2(err, 2) >= 0)
        execve(argv[0], argv, environ);
    int failure = errno;
    ssize_t written = write(report, &failure, sizeof failure);
    (void)written;
    _exit(127);
}

GangChild* GangSpawn(const std::vector<std::string>& args, std::string* error)
{
    // Every descriptor of the gang is close-on-exec: the engine gets its
    // three pipes and nothing else (no other station's log or pipe).
    int in[2], out[2], err[2], report[2];
    int made = 0;
    int* pipes[] = {in, out, err, report};
    for (int* p : pipes) {
        if (pipe2(p, O_CLOEXEC) != 0)
            break;
        ++made;
    }
    auto closeAll = [&]() {
        for (int i = 0; i < made; ++i) {
            CloseFd(&pipes[i][0]);
            CloseFd(&pipes[i][1]);
        }
    };
    if (made < 4) {
        *error = std::strerror(errno);
        closeAll();
        return nullptr;
    }
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t gang = getpid();
    pid_t pid = fork();
    if (pid == 0)
        BecomeEngine(argv.data(), in[0], out[1], err[1], report[1], gang);
    if (pid < 0) {
        *error = std::strerror(errno);
        closeAll();
        return nullptr;
    }
    // The child's group is set from both sides, so a Ctrl-C sent right
    // after the spawn already finds it on its own.
    setpgid(pid, pid);
    CloseFd(&in[0]);
    CloseFd(&out[1]);
    CloseFd(&err[1]);
    CloseFd(&report[1]);
    int failure = 0;
    ssize_t n;
    do
        n = read(report[0], &failure, sizeof failure);
    while (n < 0 && errno == EINTR);
    CloseFd(&report[0]);
    if (n > 0) {
        *error = std::strerror(failure);
        int status;
        waitpid(pid, &status, 0);
        CloseFd(&in[1]);
        CloseFd(&out[0]);
        CloseFd(&err[0]);
        return nullptr;
    }
    GangChild* child = new GangChild;
    child->Pid = pid;
    child->Input = in[1];
    child->Output[1] = out[0];
    child->Output[2] = err[0];
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    return child;
}

long GangReadOutput(GangChild* child, int stream, char* buffer, std::size_t maximum)
{
    int& fd = child->Output[stream == 2 ? 2 : 1];
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, buffer, maximum);
    if (stream != 2) {
        child->LogTaken = GangMilliseconds();
        if (n > 0 && static_cast<std::size_t>(n) == maximum)
            child->LogBusyUntil = child->LogTaken + 2000;
    }
    if (n > 0)
        return static_cast<long>(n);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return 0;
    CloseFd(&fd);
    return -1;
}

bool GangWriteInput(GangChild* child, const char* text)
{
    if (child->Input < 0)
        return false;
    std::size_t length = std::strlen(text);
    // A line of a few bytes always fits the pipe; SIGPIPE is ignored by the
    // gang, so a child that is gone gives EPIPE here.
    return write(child->Input, text, length) == static_cast<ssize_t>(length);
}

bool GangChildEnded(GangChild* child, int* status)
{
    if (!child->Ended) {
        int raw = 0;
        pid_t done = waitpid(child->Pid, &raw, WNOHANG);
        if (done == child->Pid) {
            child->Ended = true;
            child->Status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
        }
    }
    *status = child->Status;
    return child->Ended;
}

void GangInterrupt(GangChild* child)
{
    if (!child->Ended)
        kill(child->Pid, SIGINT);
}

void GangKill(GangChild* child)
{
    if (!child->Ended)
        kill(child->Pid, SIGKILL);
}

void GangRelease(GangChild* child)
{
    if (!child)
        return;
    int status;
    if (!GangChildEnded(child, &status)) {
        kill(child->Pid, SIGKILL);
        waitpid(child->Pid, &status, 0);
    }
    CloseFd(&child->Input);
    CloseFd(&child->Output[1]);
    CloseFd(&child->Output[2]);
    delete child;
}

static void (*InterruptHandler)() = nullptr;
static void (*HangUpHandler)() = nullptr;

// The signal handlers' pipe: a byte written by every Ctrl-C or hang-up
// ends GangWaitForOutput's poll, also when the signal came just before it.
static int SignalPipe[2] = {-1, -1};

static void MakeSignalPipe()
{
    if (SignalPipe[0] < 0 && pipe2(SignalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        SignalPipe[0] = SignalPipe[1] = -1;
}

// Async-signal-safe.
static void WakeWaiter()
{
    int saved = errno;
    if (SignalPipe[1] >= 0) {
        ssize_t written = write(SignalPipe[1], "", 1);
        (void)written;  // a full pipe wakes the waiter already
    }
    errno = saved;
}

static void Handle(int number, void (*handler)(int), int flags = 0)
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    sigaction(number, &action, nullptr);
}

static void OnSignal(int)
{
    if (InterruptHandler)
        InterruptHandler();
    WakeWaiter();
}

static void OnHangUpSignal(int)
{
    if (HangUpHandler)
        HangUpHandler();
    WakeWaiter();
}

void GangOnHangUp(void (*handler)())
{
    MakeSignalPipe();
    HangUpHandler = handler;
    Handle(SIGHUP, OnHangUpSignal);
}

void GangRaiseInterrupt()
{
    if (InterruptHandler)
        InterruptHandler();
    WakeWaiter();
}

void GangOnInterrupt(void (*handler)())
{
    MakeSignalPipe();
    InterruptHandler = handler;
    Handle(SIGINT, OnSignal);
    Handle(SIGTERM, OnSignal);
    signal(SIGPIPE, SIG_IGN);
}

uint64_t GangMilliseconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

void GangSleep(uint32_t milliseconds)
{
    timespec wait;
    wait.tv_sec = static_cast<time_t>(milliseconds / 1000);
    wait.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    nanosleep(&wait, nullptr);  // a signal cuts it short, which is what the loop wants
}

// Whether the children wrote nothing during the last pause, so that the
// next wait begins with their output, and how often in a row their output
// then came before the pause was over (only roz4400-gang's loop waits here).
static bool OutputFirst = false;
static int EarlyOutputs = 0;

// The pipes to wait on at `now`: each child's stage lines (standard error)
// always, its log (standard output) once LogLookMilliseconds have passed
// since the gang last read it (*due: when the next one has), and the
// signal handlers' pipe last. True when a child's output has ended but the
// child has not.
static bool Watched(const std::vector<GangChild*>& children, uint64_t now, std::vector<pollfd>* watched,
                    uint64_t* due)
{
    // The log only goes to the run's log file and, at the hold and the end,
    // into what the gang records: both read it in the pass that the stage
    // line or the end wakes. A look twice a second keeps its pipe (64 KiB)
    // from filling at the log levels a line runs at; a log that came faster
    // than a buffer a pass (-debug4 and above) is watched at once again
    // for the next two seconds, so that the engine never waits on it.
    const uint64_t LogLookMilliseconds = 500;
    bool ending = false;
    watched->clear();
    *due = UINT64_MAX;
    for (GangChild* child : children) {
        if (!child || child->Ended)
            continue;
        bool open = false;
        for (int stream : {1, 2}) {
            if (child->Output[stream] < 0)
                continue;
            open = true;
            uint64_t look = child->LogTaken + LogLookMilliseconds;
            if (stream == 1 && now < look && now >= child->LogBusyUntil)
                *due = std::min(*due, look);
            else
                watched->push_back({child->Output[stream], POLLIN, 0});
        }
        ending = ending || !open;
    }
    if (SignalPipe[0] >= 0)
        watched->push_back({SignalPipe[0], POLLIN, 0});
    return ending;
}

void GangWaitForOutput(const std::vector<GangChild*>& children, uint32_t pause, uint32_t milliseconds)
{
    // The engine closes its output only as it ends; what is left of its end
    // then comes within a few milliseconds.
    const uint32_t EndingLookMilliseconds = 5;
    bool outputFirst = OutputFirst;
    uint64_t passAt = GangMilliseconds() + pause;
    if (!outputFirst && pause)
        GangSleep(pause);
    std::vector<pollfd> watched;
    bool ready = false, signalled = false, first = true;
    for (;;) {
        uint64_t now = GangMilliseconds(), due;
        bool ending = Watched(children, now, &watched, &due);
        if (ending && milliseconds > EndingLookMilliseconds)
            milliseconds = EndingLookMilliseconds;
        uint64_t until = passAt + milliseconds;
        uint64_t wake = std::min(until, due);
        // After the pause, first a look whether anything came during it.
        uint64_t limit = !outputFirst && first ? 0 : wake > now ? wake - now : 0;
        ready = poll(watched.data(), watched.size(), limit > INT_MAX ? INT_MAX : static_cast<int>(limit)) > 0;
        signalled = ready && SignalPipe[0] >= 0 && (watched.back().revents & POLLIN);
        if (!outputFirst && first && !ready) {
            // Nothing: from the next pass on, wait for their output first.
            OutputFirst = pause > 0;
            EarlyOutputs = 0;
            first = false;
            continue;
        }
        first = false;
        if (ready || GangMilliseconds() >= until)
            break;
        // A log's look came due: wait on with it.
    }
    // Waiting for their output first, the pass still comes no sooner than
    // after the pause (a signal's at once), with one wake-up; output that
    // came early twice in a row means they write densely: sleep first again.
    uint64_t now = GangMilliseconds();
    if (outputFirst && ready && !signalled && now < passAt) {
        OutputFirst = ++EarlyOutputs < 2;
        GangSleep(static_cast<uint32_t>(passAt - now));
    } else if (outputFirst && ready) {
        EarlyOutputs = 0;
    }
    if (signalled) {
        char drained[64];
        while (read(SignalPipe[0], drained, sizeof drained) > 0) {
        }
    }
}

bool GangStatusInPlace()
{
    const char* term = std::getenv("TERM");
    return isatty(1) && term && std::strcmp(term, "dumb") != 0;
}

static std::atomic<bool> TerminalResized{true};

static void OnResize(int) { TerminalResized.store(true); }

int GangTerminalColumns()
{
    static int columns = 0;
    static bool following = false;
    if (!following) {
        following = true;
        Handle(SIGWINCH, OnResize, SA_RESTART);
    }
    if (TerminalResized.exchange(false)) {
        winsize size;
        std::memset(&size, 0, sizeof size);
        columns = ioctl(1, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
    }
    return columns;
}

std::FILE* GangCreateFile(const std::string& path, bool* exists, std::string* error)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    *exists = fd < 0 && errno == EEXIST;
    if (fd < 0) {
        *error = std::strerror(errno);
        return nullptr;
    }
    std::FILE* file = fdopen(fd, "wb");
    if (!file) {
        *error = std::strerror(errno);
        close(fd);
    }
    return file;
}

bool GangPrivateCopy(const std::string& bytes, const std::string& name, std::string* path, std::string* error)
{
    const char* temporary = std::getenv("TMPDIR");
    std::string folder = std::string(temporary && *temporary ? temporary : "/tmp") + "/roz4400-gang-XXXXXX";
    if (!mkdtemp(&folder[0])) {  // mode 0700: the gang's own
        *error = std::strerror(errno);
        return false;
    }
    *path = folder + "/" + name;
    int fd = open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0400);
    bool ok = fd >= 0;
    std::size_t at = 0;
    while (ok && at < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        at += ok ? static_cast<std::size_t>(n) : 0;
    }
    if (!ok)
        *error = std::strerror(errno);
    if (fd >= 0 && close(fd) != 0 && ok) {
        *error = std::strerror(errno);
        ok = false;
    }
    if (!ok)
        GangRemovePrivateCopy(*path);
    return ok;
}

void GangRemovePrivateCopy(const std::string& path)
{
    if (path.empty())
        return;
    unlink(path.c_str());
    std::size_t slash = path.rfind('/');
    if (slash != std::string::npos)
        rmdir(path.substr(0, slash).c_str());
}

std::string GangProgramFolder()
{
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return ".";
    path[n] = 0;
    std::string full(path);
    std::size_t slash = full.rfind('/');
    return slash == std::string::npos ? "." : full.substr(0, slash);
}

std::string GangEngineProgram()
{
    std::string folder = GangProgramFolder();
    std::string beside = folder + "/zozededa";
    if (access(beside.c_str(), X_OK) == 0)
        return beside;
    return folder + "/../console/zozededa";
}

bool GangMakeFolder(const std::string& path)
{
    if (mkdir(path.c_str(), 0777) == 0)
        return true;
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string GangHostName()
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || !name[0])
        return "station";
    return name;
}

std::string GangStateFolder()
{
    const char* state = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    std::string base;
    if (state && *state == '/')
        base = state;
    else if (home && *home)
        base = std::string(home) + "/.local/state";
    else
        return "";
    // Each folder on the way, as mkdir -p.
    for (std::size_t at = 1; at <= base.size(); ++at)
        if (at == base.size() || base[at] == '/')
            if (!GangMakeFolder(base.substr(0, at)))
                return "";
    std::string folder = base + "/roz4400-gang";
    return GangMakeFolder(folder) ? folder : "";
}

void GangSetEnvironment(const char* name, const char* value) { setenv(name, value, 1); }

std::string GangUtcNow(bool forFileName)
{
    time_t now = time(nullptr);
    tm parts;
    gmtime_r(&now, &parts);
    char text[32];
    strftime(text, sizeof text, forFileName ? "%Y%m%dT%H%M%SZ" : "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}
