// roz4400-gang --window: one window for the operator at the line. The top
// names the firmware (size, short sha256), the record file and the totals;
// one tile per port shows its stage, part and unique ID and, at the end, the
// outcome in large words on a colour. Start (the default button) runs every
// port once, or line mode with --continuous; Stop ends line mode as the
// first Ctrl-C does.
//
// The gang's runs go on a worker thread of their own, exactly as the status
// lines run them (RunStep, WaitForNextPass); after each pass the worker
// hands a board (the tiles in words, gang_tiles.cpp) to the GUI thread under
// a mutex and wakes it with Fl::awake. Between passes the worker sleeps in
// the system until an engine writes or ends, a signal comes, the gang's next
// deadline, or the GUI thread wakes it (GangWake) for Start, Stop or Close;
// with no round running only a wake ends its sleep. The GUI thread never
// reads a pipe or waits for a process, so a port that hangs changes only its
// own tile.
//
// The window's size and place are kept in the toolkit's per-user
// preferences (vendor "dudavovu", application "roz4400-gang", keys "x",
// "y", "w", "h"), read at start and written at close; nothing else is.
#include "gang/gang_window.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Preferences.H>
#include <FL/Fl_Return_Button.H>
#include <FL/fl_ask.H>
#include <FL/fl_draw.H>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gang/gang_run.h"

namespace {

const int TopHeight = 92;
const int BottomHeight = 56;
const int Margin = 8;

// Handed from the worker to the GUI thread. Guarded by HandMutex.
std::mutex HandMutex;
GangBoard HandedBoard;
std::string HandedMessage;
bool WakeScheduled = false;

// Asked of the worker by the GUI thread.
std::atomic<bool> StartAsked{false};
std::atomic<bool> Closing{false};
std::atomic<bool> WorkerEnded{false};
// Asked of the GUI thread by the worker: a SIGINT or SIGTERM came, which
// the window takes as its Close.
std::atomic<bool> CloseAsked{false};
// The worker's passes, for the tests (GangWindowWorkerPasses).
std::atomic<int> WorkerPasses{0};

// One port's tile: everything drawn from its GangTile, so the words are
// always there and scale with the tile.
class TileBox : public Fl_Widget {
public:
    TileBox(int x, int y, int w, int h) : Fl_Widget(x, y, w, h) {}
    GangTile Tile;

