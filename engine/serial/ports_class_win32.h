// The serial ports Windows knows, read from the system's lists without
// opening any port: SetupAPI's Ports (COM & LPT) class, whose devices carry
// their COM name and friendly name, and the serial drivers' own list,
// HKLM\HARDWARE\DEVICEMAP\SERIALCOMM. Shared by port discovery and the
// port descriptions (port_discovery_win32.cpp, port_description_win32.cpp).
#pragma once

#include <string>
#include <vector>

// A device of the Ports class, its texts as UTF-8.
struct PortsClassDevice {
    std::string PortName;      // "COM7", or "LPT1" for a printer port
    std::string FriendlyName;  // "USB Serial Port (COM7)"; "" when it has none
    std::string HardwareId;    // the first hardware ID, "FTDIBUS\\VID_0403+..."
};

std::vector<PortsClassDevice> PortsClassDevices();

// The port names the serial drivers list in SERIALCOMM ("COM3").
std::vector<std::string> SerialCommNames();

// UTF-16 from a wide-character call as UTF-8.
std::string Utf8FromWide(const wchar_t* wide);
