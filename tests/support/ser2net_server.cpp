/*
 * Starts a ser2net process that offers one serial device on a loopback TCP port, and ends it with
 * the object. The constructor writes a configuration, forks, and polls until the port accepts, the
 * child ends or the time runs out; port_ is set only in the first case. The value of pid_ tells
 * the destructor and Kill whether a child is left to signal and reap, and config_ whether there
 * are files to remove.
 */
#include "support/ser2net_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "support/firmware_files.h"
#include "tests/support/loopback_tcp.h"

std::string Ser2netProgram()
{
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // These folders are often absent from an ordinary user's PATH, though daemons are installed
    // there.
    path += ":/usr/sbin:/sbin";
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos)
            end = path.size();
        std::string candidate = path.substr(start, end - start) + "/ser2net";
        // An empty entry, as between two adjacent colons, has end equal to start and is skipped;
        // otherwise it would name /ser2net in the root folder.
        if (end > start && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

Ser2net::Ser2net(const std::string& device, Kind kind) : kind_(kind)
{
    std::string program = Ser2netProgram();
    if (program.empty()) {
        error_ = "ser2net is not installed (scripts/setup.sh installs it)";
        return;
    }
    int port = FreeTcpPort();
    // Counts the servers of this process, so two that are given the same port number still get
    // different file names.
    static int serial = 0;
    config_ = TempPath("ser2net-" + std::to_string(port) + "-" + std::to_string(++serial) + ".yaml");
    FILE* f = std::fopen(config_.c_str(), "w");
    if (!f) {
        error_ = "cannot write " + config_;
        return;
    }
    // kickolduser: a new connection (the next run) takes over from one that
    // the server has not noticed closing yet.
    std::fprintf(f,
                 "connection: &sim\n"
                 "  accepter: %stcp,127.0.0.1,%d\n"
                 "  connector: serialdev,%s,115200n81,local\n"
                 "  options:\n"
                 "    kickolduser: true\n",
                 kind == Rfc2217 ? "telnet(rfc2217)," : "",
                 port, device.c_str());
    // Closed before the fork, so the configuration is complete on disk when the child reads it.
    std::fclose(f);
    pid_t pid = fork();
    if (pid == 0) {
        // Its own process group; its messages go to a file beside the
        // configuration, named when it fails to start.
        setpgid(0, 0);
        // The descriptor itself closes at exec, while the copies dup2 makes on 1 and 2 stay open
        // for the server's messages.
        int log = open((config_ + ".log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (log >= 0) {
            dup2(log, 1);
            dup2(log, 2);
        }
        // With -n the server does not detach, so the forked pid stays that of the server and can
        // be signalled and waited for.
        execl(program.c_str(), program.c_str(), "-n", "-u", "-c", config_.c_str(), "-P",
              (config_ + ".pid").c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    pid_ = pid;
    // Up to 500 tries with 10 ms sleeps, about five seconds in all.
    for (int i = 0; i < 500; ++i) {
        if (AcceptsOnLoopback(port)) {
            port_ = port;
            return;
        }
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // waitpid has reaped the child, so its number may be reused and must not be signalled
            // later.
            pid_ = -1;
            error_ = "ser2net ended at its start (configuration " + config_ + ", messages in " + config_ +
                     ".log)";
            config_.clear();  // kept for reading
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The child still runs here and pid_ keeps it, so the destructor ends it.
    error_ = "ser2net does not accept connections on port " + std::to_string(port);
}

Ser2net::~Ser2net()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status;
        // Gives the server about three seconds to end on SIGTERM, reaping it as soon as it does.
        for (int i = 0; i < 300 && waitpid(pid_, &status, WNOHANG) != pid_; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Signal 0 only tests for existence: it fails for a child already reaped, and succeeds for
        // one that outlasted the wait and needs SIGKILL.
        if (kill(pid_, 0) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    if (!config_.empty()) {
        std::remove(config_.c_str());
        std::remove((config_ + ".pid").c_str());
        std::remove((config_ + ".log").c_str());
    }
}

std::string Ser2net::Url() const
{
    return std::string(kind_ == Rfc2217 ? "rfc2217" : "socket") + "://127.0.0.1:" + std::to_string(port_);
}

void Ser2net::Kill()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGKILL);
    int status;
    // Waiting here means the process is gone when Kill returns; the files stay until the
    // destructor removes them.
    waitpid(pid_, &status, 0);
    pid_ = -1;
}
