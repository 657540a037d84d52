// Low latency on Linux for USB serial adapters, on a pseudo-terminal (which
// refuses the driver's low-latency flag, as a built-in UART may) with a
// stand-in sysfs folder for the adapter's latency_timer: set to 1 ms on
// open where it is above 1, put back on close, one level-3 line each; the
// port is used whatever happens.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "engine/hooks.h"
#include "engine/serial/serial.h"
#include "engine/serial/usb_latency.h"
#include "support/pty_pair.h"

namespace {

std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class UsbLatencyTest : public PtyLinkTest {
protected:
    void TearDown() override
    {
        SetUsbLatencyRootForTest(nullptr);
        if (!root.empty())
            std::system(("rm -rf '" + root + "'").c_str());
        PtyLinkTest::TearDown();
    }
    std::string root;
};

TEST_F(UsbLatencyTest, TimerLoweredWhileOpenAndPutBackAfter)
{
    char folder[] = "/tmp/roz_sysfs.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    root = folder;
    SetUsbLatencyRootForTest(folder);
    std::string tty = slaveName.substr(slaveName.rfind('/') + 1);
    std::string device = root + "/class/tty/" + tty + "/device";
    ASSERT_EQ(std::system(("mkdir -p '" + device + "'").c_str()), 0);
    std::string timer = device + "/latency_timer";

    struct Case {
        const char* name;
        const char* before;   // nullptr: no latency_timer
        const char* whileOpen;
        const char* openLine;
        bool putBack;
    };
    const Case cases[] = {
        {"FTDI at 16 ms", "16\n", "1\n", "Low latency: driver flag refused, latency timer 16 -> 1 ms\n", true},
        {"already 1 ms", "1\n", "1\n", "Low latency: driver flag refused, latency timer 1 ms\n", false},
        {"no timer", nullptr, nullptr,
         "Low latency: driver flag refused, no latency timer (not a USB serial adapter; the port is used as it "
         "is)\n",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(timer.c_str());
        if (c.before)
            std::ofstream(timer) << c.before;
        log.Clear();
        SerialOpen(&ctx);
        ASSERT_NE(ctx.SerialHandle, nullptr);
        EXPECT_NE(log.Text().find(c.openLine), std::string::npos) << log.Text();
        if (c.whileOpen) {
            EXPECT_EQ(ReadText(timer), c.whileOpen);
        }
        // The port works as before.
        SerialSendString(&ctx, "J\r\n");
        EXPECT_EQ(ReadMaster(3, 1000), "J\r\n");
        log.Clear();
        SerialClose(&ctx);
        if (c.before) {
            EXPECT_EQ(ReadText(timer), c.before);
        }
        EXPECT_EQ(log.Text().find("Low latency: settings put back\n") != std::string::npos, c.putBack)
            << log.Text();
    }
}

}  // namespace