    void draw() override
    {
        Fl_Color back = FL_WHITE, ink = FL_BLACK;
        switch (Tile.Look) {
        case TilePassed:
            back = fl_rgb_color(0x1e, 0x8c, 0x3a);
            ink = FL_WHITE;
            break;
        case TileFailed:
            back = fl_rgb_color(0xc0, 0x1c, 0x1c);
            ink = FL_WHITE;
            break;
        case TileWaiting:
            back = fl_rgb_color(0xe8, 0xe8, 0xe0);
            break;
        case TileBusy:
            back = fl_rgb_color(0xdd, 0xe8, 0xf6);
            break;
        default:
            back = fl_rgb_color(0xf4, 0xf4, 0xf4);
            break;
        }
        fl_draw_box(FL_BORDER_BOX, x(), y(), w(), h(), back);
        fl_color(ink);
        int left = x() + 8, width = w() - 16;
        TileLayout at = LayOutTile(Tile, w(), h());

        // The serial number on a line of its own, or on a small tile at the
        // port's right, the port name clipped before it.
        std::string serial = Tile.Serial.empty() ? "" : "serial " + Tile.Serial;
        int portWidth = width;
        if (at.Serial.Height) {
            fl_font(FL_HELVETICA_BOLD, at.Serial.Size);
            bool beside = at.Serial.Y == at.Port.Y;
            if (beside) {
                serial = "#" + Tile.Serial;
                portWidth = std::max(0, width - static_cast<int>(fl_width(serial.c_str())) - 6);
            }
            fl_draw(serial.c_str(), left, y() + at.Serial.Y, width, at.Serial.Height,
                    (beside ? FL_ALIGN_RIGHT : FL_ALIGN_LEFT) | FL_ALIGN_CLIP);
        }
        fl_font(FL_HELVETICA_BOLD, at.Port.Size);
        fl_draw(Tile.Port.c_str(), left, y() + at.Port.Y, portWidth, at.Port.Height, FL_ALIGN_LEFT | FL_ALIGN_CLIP);
        // The part on a line, the unique ID (four words) wrapped below it.
        if (at.Part.Height) {
            fl_font(FL_HELVETICA, at.Part.Size);
            fl_draw(Tile.Part.c_str(), left, y() + at.Part.Y, width, at.Part.Height, FL_ALIGN_LEFT | FL_ALIGN_CLIP);
        }
        if (at.Uid.Height) {
            std::string uid = Tile.Uid.empty() ? "" : "uid " + Tile.Uid;
            fl_font(FL_HELVETICA, at.Uid.Size);
            fl_draw(uid.c_str(), left, y() + at.Uid.Y, width, at.Uid.Height,
                    FL_ALIGN_LEFT | FL_ALIGN_TOP | FL_ALIGN_WRAP | FL_ALIGN_CLIP);
        }

        // The stage in words and the bar while a run goes.
        if (at.Stage.Height) {
            std::string stage = Tile.Look == TileBusy ? Tile.Stage + "  " + std::to_string(Tile.Percent) + "%"
                                                      : Tile.Stage;
            fl_font(FL_HELVETICA, at.Stage.Size);
            fl_draw(stage.c_str(), left, y() + at.Stage.Y, width, at.Stage.Height, FL_ALIGN_LEFT | FL_ALIGN_CLIP);
        }
        if (at.Bar.Height) {
            fl_draw_box(FL_BORDER_BOX, left, y() + at.Bar.Y, width, at.Bar.Height, FL_WHITE);
            fl_draw_box(FL_FLAT_BOX, left + 1, y() + at.Bar.Y + 1, (width - 2) * Tile.Percent / 100,
                        at.Bar.Height - 2, fl_rgb_color(0x2a, 0x5d, 0xb0));
            fl_color(ink);
        }

        // The outcome: as large as the tile allows.
        if (at.Outcome.Height) {
            int size = at.Outcome.Size;
            fl_font(FL_HELVETICA_BOLD, size);
            while (size > 10 && fl_width(Tile.Outcome.c_str()) > width) {
                --size;
                fl_font(FL_HELVETICA_BOLD, size);
            }
            fl_draw(Tile.Outcome.c_str(), left, y() + at.Outcome.Y, width, at.Outcome.Height,
                    FL_ALIGN_CENTER | FL_ALIGN_CLIP);
        }
        if (at.Detail.Height) {
            fl_font(FL_HELVETICA, at.Detail.Size);
            fl_draw(Tile.Detail.c_str(), left, y() + at.Detail.Y, width, at.Detail.Height,
                    FL_ALIGN_LEFT | FL_ALIGN_CLIP | (at.DetailLines > 1 ? FL_ALIGN_WRAP : 0));
        }
    }
};

// The tiles in their grid, laid out again whenever the window changes size.
class TileGrid : public Fl_Group {
public:
    TileGrid(int x, int y, int w, int h, int count) : Fl_Group(x, y, w, h)
    {
        for (int i = 0; i < count; ++i)
            Tiles.push_back(new TileBox(x, y, 10, 10));
        end();
        Place();
    }
    std::vector<TileBox*> Tiles;

