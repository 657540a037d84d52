// Port descriptions on Windows: the friendly name SetupAPI gives the port's
// device in the Ports class ("USB Serial Port (COM7)" shows as
// "COM7 (USB Serial Port)"); USB when the device is enumerated by USB or by
// the FTDI bus driver. Nothing when the port has no such device (Wine).
// The texts are read through the wide-character calls and go on as UTF-8,
// so that a Russian "Последовательное устройство USB" shows as such, never
// in the system's legacy code page. The same walk over the Ports class
// lists the ports for discovery (ports_class_win32.h), as does SERIALCOMM.
#include "engine/serial/port_description.h"

#include <windows.h>
#include <setupapi.h>

#include <cstring>

#include "engine/serial/ports_class_win32.h"

namespace {

// The Ports (COM & LPT) device class.
const GUID PortsClass = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

std::string RegistryText(HDEVINFO set, SP_DEVINFO_DATA* info, DWORD property)
{
    wchar_t text[512] = {};
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(set, info, property, &type, reinterpret_cast<BYTE*>(text),
                                           sizeof text - sizeof(wchar_t), NULL))
        return "";
    return Utf8FromWide(text);  // a multi-string gives its first string
}

// The device's "PortName" from its registry key, read without opening the port.
std::string PortNameOf(HDEVINFO set, SP_DEVINFO_DATA* info)
{
    HKEY key = SetupDiOpenDevRegKey(set, info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE)
        return "";
    wchar_t name[64] = {};
    DWORD size = sizeof name - sizeof(wchar_t);
    DWORD type = 0;
    LONG result = RegQueryValueExW(key, L"PortName", NULL, &type, reinterpret_cast<BYTE*>(name), &size);
    RegCloseKey(key);
    return result == ERROR_SUCCESS && type == REG_SZ ? Utf8FromWide(name) : std::string();
}

bool StartsWithNoCase(const std::string& text, const char* prefix)
{
    return _strnicmp(text.c_str(), prefix, std::strlen(prefix)) == 0;
}

}  // namespace

std::string Utf8FromWide(const wchar_t* wide)
{
    int count = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (count <= 1)
        return "";
    std::string text(static_cast<std::size_t>(count), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, &text[0], count, nullptr, nullptr);
    text.resize(static_cast<std::size_t>(count) - 1);
    return text;
}

std::vector<PortsClassDevice> PortsClassDevices()
{
    std::vector<PortsClassDevice> devices;
    HDEVINFO set = SetupDiGetClassDevsW(&PortsClass, NULL, NULL, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE)
        return devices;
    SP_DEVINFO_DATA info;
    info.cbSize = sizeof info;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &info); ++i) {
        PortsClassDevice device;
        device.PortName = PortNameOf(set, &info);
        if (device.PortName.empty())
            continue;
        device.FriendlyName = RegistryText(set, &info, SPDRP_FRIENDLYNAME);
        device.HardwareId = RegistryText(set, &info, SPDRP_HARDWAREID);
        devices.push_back(device);
    }
    SetupDiDestroyDeviceInfoList(set);
    return devices;
}

std::vector<std::string> SerialCommNames()
{
    std::vector<std::string> names;
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS)
        return names;
    for (DWORD index = 0;; ++index) {
        // Value names are driver device paths ("\Device\Serial0"); the data
        // is the port's name.
        wchar_t valueName[256];
        DWORD valueNameLength = sizeof valueName / sizeof valueName[0];
        wchar_t data[64] = {};
        DWORD dataSize = sizeof data - sizeof(wchar_t);
        DWORD type = 0;
        LONG result = RegEnumValueW(key, index, valueName, &valueNameLength, NULL, &type,
                                    reinterpret_cast<BYTE*>(data), &dataSize);
        if (result == ERROR_NO_MORE_ITEMS)
            break;
        if (result == ERROR_SUCCESS && type == REG_SZ)
            names.push_back(Utf8FromWide(data));
        // ERROR_MORE_DATA: a name or value too long for a port; skipped.
    }
    RegCloseKey(key);
    return names;
}

PortDescription DescribePort(const std::string& label)
{
    PortDescription description;
    for (const PortsClassDevice& device : PortsClassDevices()) {
        if (_stricmp(device.PortName.c_str(), label.c_str()) != 0)
            continue;
        std::string text = device.FriendlyName;
        std::string tail = " (" + label + ")";
        if (text.size() > tail.size() && _stricmp(text.c_str() + text.size() - tail.size(), tail.c_str()) == 0)
            text.erase(text.size() - tail.size());
        if (_stricmp(text.c_str(), label.c_str()) != 0)
            description.Text = text;
        description.Usb = StartsWithNoCase(device.HardwareId, "USB\\") ||
                          StartsWithNoCase(device.HardwareId, "FTDIBUS\\");
        break;
    }
    return description;
}
