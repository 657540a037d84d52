// COM port names as Windows users type them: the device form the Windows
// serial link opens for each (the Wine tests open them for real).
#include <gtest/gtest.h>

#include <string>

#include "engine/serial/com_port_name.h"

namespace {

TEST(ComPortDeviceName, PlainSpellingsOpenInTheDeviceFormOthersStayAsTyped)
{
    struct Case {
        const char* Typed;
        const char* Opened;
    };
    const Case cases[] = {
        {"COM12", "\\\\.\\COM12"},
        {"com12", "\\\\.\\COM12"},
        {"Com12", "\\\\.\\COM12"},
        {"COM12:", "\\\\.\\COM12"},
        {"COM3", "\\\\.\\COM3"},
        {"COM012", "\\\\.\\COM12"},
        {"COM255", "\\\\.\\COM255"},
        {"COM4096", "\\\\.\\COM4096"},
        // Already the device form, or some other device: unchanged.
        {"\\\\.\\COM12", "\\\\.\\COM12"},
        {"\\\\.\\CNCA0", "\\\\.\\CNCA0"},
        {"/dev/ttyUSB0", "/dev/ttyUSB0"},
        // Not a COM number: unchanged, so the open fails with the name as typed.
        {"COM", "COM"},
        {"COM0", "COM0"},
        {"COM:", "COM:"},
        {"COM12::", "COM12::"},
        {"COM12 ", "COM12 "},
        {"COM1a", "COM1a"},
        {"COMA", "COMA"},
        {"CO", "CO"},
        {"", ""},
        {"COM123456789", "COM123456789"},
    };
    for (const Case& c : cases) {
        char buffer[32];
        const char* opened = ComPortDeviceName(c.Typed, buffer, sizeof buffer);
        EXPECT_EQ(std::string(opened), c.Opened) << c.Typed;
        if (std::string(c.Typed) == c.Opened) {
            EXPECT_EQ(opened, c.Typed) << "a name left alone is the caller's own text";
        }
    }
    EXPECT_EQ(ComPortDeviceName(nullptr, nullptr, 0), nullptr);
    // A buffer too small for the device form leaves the name as typed.
    char small[6];
    EXPECT_STREQ(ComPortDeviceName("COM12", small, sizeof small), "COM12");
}

}  // namespace
