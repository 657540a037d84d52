// Pseudo-terminal pairs for tests that play the far end of the serial link
// on the master side while the engine opens the slave side.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "engine/isp_context.h"
#include "support/log_capture.h"

// Opens a pseudo-terminal master and makes its slave side usable. Returns the
// master's descriptor and stores the slave's path in *slaveName; -1 when
// the system has no pseudo-terminal to give.
int OpenPtyMaster(std::string* slaveName);

// Writes all of `bytes` to `fd`; a fatal test failure when it cannot.
void WriteAll(int fd, const std::string& bytes);

// Waits up to `ms` milliseconds for `fd` to have bytes and reads what is
// there: the count read, 0 when nothing arrived in time, -1 when the other
// side has gone or the read fails.
long PollRead(int fd, char* buffer, std::size_t size, int ms);

// Everything that arrives on `fd` until `expected` bytes are in or `ms`
// milliseconds have passed.
std::string ReadFor(int fd, std::size_t expected, int ms);

// A pseudo-terminal pair whose slave side `ctx` names, at 115200 baud, with
// the log collected at level 3 during the test. The link itself is not
// opened; TearDown closes it (if open) and the master, and restores the
// verbosity.
class PtyLinkTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void WriteMaster(const std::string& bytes) { WriteAll(master, bytes); }
    // Everything the link sent that reaches the master within `ms`.
    std::string ReadMaster(std::size_t expected, int ms) { return ReadFor(master, expected, ms); }

    IspContext ctx;
    LogCapture log;
    int master = -1;  // -1 once a test has closed it itself
    std::string slaveName;
    int savedVerbosity = 2;
};

// The same with the link opened on the slave side by SetUp (a fatal failure
// when it does not open).
class OpenPtyLinkTest : public PtyLinkTest {
protected:
    void SetUp() override;
};
