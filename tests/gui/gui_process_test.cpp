// The roz4400 program as a technician starts it: closing its window saves the
// settings and ends the process with status 0; a process ended any other way
// stores nothing.
#include "gui_support.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

const char Title[] = "ROZ-4400 Update Tool";

// Starts roz4400 with the given environment additions; waits for its window.
pid_t StartProgram(const std::string& extraPorts, unsigned long* xid)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (!extraPorts.empty())
            setenv("ROZ4400_EXTRA_PORTS", extraPorts.c_str(), 1);
        execl(ROZ4400_PROGRAM, ROZ4400_PROGRAM, static_cast<char*>(nullptr));
        _exit(127);
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    *xid = 0;
    while (!*xid && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        *xid = FindWindowByTitle(Title);
    }
    return pid;
}

// Waits for the process to end; returns its wait status, or -1 after the limit.
int WaitForEnd(pid_t pid)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

// The remembered port is saved again whether the list had it when the
// window closed or not (the ports still being read, an adapter unplugged).
TEST(Program, ClosingTheWindowSavesAndExitsWithZero)
{
    for (bool listed : {true, false}) {
        SCOPED_TRACE(listed ? "the port listed" : "the port not listed");
        TempHome home;
        PtyPort port;
        home.WritePrefs("; FLTK preferences file format 1.0\n[.]\n\nfile:/fw/main.fw\ndefdir:/fw\nport:" +
                        port.Label() + "\n");

        unsigned long xid = 0;
        pid_t pid = StartProgram(listed ? port.DevicePath() : "", &xid);
        ASSERT_NE(xid, 0u) << "the window did not appear";
        home.WritePrefs("");  // what the program writes at close must come from its widgets
        RequestClose(xid);
        int status = WaitForEnd(pid);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);

        std::string prefs = home.ReadPrefs();
        EXPECT_NE(prefs.find("file:/fw/main.fw\n"), std::string::npos) << prefs;
        EXPECT_NE(prefs.find("defdir:/fw\n"), std::string::npos) << prefs;
        EXPECT_NE(prefs.find("port:" + port.Label() + "\n"), std::string::npos) << prefs;
    }
}

TEST(Program, EndingTheProcessOtherwiseStoresNothing)
{
    TempHome home;
    unsigned long xid = 0;
    pid_t pid = StartProgram("", &xid);
    ASSERT_NE(xid, 0u) << "the window did not appear";
    kill(pid, SIGTERM);
    int status = WaitForEnd(pid);
    EXPECT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(home.ReadPrefs(), "");
}

}  // namespace
