// The window and its widgets, and what happens when it is closed.
#include "app/updater_ui.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Output.H>
#include <FL/Fl_Return_Button.H>
#include <FL/Fl_Scroll.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Display.H>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "app/port_scan.h"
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

namespace {

// A button that Return presses while it has the focus, as Space does: the
// keyboard's way through the window is Tab to a button, then Return.
class KeyButton : public Fl_Button {
public:
    KeyButton(int x, int y, int w, int h, const char* label) : Fl_Button(x, y, w, h, label) {}

    int handle(int event) override
    {
        int key = Fl::event_key();
        bool plain = !(Fl::event_state() & (FL_SHIFT | FL_CTRL | FL_ALT | FL_META));
        if (event == FL_KEYBOARD && Fl::focus() == this && plain && (key == FL_Enter || key == FL_KP_Enter)) {
            simulate_key_action();
            do_callback();
            return 1;
        }
        return Fl_Button::handle(event);
    }
};

}  // namespace

UpdaterUi::UpdaterUi()
{
    MainWindow = new Fl_Double_Window(481, 220, "ROZ-4400 Update Tool");
    MainWindow->labelsize(12);
    MainWindow->callback(OnWindowClose, this);
    {
        Fl_Group* frame = new Fl_Group(5, 5, 470, 95);
        frame->box(FL_BORDER_BOX);
        // Made in the order Tab visits them, which follows the layout: the
        // file and its button, then the port and the button that starts.
        {
            FileField = new Fl_Output(15, 30, 290, 25, "File:");
            FileField->labelsize(12);
            FileField->textsize(12);
            FileField->align(Fl_Align(FL_ALIGN_TOP_LEFT));
        }
        {
            ChooseButton = new KeyButton(15, 60, 100, 30, "Choose File...");
            ChooseButton->labelsize(12);
            ChooseButton->callback(OnChooseFile);
        }
        {
            PortChoice = NewPortChoice(315, 30, 150, 25, "Serial Port:");
            PortChoice->down_box(FL_BORDER_BOX);
            PortChoice->labelsize(12);
            PortChoice->textsize(12);
            PortChoice->align(Fl_Align(FL_ALIGN_TOP_LEFT));
        }
        {
            StartButton = new KeyButton(315, 60, 150, 30, "Start Update");
            StartButton->labelsize(12);
            StartButton->callback(OnStartUpdate);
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
        ShowOfferedPorts();  // the list now offers it
    }
    PortChoice->value(static_cast<const Fl_Menu_Item*>(nullptr));
    int index = port.empty() ? -1 : PortItemIndex(port);
    if (index >= 0)
        PortChoice->value(index);
    MissingRememberedPort.clear();
    if (!port.empty() && PortChoice->value() < 0) {
        // Not listed yet: the ports are being read (and a USB adapter may not
        // be plugged in yet). The first scan chooses it, or names it missing.
        MissingRememberedPort = port;
        if (PortListScanned())
            SayRememberedPortMissing();
    }
}

void UpdaterUi::SayRememberedPortMissing()
{
    // Most often a USB adapter not plugged in yet: the list is read anew
    // when it is opened, and the port is chosen once it is there.
    DiagPrintf(0, "The serial port used last time, %s, is not present. Connect it and open the port list, "
                  "or choose another port.\n", MissingRememberedPort.c_str());
}

void UpdaterUi::SaveSettings()
{
    RememberedSettings settings;
    settings.File = FileField->value() ? FileField->value() : "";
    settings.DefaultDirectory = DefaultDirectory;
    settings.Port = ChosenPortLabel();
    // No port chosen while the remembered one is still awaited (the ports
    // not read yet, or its adapter not plugged in): it stays remembered.
    if (settings.Port.empty())
        settings.Port = MissingRememberedPort;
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

namespace {

// The dialog's own callback (Escape, the window manager's close) and its
// buttons' end it alike.
void EndDialog(Fl_Widget* widget)
{
    Fl_Window* dialog = widget->as_window() ? widget->as_window() : widget->window();
    dialog->hide();
}

void AnswerKeep(Fl_Widget* widget, void*) { EndDialog(widget); }

void AnswerClose(Fl_Widget* widget, void* answer)
{
    *static_cast<bool*>(answer) = true;
    EndDialog(widget);
}

}  // namespace

// Asks before a close ends a run; true when the user wants to close. The
// safe answer is the easy one: "Keep updating" has the focus and takes
// Return and Space, and Escape or the dialog's own close keep updating too;
// only a deliberate press of "Close anyway" closes.
static bool ConfirmCloseDuringRun()
{
    bool close = false;
    Fl_Window dialog(560, 120, "ROZ-4400 Update Tool");
    Fl_Box message(15, 10, 530, 65, CloseDuringRunQuestion);
    message.align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_WRAP);
    Fl_Button closeButton(255, 82, 140, 28, "Close anyway");
    closeButton.callback(AnswerClose, &close);
    Fl_Return_Button keepButton(405, 82, 140, 28, "Keep updating");
    keepButton.callback(AnswerKeep);
    dialog.end();
    dialog.callback(AnswerKeep);  // Escape, and the window manager's close
    dialog.set_modal();
    dialog.hotspot(&keepButton);
    dialog.show();
    keepButton.take_focus();
    while (dialog.shown())
        Fl::wait();
    AfterNestedEventLoop();
    return close;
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
        // run to end then, briefly. Later the run cannot be stopped and no
        // request is left armed (a device that answers just now takes the
        // run past that point too): the window closes, which ends the
        // process and the run with it, and the run log says so.
        if (RequestStopWhileSynchronising()) {
            SetTitleSuffix("Stopping");
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (UpdateWorkerActive.load() && CurrentRunStage.load() <= StageSynchronising &&
                   std::chrono::steady_clock::now() < end)
                Fl::wait(0.05);
            AfterNestedEventLoop();
        }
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