    void resize(int x, int y, int w, int h) override
    {
        Fl_Widget::resize(x, y, w, h);
        Place();
    }

private:
    void Place()
    {
        int columns = 1, rows = 1;
        GridShape(static_cast<int>(Tiles.size()), &columns, &rows);
        int gap = 6;
        int tw = (w() - gap * (columns - 1)) / columns;
        int th = (h() - gap * (rows - 1)) / rows;
        for (std::size_t i = 0; i < Tiles.size(); ++i) {
            int c = static_cast<int>(i) % columns, r = static_cast<int>(i) / columns;
            Tiles[i]->resize(x() + c * (tw + gap), y() + r * (th + gap), tw, th);
        }
    }
};

struct GangWindow {
    Fl_Double_Window* Window = nullptr;
    Fl_Box* Firmware = nullptr;
    Fl_Box* Record = nullptr;
    Fl_Box* Database = nullptr;  // with --line-db only
    Fl_Box* Totals = nullptr;
    TileGrid* Grid = nullptr;
    Fl_Return_Button* Start = nullptr;
    Fl_Button* Stop = nullptr;
    Fl_Box* Message = nullptr;
    GangBoard Shown;
    std::string MessageText;
    std::string TotalsText;
    std::string DatabaseText;
    bool Asked = false;
};

GangWindow* TheWindow = nullptr;

void OnClose(Fl_Widget*, void*);

void ShowBoard(GangWindow& ui, const GangBoard& board)
{
    ui.Shown = board;
    for (std::size_t i = 0; i < ui.Grid->Tiles.size() && i < board.Tiles.size(); ++i) {
        ui.Grid->Tiles[i]->Tile = board.Tiles[i];
        ui.Grid->Tiles[i]->redraw();
    }
    ui.TotalsText = "Passed: " + std::to_string(board.Passed) + "    Failed: " + std::to_string(board.Failed) +
                    "    This shift: " + std::to_string(board.Passed + board.Failed);
    ui.Totals->label(ui.TotalsText.c_str());
    if (ui.Database) {
        ui.DatabaseText = board.Database;
        ui.Database->label(ui.DatabaseText.c_str());
    }
    if (board.Running || Closing.load()) {
        ui.Start->deactivate();
        if (board.Stopping || Closing.load())
            ui.Stop->deactivate();
        else
            ui.Stop->activate();
    } else {
        ui.Start->activate();
        ui.Stop->deactivate();
    }
    ui.Message->label(ui.MessageText.c_str());
    ui.Window->redraw();
}

// On the GUI thread: takes what the worker handed over.
void TakeHanded(void*)
{
    if (!TheWindow)
        return;  // woken for a window already gone
    GangBoard board;
    {
        std::lock_guard<std::mutex> hold(HandMutex);
        WakeScheduled = false;
        board = HandedBoard;
        TheWindow->MessageText = HandedMessage;
    }
    ShowBoard(*TheWindow, board);
    if (WorkerEnded.load()) {
        TheWindow->Window->hide();
        return;
    }
    if (CloseAsked.exchange(false))
        OnClose(nullptr, nullptr);
}

void Hand(const GangBoard& board)
{
    std::lock_guard<std::mutex> hold(HandMutex);
    HandedBoard = board;
    if (!WakeScheduled)
        // A full wake-up ring: the next pass tries again.
        WakeScheduled = Fl::awake(TakeHanded, nullptr) == 0;
}

// The worker: the gang's passes, as the status lines make them. Closing is
// decided here, on the gang's own state: a round started just before the
// window was closed is stopped as Stop stops it.
void Work(Gang* gang)
{
    bool running = false;
    int signalsTaken = 0;
    GangBoard board = BoardOf(*gang, GangBoard(), false);
    for (;;) {
        WorkerPasses.fetch_add(1);
        uint64_t passed = GangMilliseconds();
        if (StartAsked.exchange(false) && !Closing.load() && !running) {
            RestartRuns(*gang);
            signalsTaken = 0;
            running = true;
        }
        if (running && Closing.load())
            StopRunsAsCtrlC();
        int signals = SignalsFromOutside();
        if (signals > signalsTaken) {
            signalsTaken = signals;
            CloseAsked.store(true);
        }
        if (running)
            running = RunStep(*gang);
        board = BoardOf(*gang, board, running);
        if (Closing.load() && !running)
            break;
        Hand(board);
        if (running)
            WaitForNextPass(*gang, passed);
        else
            GangWaitForOutput({}, GangWaitForever);
    }
    WorkerEnded.store(true);
    Hand(board);
}

void OnStart(Fl_Widget*, void*)
{
    if (!TheWindow->Shown.Running) {
        StartAsked.store(true);
        GangWake();
    }
    TheWindow->Start->deactivate();
}

// Stop only keeps new devices from starting, however often it is pressed:
// runs past synchronisation finish (ending them is Close's question).
void OnStop(Fl_Widget*, void*)
{
    StopRunsAsCtrlC();
    TheWindow->Stop->deactivate();
}

// Closing (the window's close box, Escape, SIGINT or SIGTERM): runs that
// could change a device are ended only after one question, asked again
// while a close already decided waits for them; the rest stop as at Stop
// (the worker stops them) and the window closes when every run has ended.
void OnClose(Fl_Widget*, void*)
{
    GangWindow& ui = *TheWindow;
    if (ui.Asked)
        return;
    if (ui.Shown.PastSynchronisation) {
        ui.Asked = true;
        int choice = fl_choice("Devices are being programmed. Closing ends their runs now, and those devices\n"
                               "are left unfinished (their runs are recorded as failed).",
                               "Keep running", "End the runs and close", nullptr);
        ui.Asked = false;
        if (choice != 1 || !TheWindow)
            return;
        EndRunsAsSecondCtrlC();
    }
    Closing.store(true);
    GangWake();
    ui.Start->deactivate();
    ui.Stop->deactivate();
}

// The toolkit's fatal error (under X the display lost: the server ended or
// the connection broke). The toolkit cannot go on, so the runs end at once
// and are recorded, the totals go to standard output, the firmware's copy
// is removed, and the program ends here.
Gang* RunningGang = nullptr;
std::thread* Worker = nullptr;

void OnToolkitFatal(const char*, ...)
{
    static std::atomic<bool> once{false};
    if (once.exchange(true) || !RunningGang)
        std::_Exit(1);
    Closing.store(true);
    EndRunsForLostDisplay();
    if (Worker && Worker->joinable())
        Worker->join();
    RunningGang->Message = nullptr;
    int status = SayTotals(*RunningGang);
    ReleaseTakenImage(*RunningGang);
    std::fflush(stdout);
    std::_Exit(status);
}

std::string BaseName(const std::string& path)
{
    std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

GangWindow* MakeWindow(const Gang& gang, std::string* title)
{
    Fl_Preferences prefs(Fl_Preferences::USER, "dudavovu", "roz4400-gang");
    int ports = static_cast<int>(gang.Stations.size());
    int columns = 1, rows = 1;
    GridShape(ports, &columns, &rows);
    int w = 0, h = 0, x = -1, y = -1;
    // The line database's line under the record's, when there is one.
    int top = TopHeight + (gang.Database ? 24 : 0);
    int fitW = std::min(1000, 120 + columns * 260), fitH = std::min(740, top + BottomHeight + rows * 250);
    if (ports > 16) {
        // Many ports: as much of the screen as they need, 170 by 100
        // pixels a tile (64 ports: all of a 1280 by 800 screen), the
        // title bar left room for.
        int sx = 0, sy = 0, sw = 0, sh = 0;
        Fl::screen_work_area(sx, sy, sw, sh);
        fitW = std::max(1000, std::min(sw, 2 * Margin + columns * 170));
        fitH = std::max(740, std::min(sh - 30, top + BottomHeight + rows * 100));
    }
    prefs.get("w", w, fitW);
    prefs.get("h", h, fitH);
    prefs.get("x", x, -1);
    prefs.get("y", y, -1);
    w = std::max(w, 420);
    h = std::max(h, 300);

    GangWindow* ui = new GangWindow;
    *title = "ROZ-4400 Production Line - " + BaseName(gang.Options.Firmware);
    ui->Window = new Fl_Double_Window(w, h, title->c_str());
    int inner = w - 2 * Margin;
    ui->Firmware = new Fl_Box(Margin, 6, inner, 26);
    ui->Record = new Fl_Box(Margin, 32, inner, 24);
    if (gang.Database) {
        ui->Database = new Fl_Box(Margin, 56, inner, 24);
        ui->Database->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_CLIP);
        ui->Database->labelsize(14);
    }
    ui->Totals = new Fl_Box(Margin, top - 34, inner, 28);
    for (Fl_Box* box : {ui->Firmware, ui->Record, ui->Totals})
        box->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_CLIP);
    ui->Firmware->labelsize(16);
    ui->Record->labelsize(14);
    ui->Totals->labelfont(FL_HELVETICA_BOLD);
    ui->Totals->labelsize(20);
    ui->Grid = new TileGrid(Margin, top, inner, h - top - BottomHeight, ports);
    int buttons = h - BottomHeight + 10;
    ui->Start = new Fl_Return_Button(Margin, buttons, 150, 38, "Start");
    ui->Stop = new Fl_Button(Margin + 160, buttons, 110, 38, "Stop");
    for (Fl_Button* button : {static_cast<Fl_Button*>(ui->Start), ui->Stop})
        button->labelsize(18);
    ui->Start->callback(OnStart);
    ui->Stop->callback(OnStop);
    ui->Stop->deactivate();
    ui->Message = new Fl_Box(Margin + 280, buttons, inner - 280, 38);
    ui->Message->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_CLIP | FL_ALIGN_WRAP);
    ui->Message->labelsize(13);
    ui->Window->end();
    ui->Window->resizable(ui->Grid);
    ui->Window->size_range(420, 300);
    ui->Window->callback(OnClose);
    if (x >= 0 && y >= 0 && x < Fl::w() - 50 && y < Fl::h() - 50)
        ui->Window->position(x, y);
    return ui;
}

