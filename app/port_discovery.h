// Serial port discovery for the port choice: the ports present on this
// machine, as the labels shown to the user, in the order to show them.
// One platform file each: port_discovery_posix.cpp, port_discovery_win32.cpp.
#pragma once

#include <string>
#include <vector>

std::vector<std::string> ProbeSerialPorts();

// The engine's device name for a label ("/dev/" + label here, "\\.\" + label on Windows).
std::string PortDeviceName(const std::string& label);
