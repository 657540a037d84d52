// Low latency for USB serial adapters on Windows (see usb_latency.h).
//
// The FTDI driver keeps each adapter's latency timer in the device's
// registry parameters (under HKLM: SYSTEM\CurrentControlSet\Enum\FTDIBUS,
// then the device, its instance and "Device Parameters"), beside the COM
// name it gave the port
// (PortName). When the port being opened is one of them and its timer is
// above 2 ms, one hint line says so and where the user changes it. The
// setting is the driver's and the user's: it is only read, never changed,
// and reading it needs no rights beyond a user's.
#include "engine/serial/usb_latency.h"

#include <windows.h>

#include <cstring>
#include <string>

#include "engine/hooks.h"

namespace {

std::string FtdiBusKey = "SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS";

// "COM3" from "\\.\COM3" or "COM3".
std::string ComName(const char* portName)
{
    if (std::strncmp(portName, "\\\\.\\", 4) == 0)
        portName += 4;
    return portName;
}

// The latency timer of the FTDI port named `com` in its Device Parameters;
// false when no FTDI device has that port or the value is missing.
bool ReadLatencyTimer(HKEY parameters, const std::string& com, DWORD* timer)
{
    char port[64];
    DWORD type = 0;
    DWORD size = sizeof port - 1;
    if (RegQueryValueExA(parameters, "PortName", NULL, &type, reinterpret_cast<BYTE*>(port), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
        return false;
    port[size < sizeof port ? size : sizeof port - 1] = 0;
    if (_stricmp(port, com.c_str()) != 0)
        return false;
    DWORD value = 0;
    size = sizeof value;
    if (RegQueryValueExA(parameters, "LatencyTimer", NULL, &type, reinterpret_cast<BYTE*>(&value), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD)
        return false;
    *timer = value;
    return true;
}

bool FindFtdiLatencyTimer(const std::string& com, DWORD* timer)
{
    HKEY bus;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, FtdiBusKey.c_str(), 0, KEY_READ, &bus) != ERROR_SUCCESS)
        return false;
    bool found = false;
    char device[256];
    for (DWORD i = 0; !found; ++i) {
        DWORD size = sizeof device;
        if (RegEnumKeyExA(bus, i, device, &size, NULL, NULL, NULL, NULL) != ERROR_SUCCESS)
            break;
        HKEY deviceKey;
        if (RegOpenKeyExA(bus, device, 0, KEY_READ, &deviceKey) != ERROR_SUCCESS)
            continue;
        char instance[256];
        for (DWORD j = 0; !found; ++j) {
            DWORD instanceSize = sizeof instance;
            if (RegEnumKeyExA(deviceKey, j, instance, &instanceSize, NULL, NULL, NULL, NULL) != ERROR_SUCCESS)
                break;
            std::string path = std::string(instance) + "\\Device Parameters";
            HKEY parameters;
            if (RegOpenKeyExA(deviceKey, path.c_str(), 0, KEY_READ, &parameters) != ERROR_SUCCESS)
                continue;
            found = ReadLatencyTimer(parameters, com, timer);
            RegCloseKey(parameters);
        }
        RegCloseKey(deviceKey);
    }
    RegCloseKey(bus);
    return found;
}

}  // namespace

void UsbLatencyOpened(const char* portName, std::intptr_t)
{
    std::string com = ComName(portName ? portName : "");
    DWORD timer = 0;
    if (!FindFtdiLatencyTimer(com, &timer)) {
        DiagPrintf(3, "Low latency: %s is not an FTDI adapter's port; nothing to check\n", com.c_str());
        return;
    }
    if (timer > 2)
        DiagPrintf(2,
                   "Hint: the FTDI adapter on %s holds short answers for up to %lu ms (its latency timer); "
                   "set it to 1 ms for a faster update: Device Manager > Ports (COM & LPT) > %s > Properties > "
                   "Port Settings > Advanced > Latency Timer (msec).\n",
                   com.c_str(), static_cast<unsigned long>(timer), com.c_str());
    else
        DiagPrintf(3, "Low latency: the FTDI adapter on %s has a latency timer of %lu ms\n", com.c_str(),
                   static_cast<unsigned long>(timer));
}

void UsbLatencyClosing(std::intptr_t) {}

void SetUsbLatencyRootForTest(const char* root)
{
    FtdiBusKey = root ? root : "SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS";
}
