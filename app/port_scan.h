// Reading the ports present off the GUI thread. Discovery asks the system
// (and on Windows SetupAPI and the registry), which can take its time; the
// window must never wait for it. A scan runs on a thread of its own and
// hands its result to the GUI thread, which shows it in the port list
// (ShowScannedPorts, app/port_list.cpp) when no list or dialog is open.
#pragma once

#include <string>
#include <vector>

// A port as a scan found it: its label and the text its item shows
// (the label, and the system's description in brackets when there is one).
struct ScannedPort {
    std::string Label;
    std::string Text;
};

// Asks for a scan. A request made while one runs gets a scan that starts
// after the request (the running one reads the ports once more), so what
// comes back is never older than the request; all requests made meanwhile
// get that one answer. GUI thread only.
void RequestPortScan();

// True once a scan's result has been shown in the list since start-up.
bool PortListScanned();

// Drops a result not yet shown (the window is being taken down). A scan
// still running goes on and its result is shown only to a window that
// asks again.
void DropPortScans();

// True while a scan thread is at work.
bool PortScanRunning();

// The scan's work itself: the ports present, USB adapters first, with
// their item texts. Runs on the scan thread.
std::vector<ScannedPort> ScanPortsNow();

// What the scan thread runs: ScanPortsNow (tests put a slower one in).
extern std::vector<ScannedPort> (*PortScanner)();
