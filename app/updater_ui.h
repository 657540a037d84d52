// The front end: one fixed-size window with a file field, a port choice, two
// buttons and the log, and the free functions that serve its widgets.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "app/settings.h"
#include "engine/hooks.h"

class Fl_Button;
class Fl_Choice;
class Fl_Double_Window;
class Fl_Output;
class Fl_Text_Buffer;
class Fl_Text_Display;
class Fl_Widget;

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
    Fl_Button* ChooseButton;            // likewise, as is PortChoice
    // The port remembered from last time while it is not present: selected
    // when a later re-scan of the port list finds it and nothing else is chosen.
    std::string MissingRememberedPort;
    // A network port (rfc2217://, socket://) remembered from last time, or
    // given since through "Network port...": no probe finds it, so the port
    // list offers it beside the ports present.
    std::string RememberedNetworkPort;

    void ShowMainWindow(int argc, char** argv);
    // The remembered settings (app/settings.h) into the widgets, before the
    // window is shown; a remembered port that is not listed is kept in
    // MissingRememberedPort (and named once the first scan has not found it).
    void LoadSettings();
    // Says in the log that the port used last time is not present.
    void SayRememberedPortMissing();
    // The widgets' file, folder and port into the store, when the window closes.
    void SaveSettings();
    // Puts a firmware path into FileField: the whole path as its value and
    // tooltip, scrolled so that its end (the file name) is in view.
    void ShowFilePath(const char* path);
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
// Returns the failure (its code 0 when the run completed).
IspFailure RunEngineAndReport(std::vector<std::string>& arguments);

// The outcome of a run in a few words, for the window's title and the log's
// last line: "Updated", "Stopped before the device was changed", or a
// failure's reason after what the run did to the device, from the engine's
// record of it (failure.Flash): "Failed: ..." (the device is unchanged),
// "Failed after erasing: ...", "Failed while programming: ...", "Failed
// after programming: ...". stopRequested: the user asked to stop the run
// (Escape, or closing the window). A port that went away (failure.Loss) is
// the reason, whatever the code; a failed synchronisation names what was
// heard (failure.Heard).
std::string OutcomeText(const IspFailure& failure, bool stopRequested);

// Set when the user asks to stop the current run; cleared when a run starts.
extern std::atomic<bool> StopRequested;

// Fills PortChoice with the ports the last scan found (none before the
// first), a network port known (RememberedNetworkPort), and last
// NetworkPortItem.
void ListSerialPorts();
// The port list's last item: picked, it asks for a network port's name
// (NetworkPortQuestion) in the toolkit's input dialog. It is never a port:
// neither run nor remembered.
extern const char NetworkPortItem[];
// The port list's first item: chosen, the engine gets "auto" (AutoPortLabel,
// what ChosenPortLabel gives and the settings keep) and looks for the boot
// loader on every port; the port it found is chosen afterwards.
extern const char AutoPortItem[];
extern const char AutoPortLabel[];
// After a run on "auto": chooses the port the boot loader was found on (after
// a scan, when the list does not show it yet).
void ChooseFoundPort(const std::string& label);
// The remembered port, not present when the window started: a scan is asked
// for, whose result chooses it if it has appeared since and nothing else is
// chosen.
void ChooseRememberedPortIfBack();
// At start-up, when the remembered port was not listed: the list is read
// again a few times in the first seconds, so a port that the system makes
// available a moment late is still chosen.
void WatchForRememberedPort();
extern const char NetworkPortQuestion[];
// The label of the port chosen in PortChoice; "" when none is.
std::string ChosenPortLabel();
// The index of a port's item in PortChoice (never NetworkPortItem's); -1 if
// it is not listed.
int PortItemIndex(const std::string& label);
// The port choice: an Fl_Choice that lists the ports anew each time it is
// opened: a click asks for a scan (app/port_scan.h) and the list opens when
// its result is shown (at the latest after two seconds, as it is).
Fl_Choice* NewPortChoice(int x, int y, int w, int h, const char* label);
// Shows the ports of the last scan and a known network port: the current
// choice stays when that port is still there; a remembered port that has
// come back is chosen when nothing else is.
void ShowOfferedPorts();
// A scan's result (app/port_scan.cpp), on the GUI thread: shown
// (ShowOfferedPorts), then what waited for it, the list opened or "Start
// Update" pressed again. After the first scan (`first`) a remembered port
// that is not there is named (SayRememberedPortMissing).
struct ScannedPort;
void ShowScannedPorts(const std::vector<ScannedPort>& ports, bool first);
// "Start Update" with no port chosen and the remembered port missing: true
// when the press waits for a scan (it is taken up again once the ports are
// read); false when the run may start.
bool ScanBeforeStart();

