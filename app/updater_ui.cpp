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

#include <cstdlib>

UpdaterUi* TheUi = nullptr;
Fl_Text_Buffer* LogBuffer = nullptr;

static void ExitProcess(int status) { std::exit(status); }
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
            Fl_Button* choose = new Fl_Button(15, 60, 100, 30, "Choose File...");
            choose->labelsize(12);
            choose->callback(OnChooseFile);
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
            PortChoice = new Fl_Choice(315, 30, 150, 25, "Serial Port:");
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

void UpdaterUi::ShowMainWindow(int argc, char** argv)
{
    LoadSettings();
    MainWindow->show(argc, argv);
}

void OnWindowClose(Fl_Widget* /*widget*/, void* data)
{
    static_cast<UpdaterUi*>(data)->SaveSettings();
    EndProcess(0);
}
