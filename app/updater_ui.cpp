// The window and its widgets, and what happens when it is closed.
#include "app/updater_ui.h"

#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Output.H>
#include <FL/Fl_Scroll.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Display.H>

#include <FL/fl_ask.H>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "app/run_log.h"
#include "engine/hooks.h"
#include "engine/serial/serial.h"

UpdaterUi* TheUi = nullptr;
Fl_Text_Buffer* LogBuffer = nullptr;

static void ExitProcess(int status)
{
    // A run still in progress (the user chose to close anyway) keeps using
    // the process's objects: end without tearing them down under it. The
    // settings and the run log are written out already.
    if (UpdateWorkerActive.load()) {
        std::fflush(nullptr);
        std::_Exit(status);
    }
    std::exit(status);
}
void (*EndProcess)(int status) = ExitProcess;

UpdaterUi::UpdaterUi()
{
    MainWindow = new Fl_Double_Window(481, 220, "ROZ-4400 Update Tool");
    MainWindow->labelsize(12);
    MainWindow->callback(OnWindowClose, this);
    {
        Fl_Group* frame = new Fl_Group(5, 5, 470, 95);
        frame->box(FL_BORDER_BOX);
        {
            ChooseButton = new Fl_Button(15, 60, 100, 30, "Choose File...");
            ChooseButton->labelsize(12);
            ChooseButton->callback(OnChooseFile);
        }
        {
            StartButton = new Fl_Button(315, 60, 150, 30, "Start Update");
            StartButton->labelsize(12);
            StartButton->callback(OnStartUpdate);
        }
        {
            FileField = new Fl_Output(15, 30, 290, 25, "File:");
            FileField->labelsize(12);
            FileField->textsize(12);
            FileField->align(Fl_Align(FL_ALIGN_TOP_LEFT));
        }
        {
            PortChoice = NewPortChoice(315, 30, 150, 25, "Serial Port:");
            PortChoice->down_box(FL_BORDER_BOX);
            PortChoice->labelsize(12);
            PortChoice->textsize(12);
            PortChoice->align(Fl_Align(FL_ALIGN_TOP_LEFT));
        }
        frame->end();
    }
    {
        // Wider than the window on purpose: the log display fits inside, so
        // only the display's own scroll bars ever show.
        Fl_Scroll* scroll = new Fl_Scroll(5, 115, 520, 105);
        scroll->labelsize(12);
        {
            LogDisplay = new Fl_Text_Display(5, 115, 470, 100);
            LogDisplay->labelsize(12);
            LogDisplay->textsize(12);
        }
        scroll->end();
    }
    MainWindow->end();
    MainWindow->resizable(nullptr);  // fixed size
}

void UpdaterUi::ShowFilePath(const char* path)
{
    FileField->value(path ? path : "");
    FileField->copy_tooltip(path && *path ? path : nullptr);
    // A read-only field scrolls to keep its cursor in view: a cursor at the
    // end shows the file name, which usually carries the version.
    FileField->position(FileField->size());
}

void UpdaterUi::LoadSettings()
{
    RememberedSettings settings = LoadRememberedSettings();
    ShowFilePath(settings.File.c_str());
    DefaultDirectory = settings.DefaultDirectory;

    const std::string& port = settings.Port;
    if (IsNetworkPortName(port.c_str())) {
        RememberedNetworkPort = port;
        RefreshSerialPorts();  // the list now offers it
    }
    PortChoice->value(static_cast<const Fl_Menu_Item*>(nullptr));
    int index = port.empty() ? -1 : PortItemIndex(port);
    if (index >= 0)
        PortChoice->value(index);
    MissingRememberedPort.clear();
    if (!port.empty() && PortChoice->value() < 0) {
        // Most often a USB adapter not plugged in yet: the list is read anew
        // when it is opened, and the port is chosen once it is there.
        MissingRememberedPort = port;
        DiagPrintf(0, "The serial port used last time, %s, is not present. Connect it and open the port list, "
                      "or choose another port.\n", port.c_str());
    }
}

void UpdaterUi::SaveSettings()
{
    RememberedSettings settings;
    settings.File = FileField->value() ? FileField->value() : "";
    settings.DefaultDirectory = DefaultDirectory;
    settings.Port = ChosenPortLabel();
    settings.PortChosen = !settings.Port.empty();
    SaveRememberedSettings(settings);
}

void UpdaterUi::ShowMainWindow(int argc, char** argv)
{
    LoadSettings();
    MainWindow->show(argc, argv);
}

const char CloseDuringRunQuestion[] =
    "An update is in progress.\n"
    "Closing now leaves the device without working firmware until the next update.\n"
    "Close anyway?";

// Asks before a close ends a run; true when the user wants to close.
static bool ConfirmCloseDuringRun()
{
    // The dialog's button 0 answers Escape and the dialog's own close, so
    // every way out of it but the explicit button keeps the update going.
    int answer = fl_choice("%s", "Keep updating", "Close anyway", nullptr, CloseDuringRunQuestion);
    AfterNestedEventLoop();
    return answer == 1;
}

void OnWindowClose(Fl_Widget* /*widget*/, void* data)
{
    static bool closing = false;  // a second close request while the first waits
    if (closing)
        return;
    closing = true;
    if (UpdateWorkerActive.load()) {
        if (!ConfirmCloseDuringRun()) {
            closing = false;
            return;
        }
    }
    if (UpdateWorkerActive.load()) {
        // Stop the run as Escape would. That works while the device is still
        // being synchronised (nothing on it has changed yet): wait for the
        // run to end then, briefly. Later the run cannot be stopped; the
        // window closes and the run log says so.
        StopRequested.store(true);
        AbortPending.store(true);
        SetTitleSuffix("Stopping");
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (UpdateWorkerActive.load() && CurrentRunStage.load() <= StageSynchronising &&
               std::chrono::steady_clock::now() < end)
            Fl::wait(0.05);
        AfterNestedEventLoop();
        if (UpdateWorkerActive.load()) {
            static const char note[] = "\nThe window was closed during the update.\n";
            AppendRunLog(note, sizeof note - 1);
            CloseRunLog();
        }
    }
    closing = false;
    static_cast<UpdaterUi*>(data)->SaveSettings();
    EndProcess(0);
}