// Global event handler: Escape while a run synchronises requests a stop
// (RequestStopWhileSynchronising); later it is dropped. Every shortcut
// event nobody took is consumed, so Escape never closes the window, except
// while a dialog is up: its keys pass on to the toolkit, whose Escape
// answers the dialog.
int EscapeHandler(int event);
// Asks the current run to stop, which only a run that is still
// synchronising can (nothing on the device has changed then): true when the
// request is made (StopRequested, AbortPending). Later in a run, or with
// no run, nothing is armed and it returns false.
bool RequestStopWhileSynchronising();

// The window's log sink. On the GUI thread it appends to LogDisplay at once;
// on any other thread it only queues the text and wakes the GUI thread, which
// appends it when it next can (DrainLogQueue): the update worker never waits
// for the GUI. Every text also goes into the current run's log file.
void WindowLogSink(const char* text, std::size_t length);
// Empties the queue and takes the calling thread as the GUI thread.
void ResetLogQueue();
// Appends the queued log text to LogDisplay and applies a queued title or end
// of run. GUI thread only.
void DrainLogQueue();
// The engine's progress, shown in the window's title (queued like the log).
void WindowProgressSink(RunStage stage, int step, int steps);
// The worker's last step: the GUI thread shows the outcome in the title (none
// for a request that never became a run), makes the widgets active again and
// ends the run (UpdateRunning, AbortPending, UpdateWorkerActive).
void QueueRunEnd(bool wasRun, const std::string& outcome, const std::string& foundPort = "");
// To be called after a dialog's or a menu's own event loop has run inside a
// widget's event handling. The toolkit on X11 reads its wake-up pipe with a
// blocking read in each pass of its event loop that found the pipe readable;
// a nested loop can take the wake-up that the outer pass found, and the outer
// pass then waits in that read for the next wake-up, which never comes once
// a run has ended: the window would freeze. One more wake-up gives that read
// something to take (and costs one idle pass otherwise).
void AfterNestedEventLoop();
// Shows a title suffix after the window's name ("" for the name alone).
void SetTitleSuffix(const std::string& suffix);
// The stage the engine last reported in the current run (0: none yet).
extern std::atomic<int> CurrentRunStage;

// The file chooser's filter, in the toolkit's syntax (name, tab, pattern;
// one filter a line).
extern const char FirmwareFileFilter[];

// The folder part of a path: everything before its last slash or backslash,
// or the whole path when it has neither.
std::string DirectoryOfPath(const std::string& path);

// Start-up up to the event loop: handler, icons, window, log, ports,
// instructions, settings, show, toolkit lock. main() then runs Fl::run().
void StartUpdaterApp(int argc, char** argv);
// Tears down what StartUpdaterApp built (when the event loop returns).
void EndUpdaterApp();

// Before "Start Update" starts a run (app/crp_question.cpp): a firmware file
// whose code read protection would lock the boot loader out (CRP3, NO_ISP)
// brings a question, "Program it anyway" or "Cancel" (the default, also
// Escape's answer). False when the run must not start (cancelled, said in
// the log); *allowCrp is set when the user answered "Program it anyway".
bool AskBeforeBootLoaderLock(const std::string& filePath, bool* allowCrp);
// The question's window title.
extern const char CrpQuestionTitle[];

// The question OnWindowClose asks when a run is in progress.
extern const char CloseDuringRunQuestion[];

// How OnWindowClose ends the process (std::exit; tests replace it).
extern void (*EndProcess)(int status);
