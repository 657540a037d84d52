// Start-up of the window, in the order the pieces depend on each other.
#include "app/updater_ui.h"

#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_File_Icon.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Display.H>

#include "app/port_scan.h"
#include "engine/hooks.h"

void StartUpdaterApp(int argc, char** argv)
{
    Fl::add_handler(EscapeHandler);
    Fl_File_Icon::load_system_icons();

    TheUi = new UpdaterUi();

    LogBuffer = new Fl_Text_Buffer(0, 1024);
    TheUi->LogDisplay->buffer(LogBuffer);
    ResetLogQueue();
    SetDiagSink(WindowLogSink);
    SetProgressSink(WindowProgressSink);

    ListSerialPorts();

    // The first use of the toolkit lock: the GUI thread becomes the thread
    // that Fl::awake() wakes.
    DiagPrintf(0, "1. Please select a firmware file and a serial port.\n"
                  "2. Power on the device, while pressing the small knob.\n"
                  "3. Press \"Start Update\"\n");

    // Settings after the port list, so a remembered port can be selected
    // (a network port at once; the others once the first scan is in).
    TheUi->ShowMainWindow(argc, argv);
    WatchForRememberedPort();

    Fl::lock();
    // After the lock: the scan's result wakes the GUI thread.
    RequestPortScan();
}

void EndUpdaterApp()
{
    DropPortScans();
    SetDiagSink(nullptr);
    SetProgressSink(nullptr);
    ResetLogQueue();
    Fl::remove_handler(EscapeHandler);
    if (TheUi) {
        TheUi->MainWindow->hide();
        TheUi->LogDisplay->buffer(nullptr);
        delete TheUi->MainWindow;  // the widgets go with their window
    }
    delete LogBuffer;
    LogBuffer = nullptr;
    delete TheUi;
    TheUi = nullptr;
}
