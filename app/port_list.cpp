// The port choice: filled at start-up and listed anew each time it is opened,
// so an adapter plugged in later appears without a restart. The ports are
// read on a thread of their own (app/port_scan.cpp): a click opens the list
// once the fresh list is in, and the window goes on meanwhile. Its first item,
// "Find automatically", runs the engine with "auto" (the boot
// loader is looked for on every port); its last item, "Network port...",
// asks for a network port's name (rfc2217://, socket://); that item is never
// a port itself.
#include "app/updater_ui.h"

#include <FL/Fl.H>
#include <FL/Fl_Choice.H>
#include <FL/fl_ask.H>

#include <cctype>

#include "app/port_scan.h"
#include "engine/hooks.h"
#include "engine/nxp/boot_loader_search.h"
#include "engine/serial/serial.h"

const char NetworkPortItem[] = "Network port...";
const char AutoPortItem[] = "Find automatically";
const char AutoPortLabel[] = "auto";

namespace {

// The port chosen before the choice's last event (an opened list): what
// picking "Network port..." and then giving no usable name leaves chosen.
std::string ChoiceBeforeList;

// The bare label behind each item, in the items' order: "auto" for the
// first, the ports' labels (an item may show a description beside its
// label), "" for "Network port...".
std::vector<std::string> ItemLabels;

// The ports the last scan found (none before the first).
std::vector<ScannedPort> LastScan;

// What waits for the scan asked for: opening the list (a click or the space
// bar on it), a press of "Start Update" with the remembered port missing,
// and the port an "auto" run found where the list did not show it yet.
bool OpenListAfterScan = false;
bool StartAfterScan = false;
bool StartingAfterScan = false;
std::string FoundPortToChoose;

// How long a click waits for the scan before the list opens as it is. A
// scan takes milliseconds; one that takes seconds is stuck in the system.
const double ListScanPatience = 2.0;

void OnNetworkPortItem(Fl_Widget* widget, void* data);

void AddPorts(Fl_Choice* choice, const std::vector<ScannedPort>& ports)
{
    ItemLabels.clear();
    int first = choice->add("\x01", 0, nullptr, nullptr, 0);
    if (first >= 0) {
        choice->replace(first, AutoPortItem);
        ItemLabels.push_back(AutoPortLabel);
    }
    for (const ScannedPort& port : ports) {
        // add() would read '/' as a submenu and '|' as an item separator,
        // and reuses an item of the same name; so add a placeholder no
        // device name can equal and set the real text with replace(), which
        // takes the text exactly as it is.
        int index = choice->add("\x01", 0, nullptr, nullptr, 0);
        if (index >= 0) {
            choice->replace(index, port.Text.c_str());
            ItemLabels.push_back(port.Label);
        }
    }
    // The item that asks for a network port; its own callback runs when it
    // is picked, instead of the choice's.
    int index = choice->add("\x01", 0, OnNetworkPortItem, nullptr, 0);
    if (index >= 0) {
        choice->replace(index, NetworkPortItem);
        ItemLabels.push_back("");
    }
}

// The index of a port's item, never that of "Network port..."; -1 if absent.
// "auto" is the first item's.
int FindPort(Fl_Choice* choice, const std::string& label)
{
    if (IsPortSearchName(label.c_str()))
        return choice->size() > 2 ? 0 : -1;
    int items = choice->size() - 2;  // size() counts the closing entry; the last item asks
    for (int i = 1; i < items && i < static_cast<int>(ItemLabels.size()); ++i) {
        if (label == ItemLabels[i])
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
        if (opens && !openingNow_) {
            // The list opens once the ports are read anew (ShowScannedPorts);
            // a second click meanwhile asks for nothing more.
            if (Fl::visible_focus())
                Fl::focus(this);
            if (!OpenListAfterScan) {
                OpenListAfterScan = true;
                Fl::add_timeout(ListScanPatience, OpenListWithoutScan);
                RequestPortScan();
            }
            return 1;
        }
        ChoiceBeforeList = ChosenPortLabel();  // before the list or a shortcut picks
        int handled = Fl_Choice::handle(event);
        if (opens)
            AfterNestedEventLoop();  // the list had an event loop of its own
        return handled;
    }

    // Opens the list now, as a click does, unless the window is busy.
    void OpenList()
    {
        if (!active_r() || !visible_r() || Fl::grab() || Fl::modal())
            return;
        openingNow_ = true;
        handle(FL_PUSH);
        openingNow_ = false;
    }

    // The scan did not come back in time: the list opens as it is, and the
    // ports are shown when the scan ends (after the list has closed).
    static void OpenListWithoutScan(void*)
    {
        if (!OpenListAfterScan || !TheUi)
            return;
        OpenListAfterScan = false;
        static_cast<PortChoiceWidget*>(TheUi->PortChoice)->OpenList();
    }

private:
    bool openingNow_ = false;
};

// Leading and trailing blanks of a typed name are no part of it.
std::string Trimmed(const char* text)
{
    std::string value = text ? text : "";
    std::size_t start = 0, end = value.size();
    while (start < end && std::isspace(static_cast<unsigned char>(value[start])))
        ++start;
    while (end > start && std::isspace(static_cast<unsigned char>(value[end - 1])))
        --end;
    return value.substr(start, end - start);
}

// A name the network backend can open, and plausible as typed: no blank or
// control character inside it.
bool UsableNetworkPortName(const std::string& name)
{
    for (char c : name)
        if (std::isspace(static_cast<unsigned char>(c)) || std::iscntrl(static_cast<unsigned char>(c)))
            return false;
    return NetworkPortNameWellFormed(name.c_str());
}

// "Network port..." was picked: ask for the name. A usable one is chosen and
// offered from then on (and remembered at close, as any chosen port); Cancel,
// an empty answer or an unusable name leave the earlier choice.
void OnNetworkPortItem(Fl_Widget* /*widget*/, void* /*data*/)
{
    Fl_Choice* choice = TheUi->PortChoice;
    std::string before = ChoiceBeforeList;
    choice->value(before.empty() ? -1 : FindPort(choice, before));
    choice->redraw();

    const std::string& offered = TheUi->RememberedNetworkPort;
    fl_message_title("Network port");
    const char* answer = fl_input("%s", offered.empty() ? "rfc2217://" : offered.c_str(), NetworkPortQuestion);
    AfterNestedEventLoop();
    std::string name = Trimmed(answer);
    if (!answer || name.empty())
        return;
    if (!UsableNetworkPortName(name)) {
        DiagPrintf(0, "%s is not a network port. Give rfc2217://HOST:PORT or socket://HOST:PORT (an IPv6 "
                      "address in brackets), PORT from 1 to 65535.\n", name.c_str());
        return;
    }
    TheUi->RememberedNetworkPort = name;
    TheUi->MissingRememberedPort.clear();
    ShowOfferedPorts();  // the list now offers it
    choice->value(FindPort(choice, name));
    choice->redraw();
}

}  // namespace

