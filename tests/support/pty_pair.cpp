/*
 * Lets a test act as the device at the far end of a serial line. The test reads and writes the
 * master descriptor through the helpers, while the engine opens the slave path that SetUp puts in
 * ctx. PtyLinkTest prepares the pair and OpenPtyLinkTest also opens the link.
 */
#include "support/pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>

#include "engine/hooks.h"
#include "engine/serial/serial.h"

int OpenPtyMaster(std::string* slaveName)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0)
        return -1;
    char name[128];
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
        close(master);
        return -1;
    }
    *slaveName = name;
    return master;
}

void WriteAll(int fd, const std::string& bytes)
{
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

long PollRead(int fd, char* buffer, std::size_t size, int ms)
{
    pollfd wait = {fd, POLLIN, 0};
    // A timeout and a failed or interrupted poll both return 0, so ReadFor simply tries again
    // until its deadline.
    if (poll(&wait, 1, ms) <= 0)
        return 0;
    ssize_t n = read(fd, buffer, size);
    return n > 0 ? static_cast<long>(n) : -1;
}

std::string ReadFor(int fd, std::size_t expected, int ms)
{
    using Clock = std::chrono::steady_clock;
    std::string text;
    auto start = Clock::now();
    while (text.size() < expected && Clock::now() - start < std::chrono::milliseconds(ms)) {
        char buffer[512];
        // Short waits of 10 ms let the loop check its deadline; a read may bring more than
        // expected, and all of it is kept.
        long n = PollRead(fd, buffer, sizeof buffer, 10);
        if (n < 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

void PtyLinkTest::SetUp()
{
    savedVerbosity = Verbosity.load();
    Verbosity = 3;
    master = OpenPtyMaster(&slaveName);
    ASSERT_GE(master, 0) << "no pseudo-terminal";
    ctx.SerialPortName = slaveName.c_str();
    ctx.BaudRate = "115200";
}

void PtyLinkTest::TearDown()
{
    SerialClose(&ctx);
    // TearDown also runs after a failed SetUp, when master is still -1.
    if (master >= 0)
        close(master);
    master = -1;
    Verbosity = savedVerbosity;
}

void OpenPtyLinkTest::SetUp()
{
    PtyLinkTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so it has to be checked
    // here before opening.
    if (HasFatalFailure())
        return;
    SerialOpen(&ctx);
    ASSERT_NE(ctx.SerialHandle, nullptr);
}
