// Serial port discovery on Windows: COM1 to COM255, each opened exclusively
// and closed at once. A port is present when the open succeeds or fails in a
// way that shows the port exists (in use, denied, failing, not answering).
#include "engine/serial/port_discovery.h"

#include <windows.h>

#include <cstdio>

#include "engine/serial/com_port_name.h"

std::vector<std::string> ProbeSerialPorts()
{
    std::vector<std::string> labels;
    for (int n = 1; n <= 255; ++n) {
        char label[16];
        std::snprintf(label, sizeof label, "COM%d", n);
        std::string probeName = PortDeviceName(label);
        HANDLE handle = CreateFileA(probeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL,
                                    OPEN_EXISTING, 0, NULL);
        bool present;
        if (handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
            present = true;
        } else {
            switch (GetLastError()) {
            case ERROR_ACCESS_DENIED:      // 5: open in another program
            case ERROR_GEN_FAILURE:        // 31: the device reports a failure
            case ERROR_SHARING_VIOLATION:  // 32: in use
            case ERROR_SEM_TIMEOUT:        // 121: the device did not answer in time
                present = true;
                break;
            default:
                present = false;
                break;
            }
        }
        if (present)
            labels.push_back(label);
    }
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
