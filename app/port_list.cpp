// The port choice: filled at start-up and listed anew each time it is opened,
// so an adapter plugged in later appears without a restart.
#include "app/updater_ui.h"

#include <FL/Fl.H>
#include <FL/Fl_Choice.H>

#include "engine/serial/port_discovery.h"
#include "engine/hooks.h"

namespace {

void AddPorts(Fl_Choice* choice, const std::vector<std::string>& labels)
{
    for (const std::string& label : labels) {
        // add() would read '/' as a submenu and '|' as an item separator,
        // and reuses an item of the same name; so add a placeholder no
        // device name can equal and set the real label with replace(), which
        // takes the text exactly as it is.
        int index = choice->add("\x01", 0, nullptr, nullptr, 0);
        if (index >= 0)
            choice->replace(index, label.c_str());
    }
}

int FindPort(Fl_Choice* choice, const std::string& label)
{
    int items = choice->size() - 1;  // size() counts the closing entry
    for (int i = 0; i < items; ++i) {
        const char* text = choice->text(i);
        if (text && label == text)
            return i;
    }
    return -1;
}

class PortChoiceWidget : public Fl_Choice {
public:
    PortChoiceWidget(int x, int y, int w, int h, const char* label) : Fl_Choice(x, y, w, h, label) {}

    int handle(int event) override
    {
        // The ways Fl_Choice opens its list: a click, or the space bar.
        bool opens = event == FL_PUSH || (event == FL_KEYBOARD && Fl::event_key() == ' ' &&
                                          !(Fl::event_state() & (FL_SHIFT | FL_CTRL | FL_ALT | FL_META)));
        if (opens && active_r())
            RefreshSerialPorts();
        int handled = Fl_Choice::handle(event);
        if (opens)
            AfterNestedEventLoop();  // the list had an event loop of its own
        return handled;
    }
};

}  // namespace

Fl_Choice* NewPortChoice(int x, int y, int w, int h, const char* label)
{
    return new PortChoiceWidget(x, y, w, h, label);
}

// The ports present, and after them a remembered network port.
std::vector<std::string> OfferedPorts()
{
    std::vector<std::string> labels = ProbeSerialPorts();
    if (!TheUi->RememberedNetworkPort.empty())
        labels.push_back(TheUi->RememberedNetworkPort);
    return labels;
}

void ListSerialPorts()
{
    AddPorts(TheUi->PortChoice, OfferedPorts());
}

void RefreshSerialPorts()
{
    Fl_Choice* choice = TheUi->PortChoice;
    std::string current = choice->value() >= 0 && choice->text() ? choice->text() : "";
    std::vector<std::string> labels = OfferedPorts();

    int items = choice->size() - 1;
    bool same = items == static_cast<int>(labels.size());
    for (int i = 0; same && i < items; ++i)
        same = choice->text(i) && labels[i] == choice->text(i);
    if (!same) {
        choice->clear();
        AddPorts(choice, labels);
        choice->value(current.empty() ? -1 : FindPort(choice, current));
        if (!current.empty() && choice->value() < 0)
            DiagPrintf(0, "The serial port %s is no longer present.\n", current.c_str());
    }
    std::string& remembered = TheUi->MissingRememberedPort;
    if (choice->value() < 0 && !remembered.empty()) {
        int index = FindPort(choice, remembered);
        if (index >= 0) {
            choice->value(index);
            remembered.clear();
        }
    }
    choice->redraw();
}
