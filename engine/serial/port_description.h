// What a port is, as far as the system can tell, for showing beside its
// label in the window's port list: "ttyUSB0 (FT232R USB UART)",
// "COM7 (USB Serial Port)". The label itself stays what the engine is given
// and what is remembered. One platform file each:
// port_description_posix.cpp (sysfs, /dev/serial/by-id),
// port_description_win32.cpp (SetupAPI's friendly name); the order and the
// shown text are shared (port_description.cpp).
#pragma once

#include <string>
#include <vector>

struct PortDescription {
    std::string Text;  // "" when the system cannot tell (pseudo-terminals, Wine)
    bool Usb = false;  // a USB serial adapter
};

PortDescription DescribePort(const std::string& label);

// The labels with USB adapters first; each group keeps its order.
std::vector<std::string> UsbPortsFirst(const std::vector<std::string>& labels);

// The text an item of the port list shows: the label, and the description
// in brackets when there is one.
std::string PortItemText(const std::string& label);
