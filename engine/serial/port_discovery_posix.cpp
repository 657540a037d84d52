// Serial port discovery on POSIX systems.
//
// Candidates are the kernel's serial tty devices (entries of /sys/class/tty
// with a device link), the usual /dev names of serial ports, and the device
// paths listed in ROZ4400_EXTRA_PORTS (separated by ':'; used for ports the
// other two cannot see, such as the pseudo-terminal of the simulated device;
// a path there is taken as given, relative ones included). No candidate is
// opened: opening a serial port raises DTR and RTS, which resets a board
// wired for -control. A candidate is present when its device node is a
// character device; a legacy ttyS node whose sysfs "type" says no UART is
// behind it is left out.
#include "engine/serial/port_discovery.h"

#include <dirent.h>
#include <linux/serial.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

namespace {

const char DevPrefix[] = "/dev/";
const std::size_t DevPrefixLength = sizeof DevPrefix - 1;

bool StartsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// ttyS0, ttyUSB12, rfcomm3, ...: one of the usual serial names, then digits.
bool IsUsualSerialName(const char* name)
{
    static const char* const prefixes[] = {"ttyS", "ttyUSB", "ttyACM", "ttyAMA", "rfcomm"};
    for (const char* prefix : prefixes) {
        std::size_t length = std::strlen(prefix);
        if (std::strncmp(name, prefix, length) != 0 || name[length] == '\0')
            continue;
        const char* p = name + length;
        while (std::isdigit(static_cast<unsigned char>(*p)))
            ++p;
        if (*p == '\0')
            return true;
    }
    return false;
}

bool IsLegacyUartName(const std::string& label)
{
    return StartsWith(label, "ttyS");
}

// The 8250 driver creates ttyS nodes for ports that have no UART behind
// them; their sysfs "type" is 0 (PORT_UNKNOWN). False when it cannot tell.
bool SysfsSaysNoUart(const std::string& label)
{
    std::string path = "/sys/class/tty/" + label + "/type";
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file)
        return false;
    int type = -1;
    int got = std::fscanf(file, "%d", &type);
    std::fclose(file);
    return got == 1 && type == PORT_UNKNOWN;
}

std::string LabelOf(const std::string& path)
{
    if (StartsWith(path, DevPrefix) && path.size() > DevPrefixLength)
        return path.substr(DevPrefixLength);
    return path;
}

bool PortPresent(const std::string& path)
{
    std::string label = LabelOf(path);
    if (IsLegacyUartName(label) && SysfsSaysNoUart(label))
        return false;
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISCHR(info.st_mode);
}

