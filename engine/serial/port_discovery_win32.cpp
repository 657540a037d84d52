// Serial port discovery on Windows: the ports the system lists, read without
// opening any of them (ports_class_win32.h): the COM names of SetupAPI's
// Ports class and of SERIALCOMM, together, in the order of their numbers.
// Opening a port to see whether it is there costs seconds on a Bluetooth
// port and applies the driver's DTR and RTS, which can reset a board; only
// the port a run uses is ever opened. A name that is no COM number (a
// printer port, another driver's own name) is not listed; it can still be
// given by name.
#include "engine/serial/port_discovery.h"

#include <windows.h>

#include <cstdlib>
#include <set>

#include "engine/serial/com_port_name.h"
#include "engine/serial/ports_class_win32.h"

namespace {

// The number of a port named COMn (any case); 0 for any other name.
unsigned long ComNumber(const std::string& name)
{
    char buffer[32];
    const char* device = ComPortDeviceName(name.c_str(), buffer, sizeof buffer);
    if (device != buffer || name.find(':') != std::string::npos)
        return 0;  // no COM name, or not in its plain form
    return std::strtoul(buffer + 7, nullptr, 10);  // after \\.\COM
}

}  // namespace

std::vector<std::string> ProbeSerialPorts()
{
    std::set<unsigned long> numbers;  // each port once, in the order of its number
    auto add = [&numbers](const std::string& name) {
        if (unsigned long number = ComNumber(name))
            numbers.insert(number);
    };
    for (const PortsClassDevice& device : PortsClassDevices())
        add(device.PortName);
    for (const std::string& name : SerialCommNames())
        add(name);
    std::vector<std::string> labels;
    for (unsigned long number : numbers)
        labels.push_back("COM" + std::to_string(number));
    return labels;
}

std::string PortDeviceName(const std::string& label)
{
    return "\\\\.\\" + label;
}

std::string PortTypedName(const std::string& label) { return label; }

// Windows opens a port for one program only: a port in use refuses the open.
std::string PortInUseReason(const std::string&) { return ""; }

std::string PortOpenedDevice(const std::string& typed)
{
    char buffer[32];
    std::string device = ComPortDeviceName(typed.c_str(), buffer, sizeof buffer);
    CharUpperBuffA(&device[0], static_cast<DWORD>(device.size()));
    return device;
}

std::string PresentPortNames()
{
    std::string names;
    for (const std::string& label : ProbeSerialPorts())
        names += (names.empty() ? "" : ", ") + PortTypedName(label);
    return names;
}
