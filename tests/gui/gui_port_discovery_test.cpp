// Port discovery on this machine: the extra ports named in the environment,
// their labels, their order, and what is left out.
#include "gui_support.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "engine/serial/port_discovery.h"

namespace {

class ExtraPorts : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/roz-ports-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
        unsetenv("ROZ4400_EXTRA_PORTS");
        for (const std::string& link : links_)
            unlink(link.c_str());
        rmdir(dir_.c_str());
    }
    std::string Link(const std::string& name, const std::string& target)
    {
        std::string path = dir_ + "/" + name;
        EXPECT_EQ(symlink(target.c_str(), path.c_str()), 0);
        links_.push_back(path);
        return path;
    }
    static std::vector<std::string> Extra(const std::vector<std::string>& all)
    {
        // Only the test's own ports: the machine may have serial ports of its own.
        std::vector<std::string> mine;
        for (const std::string& label : all)
            if (label.compare(0, 4, "/tmp") == 0 || label.compare(0, 4, "pts/") == 0)
                mine.push_back(label);
        return mine;
    }
    std::string dir_;
    std::vector<std::string> links_;
};

TEST_F(ExtraPorts, LabelsOrderAndDeviceNames)
{
    PtyPort a, b, c;
    std::string port10 = Link("port10", b.DevicePath());
    std::string port2 = Link("port2", c.DevicePath());
    std::string list = port10 + ":" + a.DevicePath() + "::" + port2 + ":/dev/null:" + dir_ + "/missing:" +
                       a.DevicePath();
    setenv("ROZ4400_EXTRA_PORTS", list.c_str(), 1);

    std::vector<std::string> labels = Extra(ProbeSerialPorts());
    // /dev/ paths lose the prefix, others keep their full path; numbers sort
    // by value (port2 before port10); no duplicates; /dev/null is no serial
    // line and a missing path is no port.
    EXPECT_EQ(labels, (std::vector<std::string>{port2, port10, a.Label()}));

    EXPECT_EQ(PortDeviceName(a.Label()), a.DevicePath());
    EXPECT_EQ(PortDeviceName(port10), port10);
    EXPECT_EQ(PortDeviceName("ttyUSB0"), "/dev/ttyUSB0");
}

TEST_F(ExtraPorts, NumbersSortByValue)
{
    std::vector<PtyPort> ports(4);
    const char* names[] = {"ttyUSB10", "ttyUSB2", "ttyUSB02x", "ttyUSB1"};
    std::string list;
    for (int i = 0; i < 4; ++i)
        list += (i ? ":" : "") + Link(names[i], ports[i].DevicePath());
    setenv("ROZ4400_EXTRA_PORTS", list.c_str(), 1);
    std::vector<std::string> labels = Extra(ProbeSerialPorts());
    std::vector<std::string> expected;
    for (const char* name : {"ttyUSB1", "ttyUSB2", "ttyUSB02x", "ttyUSB10"})
        expected.push_back(dir_ + "/" + name);
    EXPECT_EQ(labels, expected);
}

TEST(PortDiscovery, WithoutExtraPortsListsOnlyDevicesOfThisMachine)
{
    unsetenv("ROZ4400_EXTRA_PORTS");
    for (const std::string& label : ProbeSerialPorts()) {
        EXPECT_NE(label[0], '/') << label;
        EXPECT_EQ(access(PortDeviceName(label).c_str(), F_OK), 0) << label;
    }
}

}  // namespace
