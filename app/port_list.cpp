// Fills the port choice once at start-up.
#include "app/updater_ui.h"

#include <FL/Fl_Choice.H>

#include "app/port_discovery.h"

void ListSerialPorts()
{
    for (const std::string& label : ProbeSerialPorts()) {
        // add() would read '/' as a submenu and '|' as an item separator,
        // and reuses an item of the same name; so add a placeholder no
        // device name can equal and set the real label with replace(), which
        // takes the text exactly as it is.
        int index = TheUi->PortChoice->add("\x01", 0, nullptr, nullptr, 0);
        if (index >= 0)
            TheUi->PortChoice->replace(index, label.c_str());
    }
}
