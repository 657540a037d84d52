// The window's side of the engine hooks: the log sink, the progress and the
// run's outcome shown in the title ("— Sector 5 of 12", "— Updated"; the
// outcome's words come from OutcomeText in update_worker.cpp), and the
// Escape key.
//
// The update worker never waits for the GUI thread: what it reports goes into
// a queue under a mutex of its own, held only to append or to take the text,
// and the GUI thread is woken (Fl::awake with a callback) to move the text
// into the log view when it can. A modal dialog, a slow redraw or a busy
// event loop only delay the log on the screen, never the transfer.
#include "app/updater_ui.h"

#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Display.H>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "app/run_log.h"

std::atomic<int> CurrentRunStage{0};

namespace {

const char WindowName[] = "ROZ-4400 Update Tool";
const char TitleSeparator[] = " \xE2\x80\x94 ";  // an em dash between blanks

// Everything the worker hands to the GUI thread. Guarded by QueueMutex.
std::mutex QueueMutex;
std::string QueuedText;
std::string QueuedTitle;
bool TitleQueued = false;
bool EndQueued = false;
bool EndWasRun = false;
std::string EndOutcome;
std::string EndFoundPort;  // the port an "auto" run found, to be chosen
bool DrainScheduled = false;  // a wake-up with DrainLogQueue is on its way

// The wake-up only arms a zero timeout, and the timeout drains. On Windows
// the toolkit runs wake-up callbacks inside its message loop, and a
// message sent from there (the title's WM_SETTEXT) overwrites the message
// the loop then dispatches, with a text buffer already freed: the title
// became garbage. Timeouts run outside that loop, on every system.
void DrainTimeout(void*) { DrainLogQueue(); }
void DrainCallback(void*) { Fl::add_timeout(0.0, DrainTimeout); }

// Asks the GUI thread to drain the queue; called with QueueMutex held. One
// wake-up at a time is enough: the drain takes everything queued until then.
void ScheduleDrain()
{
    if (DrainScheduled)
        return;
    // Fl::awake fails only when the toolkit's wake-up ring is full; the next
    // message then tries again.
    DrainScheduled = Fl::awake(DrainCallback, nullptr) == 0;
}

std::thread::id GuiThread;

bool OnGuiThread() { return std::this_thread::get_id() == GuiThread; }

void AppendToView(const std::string& text)
{
    if (!TheUi || !LogBuffer || text.empty())
        return;
    // Always append at the end, even when a click in the log moved the
    // display's cursor somewhere else.
    TheUi->LogDisplay->insert_position(LogBuffer->length());
    TheUi->LogDisplay->insert(text.c_str());
    // Scrolling re-lays out the view, which costs more the longer the
    // current line is (a sector's progress dots make lines hundreds of
    // characters long). Text without a line end adds no line, so it cannot
    // change which line the scroll puts on top: only text that ends a line
    // moves the view.
    if (text.find('\n') != std::string::npos)
        TheUi->LogDisplay->scroll(100, 0);
}

}  // namespace

void ResetLogQueue()
{
    GuiThread = std::this_thread::get_id();
    std::lock_guard<std::mutex> hold(QueueMutex);
    QueuedText.clear();
    QueuedTitle.clear();
    TitleQueued = EndQueued = false;
    EndOutcome.clear();
    EndFoundPort.clear();
}

void AfterNestedEventLoop()
{
    Fl::awake();
}

bool RequestStopWhileSynchronising()
{
    if (!UpdateRunning.load() || CurrentRunStage.load() > StageSynchronising)
        return false;
    StopRequested.store(true);
    AbortPending.store(true);
    // The device may have answered meanwhile: the progress sink drops a
    // request it finds as the run goes past the synchronisation, and one
    // made after that is taken back here, so none stays armed for a later
    // step (a send held by the device's XOFF would act on it).
    if (CurrentRunStage.load() > StageSynchronising) {
        AbortPending.store(false);
        StopRequested.store(false);
        return false;
    }
    return true;
}

