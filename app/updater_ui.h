// The front end: one fixed-size window with a file field, a port choice, two
// buttons and the log, and the free functions that serve its widgets.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

class Fl_Button;
class Fl_Choice;
class Fl_Double_Window;
class Fl_Output;
class Fl_Text_Buffer;
class Fl_Text_Display;
class Fl_Widget;

// Length of a stored settings value that is still taken (the read buffer
// holds 2047 bytes with its terminating zero).
enum { SettingMaxLength = 2046 };

class UpdaterUi {
public:
    UpdaterUi();  // builds the window and its widgets (not shown yet)
    UpdaterUi(const UpdaterUi&) = delete;
    UpdaterUi& operator=(const UpdaterUi&) = delete;

    std::string DefaultDirectory;       // where the file chooser opens
    Fl_Double_Window* MainWindow;
    Fl_Output* FileField;
    Fl_Choice* PortChoice;
    Fl_Text_Display* LogDisplay;
    Fl_Button* StartButton;             // inactive while a run is in progress

    void ShowMainWindow(int argc, char** argv);
    void LoadSettings();
    void SaveSettings();
};

extern UpdaterUi* TheUi;
extern Fl_Text_Buffer* LogBuffer;

// Widget callbacks.
void OnChooseFile(Fl_Widget* widget, void* data);
void OnStartUpdate(Fl_Widget* widget, void* data);
void OnWindowClose(Fl_Widget* widget, void* data);

// The update worker's thread body.
void UpdateWorker();

// True from the press of "Start Update" until its worker has ended.
extern std::atomic<bool> UpdateWorkerActive;

// The engine's argument vector for one run: the fixed entries around the
// firmware path and the port's device name.
std::vector<std::string> BuildEngineArguments(const std::string& filePath, const std::string& portLabel);

// Runs the engine on an argument vector as the update worker does, and
// reports the outcome in the log: the failure line for a code, then "Done\n".
void RunEngineAndReport(std::vector<std::string>& arguments);

// Fills PortChoice with the ports present on this machine.
void ListSerialPorts();

// Global event handler: Escape during a run requests an abort; every
// shortcut event nobody took is consumed, so Escape never closes the window.
int EscapeHandler(int event);

// The window's log sink: appends to LogDisplay under the toolkit lock.
void WindowLogSink(const char* text, std::size_t length);

// The folder part of a path: everything before its last slash or backslash,
// or the whole path when it has neither.
std::string DirectoryOfPath(const std::string& path);

// Start-up up to the event loop: handler, icons, window, log, ports,
// instructions, settings, show, toolkit lock. main() then runs Fl::run().
void StartUpdaterApp(int argc, char** argv);
// Tears down what StartUpdaterApp built (when the event loop returns).
void EndUpdaterApp();

// How OnWindowClose ends the process (std::exit; tests replace it).
extern void (*EndProcess)(int status);