// The entries of ROZ4400_EXTRA_PORTS, as given.
std::vector<std::string> ExtraPorts()
{
    std::vector<std::string> paths;
    const char* extra = std::getenv("ROZ4400_EXTRA_PORTS");
    if (!extra)
        return paths;
    std::string list = extra;
    std::string::size_type start = 0;
    while (start <= list.size()) {
        std::string::size_type end = list.find(':', start);
        if (end == std::string::npos)
            end = list.size();
        if (end > start)
            paths.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return paths;
}

bool IsExtraPort(const std::string& label)
{
    for (const std::string& path : ExtraPorts())
        if (path == label)
            return true;
    return false;
}

// The process id a UUCP lock file holds: ten digits of text (as minicom, cu
// and lockdev write it) or, in old files, a binary int. 0 when it has none.
long LockOwner(const std::string& lockFile)
{
    FILE* file = std::fopen(lockFile.c_str(), "rb");
    if (!file)
        return 0;
    char text[32] = {};
    std::size_t length = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    if (length == sizeof(int) && !std::isdigit(static_cast<unsigned char>(text[0])) && text[0] != ' ') {
        int binary = 0;
        std::memcpy(&binary, text, sizeof binary);
        return binary;
    }
    return std::strtol(text, nullptr, 10);
}

void AddSysfsSerialDevices(std::set<std::string>& paths)
{
    DIR* dir = opendir("/sys/class/tty");
    if (!dir)
        return;
    while (struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::string name = entry->d_name;
        std::string link = "/sys/class/tty/" + name + "/device";
        if (access(link.c_str(), F_OK) != 0)
            continue;
        std::replace(name.begin(), name.end(), '!', '/');  // sysfs spelling of subfolders
        paths.insert(DevPrefix + name);
    }
    closedir(dir);
}

void AddUsualDevNames(std::set<std::string>& paths)
{
    DIR* dir = opendir("/dev");
    if (!dir)
        return;
    while (struct dirent* entry = readdir(dir)) {
        if (IsUsualSerialName(entry->d_name))
            paths.insert(std::string(DevPrefix) + entry->d_name);
    }
    closedir(dir);
}

void AddExtraPorts(std::set<std::string>& paths)
{
    for (const std::string& path : ExtraPorts())
        paths.insert(path);
}

// Orders labels as people count: ttyUSB2 before ttyUSB10. Runs of digits
// compare by value, everything else character by character.
bool NaturalLess(const std::string& a, const std::string& b)
{
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        bool digitA = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
        bool digitB = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
        if (digitA && digitB) {
            std::size_t endA = i, endB = j;
            while (endA < a.size() && std::isdigit(static_cast<unsigned char>(a[endA])))
                ++endA;
            while (endB < b.size() && std::isdigit(static_cast<unsigned char>(b[endB])))
                ++endB;
            // Compare by value without converting: skip leading zeros, then
            // the longer run is larger, then digit by digit.
            std::size_t zi = i, zj = j;
            while (zi + 1 < endA && a[zi] == '0')
                ++zi;
            while (zj + 1 < endB && b[zj] == '0')
                ++zj;
            std::size_t lengthA = endA - zi, lengthB = endB - zj;
            if (lengthA != lengthB)
                return lengthA < lengthB;
            int order = a.compare(zi, lengthA, b, zj, lengthB);
            if (order != 0)
                return order < 0;
            if (endA - i != endB - j)
                return endA - i < endB - j;
            i = endA;
            j = endB;
            continue;
        }
        if (a[i] != b[j])
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    return a.size() - i < b.size() - j;
}

}  // namespace

std::vector<std::string> ProbeSerialPorts()
{
    std::set<std::string> paths;
    AddSysfsSerialDevices(paths);
    AddUsualDevNames(paths);
    AddExtraPorts(paths);

    std::vector<std::string> labels;
    for (const std::string& path : paths) {
        if (PortPresent(path))
            labels.push_back(LabelOf(path));
    }
    std::sort(labels.begin(), labels.end(), NaturalLess);
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
    return labels;
}

std::string PortDeviceName(const std::string& label)
{
    if ((!label.empty() && label[0] == '/') || IsExtraPort(label))
        return label;  // a path as given in ROZ4400_EXTRA_PORTS
    return DevPrefix + label;
}

std::string PortTypedName(const std::string& label) { return PortDeviceName(label); }

std::string PortOpenedDevice(const std::string& typed)
{
    char* resolved = realpath(typed.c_str(), nullptr);
    if (!resolved)
        return typed;
    std::string device = resolved;
    std::free(resolved);
    return device;
}

std::string PresentPortNames()
{
    std::string names;
    for (const std::string& label : ProbeSerialPorts())
        names += (names.empty() ? "" : ", ") + PortTypedName(label);
    return names;
}

std::string PortInUseReason(const std::string& deviceName)
{
    // The lock is named after the device itself, not a link to it:
    // LCK..ttyUSB0, or for a device in a subfolder LCK..pts_5 (lockdev) or
    // LCK..5 (minicom, the last part only).
    char real[PATH_MAX];
    std::string device = realpath(deviceName.c_str(), real) ? real : deviceName;
    std::string below = LabelOf(device);
    std::string flat = below;
    std::replace(flat.begin(), flat.end(), '/', '_');
    std::string last = below.substr(below.rfind('/') == std::string::npos ? 0 : below.rfind('/') + 1);
    for (const char* folder : {"/var/lock", "/run/lock"}) {
        for (const std::string& name : {flat, last}) {
            std::string lockFile = std::string(folder) + "/LCK.." + name;
            long owner = LockOwner(lockFile);
            if (owner > 0 && (kill(static_cast<pid_t>(owner), 0) == 0 || errno == EPERM))
                return "locked by process " + std::to_string(owner) + " (" + lockFile + ")";
        }
    }
    return "";
}