int EscapeHandler(int event)
{
    if (event != FL_SHORTCUT)
        return 0;
    // A dialog is up (the close question, the network port's name): its
    // keys are its own, and the toolkit's Escape answers it.
    if (Fl::modal())
        return 0;
    if (Fl::event_key() == FL_Escape)
        RequestStopWhileSynchronising();
    // Alt+F4 is the system's own way to close a window on Windows, where
    // the key reaches the toolkit before the system: left untaken, it closes
    // the window through OnWindowClose as the close button does. (Elsewhere
    // the window manager takes it before the toolkit ever sees it.)
    if (Fl::event_key() == FL_F + 4 && Fl::event_state(FL_ALT))
        return 0;
    return 1;
}

void WindowLogSink(const char* text, std::size_t length)
{
    // The buffer takes zero-terminated text; a stray zero byte in a message
    // must not cut off the rest of it.
    std::string copy(text, length);
    for (char& c : copy)
        if (c == '\0')
            c = ' ';
    AppendRunLog(copy.data(), copy.size());

    if (OnGuiThread()) {
        DrainLogQueue();  // what the worker queued comes first
        AppendToView(copy);
        return;
    }
    std::lock_guard<std::mutex> hold(QueueMutex);
    QueuedText += copy;
    ScheduleDrain();
}

void SetTitleSuffix(const std::string& suffix)
{
    if (!TheUi)
        return;
    std::string title = WindowName;
    if (!suffix.empty())
        title += TitleSeparator + suffix;
    if (!TheUi->MainWindow->label() || title != TheUi->MainWindow->label())
        TheUi->MainWindow->copy_label(title.c_str());
}

void WindowProgressSink(RunStage stage, int step, int steps)
{
    CurrentRunStage.store(stage);
    // Past the synchronisation a stop can no longer be had: a request that
    // came too late is dropped here (RequestStopWhileSynchronising).
    if (stage > StageSynchronising)
        AbortPending.store(false);
    char text[64];
    switch (stage) {
    case StageSynchronising:
        std::snprintf(text, sizeof text, "Waiting for the device");
        break;
    case StageIdentifying:
        std::snprintf(text, sizeof text, "Identifying the device");
        break;
    case StageErasing:
        std::snprintf(text, sizeof text, "Erasing");
        break;
    case StageProgramming:
        std::snprintf(text, sizeof text, "Sector %d of %d", step, steps);
        break;
    case StageStarting:
        std::snprintf(text, sizeof text, "Starting the new firmware");
        break;
    default:
        return;
    }
    if (OnGuiThread()) {
        SetTitleSuffix(text);
        return;
    }
    std::lock_guard<std::mutex> hold(QueueMutex);
    QueuedTitle = text;
    TitleQueued = true;
    ScheduleDrain();
}

void QueueRunEnd(bool wasRun, const std::string& outcome, const std::string& foundPort)
{
    std::lock_guard<std::mutex> hold(QueueMutex);
    EndQueued = true;
    EndWasRun = wasRun;
    EndOutcome = outcome;
    EndFoundPort = foundPort;
    DrainScheduled = false;  // the end must get through: wake the GUI anew
    ScheduleDrain();
}

void DrainLogQueue()
{
    std::string text;
    std::string title;
    bool titleQueued, endQueued, endWasRun;
    std::string outcome;
    std::string foundPort;
    {
        std::lock_guard<std::mutex> hold(QueueMutex);
        foundPort.swap(EndFoundPort);
        text.swap(QueuedText);
        title.swap(QueuedTitle);
        titleQueued = TitleQueued;
        endQueued = EndQueued;
        endWasRun = EndWasRun;
        outcome.swap(EndOutcome);
        TitleQueued = EndQueued = false;
        DrainScheduled = false;
    }
    AppendToView(text);
    if (titleQueued)
        SetTitleSuffix(title);
    if (!endQueued)
        return;

    // The end of a run, on the GUI thread, where EscapeHandler runs too: an
    // Escape is handled either during the run or after it, so a request
    // never outlives its run and never stops the next one.
    if (endWasRun)
        SetTitleSuffix(outcome);
    UpdateRunning.store(false);
    AbortPending.store(false);
    CurrentRunStage.store(0);
    if (TheUi) {
        TheUi->StartButton->activate();
        TheUi->ChooseButton->activate();
        TheUi->PortChoice->activate();
        if (!foundPort.empty())
            ChooseFoundPort(foundPort);
    }
    UpdateWorkerActive.store(false);
}
