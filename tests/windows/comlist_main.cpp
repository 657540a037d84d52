// comlist: prints the serial ports the window would offer, one label a line,
// in the order the port choice shows them. Used by the Windows tests.
#include <cstdio>

#include "engine/serial/port_discovery.h"

int main()
{
    for (const std::string& label : ProbeSerialPorts())
        std::printf("%s\n", label.c_str());
    return 0;
}
