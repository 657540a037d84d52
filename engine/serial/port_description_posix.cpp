// Port descriptions on Linux: a USB adapter's product name from sysfs (the
// USB device above the tty's interface holds a "product" file), else the
// name of its /dev/serial/by-id link; nothing for other ports.
#include "engine/serial/port_description.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

std::string ReadLine(const std::string& path)
{
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file)
        return "";
    char line[256] = {};
    if (!std::fgets(line, sizeof line, file))
        line[0] = '\0';
    std::fclose(file);
    std::size_t length = std::strlen(line);
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r' || line[length - 1] == ' '))
        line[--length] = '\0';
    return line;
}

// The /dev/serial/by-id link that leads to /dev/<label>, without its "usb-"
// and "-if00-port0" decorations; "" when there is none.
std::string ByIdName(const std::string& label)
{
    const char folder[] = "/dev/serial/by-id";
    DIR* dir = opendir(folder);
    if (!dir)
        return "";
    std::string wanted = "/dev/" + label;
    std::string name;
    while (struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::string link = std::string(folder) + "/" + entry->d_name;
        char resolved[PATH_MAX];
        if (realpath(link.c_str(), resolved) && wanted == resolved) {
            name = entry->d_name;
            break;
        }
    }
    closedir(dir);
    if (name.compare(0, 4, "usb-") == 0)
        name.erase(0, 4);
    std::size_t interface = name.rfind("-if");
    if (interface != std::string::npos)
        name.erase(interface);
    for (char& c : name)
        if (c == '_')
            c = ' ';
    return name;
}

}  // namespace

PortDescription DescribePort(const std::string& label)
{
    PortDescription description;
    if (label.empty() || label.find('/') != std::string::npos)
        return description;  // a path of its own (ROZ4400_EXTRA_PORTS): nothing to tell
    char resolved[PATH_MAX];
    std::string device = "/sys/class/tty/" + label + "/device";
    if (!realpath(device.c_str(), resolved))
        return description;
    std::string path = resolved;
    description.Usb = path.find("/usb") != std::string::npos;
    if (!description.Usb)
        return description;
    // The interface's folder, then the USB device's: the first "product".
    for (int up = 0; up < 4 && path.size() > 1; ++up) {
        std::string product = ReadLine(path + "/product");
        if (!product.empty()) {
            description.Text = product;
            return description;
        }
        path.erase(path.rfind('/'));
    }
    description.Text = ByIdName(label);
    return description;
}
