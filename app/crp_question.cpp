// Before a run: a firmware whose code read protection would lock the device's
// boot loader out for good (CRP3, NO_ISP) brings one question, "Program it
// anyway" or "Cancel", with Cancel the default and Escape's answer. The part
// is not known before the run, so the file is judged at every family's
// protection word (engine/nxp/code_read_protection.cpp); answered yes, the
// run gets -allowcrp, and the engine judges it again for the part it finds.
#include "app/updater_ui.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Return_Button.H>

#include <cstdio>

#include "engine/hooks.h"
#include "engine/image/image_loader.h"
#include "engine/isp_context.h"
#include "engine/nxp/code_read_protection.h"

namespace {

// The dialog's window: Escape and the window's close answer as Cancel does.
class LockQuestionWindow : public Fl_Double_Window {
public:
    LockQuestionWindow(int w, int h, const char* title) : Fl_Double_Window(w, h, title) {}
    int handle(int event) override
    {
        if (event == FL_SHORTCUT && Fl::event_key() == FL_Escape) {
            do_callback();
            return 1;
        }
        return Fl_Double_Window::handle(event);
    }
};

bool ProgramAnyway = false;

void AnswerCancel(Fl_Widget* widget, void*)
{
    ProgramAnyway = false;
    (widget->window() ? widget->window() : widget)->hide();
}

void AnswerProgramAnyway(Fl_Widget* widget, void*)
{
    ProgramAnyway = true;
    widget->window()->hide();
}

// The lock the file would set on some family, as the engine loads the file
// for a run (the same format choice as the run's argument vector). A file
// that cannot be loaded has none here: the run reports it.
CrpFinding LockInFile(const std::string& filePath)
{
    CrpFinding found;
    if (filePath.empty())
        return found;
    bool binary = BuildEngineArguments(filePath, AutoPortLabel)[4] == "-bin";
    IspContext image;
    // Quiet: the run loads the file again, with its log.
    struct QuietLog {
        int Kept = Verbosity.exchange(-1);
        ~QuietLog() { Verbosity.store(Kept); }
    } quiet;
    try {
        std::string path = filePath;  // the list keeps a pointer for the context's life
        if ((binary ? AddBinaryFile(&image, path.c_str()) : AddHexFile(&image, path.c_str())) == 0 &&
            LoadFileList(&image, image.FileList) == 0)
            found = FindBootLoaderLock(image.BinaryContent, image.BinaryLength, image.BinaryOffset);
    } catch (const IspFailure&) {
    }
    return found;
}

}  // namespace

const char CrpQuestionTitle[] = "ROZ-4400 Update Tool: code read protection";

bool AskBeforeBootLoaderLock(const std::string& filePath, bool* allowCrp)
{
    *allowCrp = false;
    CrpFinding found = LockInFile(filePath);
    if (!CrpLocksBootLoader(found.Level))
        return true;

    char text[400];
    std::snprintf(text, sizeof text,
                  "This firmware sets code read protection %s (at 0x%08lX).\n"
                  "After the update the device %s: this tool can never reach it again, "
                  "not even to put other firmware on it.\n\n"
                  "Program it anyway?",
                  CrpLevelName(found.Level), static_cast<unsigned long>(found.Address),
                  found.Level == Crp3 ? "shuts its serial boot loader out for good"
                                      : "no longer samples its boot loader pin (the knob at power-on)");
    LockQuestionWindow dialog(480, 170, CrpQuestionTitle);
    Fl_Box message(15, 10, 450, 110, text);
    message.align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_TOP | FL_ALIGN_WRAP);
    Fl_Button anyway(175, 130, 160, 28, "Program it anyway");
    anyway.callback(AnswerProgramAnyway);
    Fl_Return_Button cancel(345, 130, 120, 28, "Cancel");
    cancel.callback(AnswerCancel);
    dialog.end();
    dialog.callback(AnswerCancel);
    dialog.set_modal();
    ProgramAnyway = false;
    dialog.show();
    cancel.take_focus();
    while (dialog.shown())
        Fl::wait();
    AfterNestedEventLoop();

    if (!ProgramAnyway) {
        DiagPrintf(0, "Cancelled: this firmware sets code read protection %s (at 0x%08lX), which would lock the "
                      "device's boot loader out for good. Nothing was sent to the device.\n",
                   CrpLevelName(found.Level), static_cast<unsigned long>(found.Address));
        return false;
    }
    *allowCrp = true;
    return true;
}