void SaveGeometry(const GangWindow& ui)
{
    Fl_Preferences prefs(Fl_Preferences::USER, "dudavovu", "roz4400-gang");
    prefs.set("x", ui.Window->x());
    prefs.set("y", ui.Window->y());
    prefs.set("w", ui.Window->w());
    prefs.set("h", ui.Window->h());
    prefs.flush();
}

// The toolkit ends the process with status 1 when it finds no display,
// which would read as "an update failed": the window is not opened, no
// run was made, so it is a usage problem (status 2) with a line that says so.
void NoDisplay(const char* format, ...)
{
    (void)format;
    std::fprintf(stderr, "roz4400-gang: there is no display to open the window on (DISPLAY is %s); run it "
                         "without --window for the status lines\n",
                 std::getenv("DISPLAY") && *std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "not set");
    std::fflush(stderr);
    if (RunningGang)
        ReleaseTakenImage(*RunningGang);
    std::_Exit(2);
}

}  // namespace

int GangWindowMain(Gang& gang)
{
    StartAsked.store(false);
    Closing.store(false);
    WorkerEnded.store(false);
    CloseAsked.store(false);
    RestartRuns(gang);  // no stop asked, no signal counted yet
    gang.Message = [](const std::string& text) {
        std::lock_guard<std::mutex> hold(HandMutex);
        HandedMessage = text;
    };

    RunningGang = &gang;
    Fl::fatal = NoDisplay;
    Fl::screen_count();  // opens the display (X11); nothing to open on Windows
    Fl::fatal = OnToolkitFatal;

    std::string title;
    TheWindow = MakeWindow(gang, &title);
    std::string firmware = "Firmware: " + FirmwareSummary(gang.Options.Firmware, gang.Options.ImagePath) +
                           (gang.Options.ExpectSha256.empty() ? "" : " expected");
    std::string record = "Record: " + (gang.Options.Record.empty() ? std::string("none (no --record given)")
                                                                     : gang.Options.Record) +
                         (gang.Options.Continuous ? "    Line mode: each port waits for its next device" : "");
    TheWindow->Firmware->label(firmware.c_str());
    TheWindow->Record->label(record.c_str());
    ShowBoard(*TheWindow, BoardOf(gang, GangBoard(), false));

    // The first use of the toolkit lock: the GUI thread becomes the one that
    // Fl::awake wakes, before the worker can call it.
    Fl::lock();
    TheWindow->Window->show();
    TheWindow->Start->take_focus();
    std::thread worker(Work, &gang);
    Worker = &worker;
    Fl::run();
    // The window is gone only once the worker ended (every process ended
    // and recorded), or when the toolkit lost its display: then end the
    // runs as a second Ctrl-C would.
    if (!WorkerEnded.load()) {
        Closing.store(true);
        EndRunsAsSecondCtrlC();
    }
    worker.join();
    Worker = nullptr;
    RunningGang = nullptr;
    SaveGeometry(*TheWindow);
    GangWindow* ui = TheWindow;
    TheWindow = nullptr;
    ui->Window->hide();
    delete ui->Window;
    delete ui;
    Fl::unlock();

    gang.Message = nullptr;
    return SayTotals(gang);
}

GangBoard GangWindowBoardShown()
{
    Fl::lock();
    GangBoard board = TheWindow ? TheWindow->Shown : GangBoard();
    Fl::unlock();
    return board;
}

int GangWindowWorkerPasses() { return WorkerPasses.load(); }

std::string GangWindowMessageShown()
{
    Fl::lock();
    std::string text = TheWindow ? TheWindow->MessageText : std::string();
    Fl::unlock();
    return text;
}

// The window as a module of its own (POSIX: roz4400-gang-window.so, loaded
// by gang_window_module.cpp): its entry.
extern "C" int RozGangWindowMain(Gang* gang) { return GangWindowMain(*gang); }
