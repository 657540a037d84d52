// The shared half of the port descriptions: USB adapters first, and the
// shown text.
#include "engine/serial/port_description.h"

std::vector<std::string> UsbPortsFirst(const std::vector<std::string>& labels)
{
    std::vector<std::string> usb, others;
    for (const std::string& label : labels)
        (DescribePort(label).Usb ? usb : others).push_back(label);
    usb.insert(usb.end(), others.begin(), others.end());
    return usb;
}

std::string PortItemText(const std::string& label)
{
    std::string text = DescribePort(label).Text;
    return text.empty() ? label : label + " (" + text + ")";
}
