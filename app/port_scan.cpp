// The port scan's thread and its hand-over to the GUI thread (port_scan.h).
//
// The state the scan thread shares with the GUI thread sits under one mutex
// and is never destroyed: closing the window ends the process with a scan
// perhaps still running (it is detached, never waited for, so a port list
// that takes long cannot hold the close up), and that thread must not find
// its state gone. Like the update worker's log, the result wakes the GUI
// thread with Fl::awake, whose callback only arms a zero timeout (on
// Windows a wake-up callback runs inside the message loop, where a list
// opened from it would nest one loop in another).
#include "app/port_scan.h"

#include <FL/Fl.H>

#include <mutex>
#include <system_error>
#include <thread>

#include "app/updater_ui.h"
#include "engine/serial/port_description.h"
#include "engine/serial/port_discovery.h"

namespace {

struct ScanState {
    std::mutex Mutex;
    bool Running = false;  // a scan thread is at work
    bool Again = false;    // a request came after it began: it reads the ports once more
    bool Ready = false;    // Result waits for the GUI thread
    std::vector<ScannedPort> Result;
};

ScanState& Shared()
{
    static ScanState* state = new ScanState;  // never destroyed, see above
    return *state;
}

bool Scanned = false;  // GUI thread

void ShowResult(void*)
{
    // An open list or dialog runs an event loop of its own, inside which
    // the list must not change: later, when it has closed.
    if (Fl::grab() || Fl::modal()) {
        Fl::add_timeout(0.1, ShowResult);
        return;
    }
    std::vector<ScannedPort> ports;
    {
        ScanState& state = Shared();
        std::lock_guard<std::mutex> hold(state.Mutex);
        if (!state.Ready)
            return;
        ports.swap(state.Result);
        state.Ready = false;
    }
    if (!TheUi)
        return;
    bool first = !Scanned;
    Scanned = true;
    ShowScannedPorts(ports, first);
}

void ScanDone(void*) { Fl::add_timeout(0.0, ShowResult); }

// Hands a result over and wakes the GUI thread; false when the request
// that came meanwhile wants another scan first.
bool Publish(std::vector<ScannedPort>& ports)
{
    ScanState& state = Shared();
    std::lock_guard<std::mutex> hold(state.Mutex);
    if (state.Again) {
        state.Again = false;
        return false;
    }
    state.Result.swap(ports);
    state.Ready = true;
    state.Running = false;
    // A full wake-up ring drops the wake-up; the next request then finds
    // the result ready.
    Fl::awake(ScanDone, nullptr);
    return true;
}

void ScanThread()
{
    for (;;) {
        std::vector<ScannedPort> ports = PortScanner();
        if (Publish(ports))
            return;
    }
}

}  // namespace

std::vector<ScannedPort> ScanPortsNow()
{
    std::vector<ScannedPort> ports;
    for (const std::string& label : UsbPortsFirst(ProbeSerialPorts()))
        ports.push_back({label, PortItemText(label)});
    return ports;
}

void RequestPortScan()
{
    ScanState& state = Shared();
    {
        std::lock_guard<std::mutex> hold(state.Mutex);
        if (state.Ready)
            Fl::add_timeout(0.0, ShowResult);  // one whose wake-up got lost
        if (state.Running) {
            state.Again = true;
            return;
        }
        state.Running = true;
    }
    try {
        std::thread(ScanThread).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the scan runs here, as it would there.
        ScanThread();
    }
}

std::vector<ScannedPort> (*PortScanner)() = ScanPortsNow;

bool PortListScanned() { return Scanned; }

bool PortScanRunning()
{
    ScanState& state = Shared();
    std::lock_guard<std::mutex> hold(state.Mutex);
    return state.Running;
}

void DropPortScans()
{
    Fl::remove_timeout(ShowResult);
    Scanned = false;
    ScanState& state = Shared();
    std::lock_guard<std::mutex> hold(state.Mutex);
    state.Ready = false;
    state.Result.clear();
}
