// Serial port discovery: the ports present on this machine, as the labels
// shown to the user, in the order to show them. The window fills its port
// choice from it; the serial link names the present ports when a port given
// on the command line does not exist.
// One platform file each: port_discovery_posix.cpp, port_discovery_win32.cpp.
#pragma once

#include <string>
#include <vector>

std::vector<std::string> ProbeSerialPorts();

// The engine's device name for a label ("/dev/" + label here, "\\.\" + label on Windows).
std::string PortDeviceName(const std::string& label);

// A port's name as a user types it on the command line: the device name
// here ("/dev/ttyUSB0"), the label on Windows ("COM7").
std::string PortTypedName(const std::string& label);

// The device a port name typed on the command line opens, in a form to
// compare: on Windows COM3, com3, COM3: and \\.\com3 all give \\.\COM3 (names
// are case-blind there); here the device a link leads to, else the name.
std::string PortOpenedDevice(const std::string& typed);

// The present ports as a user types them on the command line, separated by
// ", " ("COM3, COM7" on Windows, "/dev/ttyS0, /dev/ttyUSB0" here); empty
// when there is none.
std::string PresentPortNames();

// Why another program is using the port named by its device name, in a few
// words ("locked by process 4242 (/var/lock/LCK..ttyUSB0)"), found without
// opening it; empty when nothing shows it. The search for the boot loader
// skips such a port. (A port held exclusively or by flock shows only when
// it is opened: the link's open refuses it as busy.)
std::string PortInUseReason(const std::string& deviceName);