const char NetworkPortQuestion[] = "Network port: rfc2217://HOST:PORT or socket://HOST:PORT";

std::string ChosenPortLabel()
{
    Fl_Choice* choice = TheUi->PortChoice;
    int index = choice->value();
    if (index < 0 || index >= choice->size() - 2 || index >= static_cast<int>(ItemLabels.size()))
        return "";
    return ItemLabels[index];
}

int PortItemIndex(const std::string& label)
{
    return FindPort(TheUi->PortChoice, label);
}

Fl_Choice* NewPortChoice(int x, int y, int w, int h, const char* label)
{
    return new PortChoiceWidget(x, y, w, h, label);
}

// The ports present, and after them a remembered or entered network port
// (shown as it was given).
std::vector<ScannedPort> OfferedPorts()
{
    std::vector<ScannedPort> ports = LastScan;
    if (!TheUi->RememberedNetworkPort.empty())
        ports.push_back({TheUi->RememberedNetworkPort, TheUi->RememberedNetworkPort});
    return ports;
}

void ListSerialPorts()
{
    LastScan.clear();
    OpenListAfterScan = StartAfterScan = false;
    FoundPortToChoose.clear();
    AddPorts(TheUi->PortChoice, OfferedPorts());
}

void ShowOfferedPorts()
{
    Fl_Choice* choice = TheUi->PortChoice;
    std::string current = ChosenPortLabel();
    std::vector<ScannedPort> ports = OfferedPorts();
    std::vector<std::string> labels = {AutoPortLabel};
    for (const ScannedPort& port : ports)
        labels.push_back(port.Label);
    labels.push_back("");

    if (labels != ItemLabels) {
        choice->clear();
        AddPorts(choice, ports);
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

void ShowScannedPorts(const std::vector<ScannedPort>& ports, bool first)
{
    LastScan = ports;
    ShowOfferedPorts();
    if (first && !TheUi->MissingRememberedPort.empty())
        TheUi->SayRememberedPortMissing();  // the first scan did not find it
    if (!FoundPortToChoose.empty() && FindPort(TheUi->PortChoice, FoundPortToChoose) >= 0) {
        ChooseFoundPort(FoundPortToChoose);
        FoundPortToChoose.clear();
    }
    if (StartAfterScan) {
        StartAfterScan = false;
        StartingAfterScan = true;  // scanned: a port still missing is the run's to name
        OnStartUpdate(nullptr, nullptr);
        StartingAfterScan = false;
    }
    if (OpenListAfterScan) {
        OpenListAfterScan = false;
        Fl::remove_timeout(PortChoiceWidget::OpenListWithoutScan);
        static_cast<PortChoiceWidget*>(TheUi->PortChoice)->OpenList();
    }
}

void ChooseFoundPort(const std::string& label)
{
    Fl_Choice* choice = TheUi->PortChoice;
    int index = FindPort(choice, label);
    if (index < 0) {
        FoundPortToChoose = label;  // found on a port the list did not show yet
        RequestPortScan();
        return;
    }
    choice->value(index);
    TheUi->MissingRememberedPort.clear();
    choice->redraw();
}

bool ScanBeforeStart()
{
    if (StartingAfterScan || TheUi->MissingRememberedPort.empty() || TheUi->PortChoice->value() >= 0)
        return false;
    if (!StartAfterScan) {  // else a second press while the first waits
        StartAfterScan = true;
        RequestPortScan();
    }
    return true;
}

void ChooseRememberedPortIfBack()
{
    if (TheUi->MissingRememberedPort.empty() || TheUi->PortChoice->value() >= 0)
        return;
    RequestPortScan();  // the scan's result chooses it when it is there now
}

namespace {

// Seconds after start-up at which the list is read again while the
// remembered port is missing. The first scan at start-up can miss a port that
// is there a moment later: a USB adapter still being set up by the system,
// or, in a Wine session that has just started, a port that Wine's mount
// manager (started alongside the first program) has not yet written into
// the system's list of serial ports.
const double RememberedPortRetries[] = {0.25, 0.5, 1.0, 2.0};
int RetryStep = 0;

void RetryRememberedPort(void*)
{
    // Not under an open list or a dialog (they run their own event loop),
    // and not during a run, when the list is inactive.
    if (!Fl::grab() && !Fl::modal() && !UpdateWorkerActive.load() && TheUi)
        ChooseRememberedPortIfBack();
    if (TheUi && !TheUi->MissingRememberedPort.empty() && ++RetryStep < 4)
        Fl::add_timeout(RememberedPortRetries[RetryStep] - RememberedPortRetries[RetryStep - 1],
                        RetryRememberedPort);
}

}  // namespace

void WatchForRememberedPort()
{
    RetryStep = 0;
    Fl::remove_timeout(RetryRememberedPort);
    if (!TheUi->MissingRememberedPort.empty())
        Fl::add_timeout(RememberedPortRetries[0], RetryRememberedPort);
}
