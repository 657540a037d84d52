// roz4400-gang's system calls on POSIX: posix_spawn with three pipes, each
// child in a process group of its own (a terminal's Ctrl-C reaches the gang
// only, which passes it on), non-blocking reads, waitpid without waiting.
#include "gang/gang_platform.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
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
};

static void CloseFd(int* fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

GangChild* GangSpawn(const std::vector<std::string>& args, std::string* error)
{
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        *error = std::strerror(errno);
        return nullptr;
    }
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        *error = std::strerror(errno);
        close(in[0]);
        close(in[1]);
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);

    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int result = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (result != 0) {
        *error = std::strerror(result);
        close(in[1]);
        close(out[0]);
        close(err[0]);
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

static void OnSignal(int)
{
    if (InterruptHandler)
        InterruptHandler();
}

void GangRaiseInterrupt()
{
    if (InterruptHandler)
        InterruptHandler();
}

void GangOnInterrupt(void (*handler)())
{
    InterruptHandler = handler;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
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

bool GangStatusInPlace()
{
    const char* term = std::getenv("TERM");
    return isatty(1) && term && std::strcmp(term, "dumb") != 0;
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
