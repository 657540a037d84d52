// roz4400-gang --window: the production-line window run as the program runs
// it (GangMain on a thread of its own, which becomes the toolkit's thread),
// driven with real input through the X server, against simulated devices.
// Three ports, one silent: Return starts, two tiles end "PASSED" and one
// "FAILED" with the engine's reason, the record holds three lines, the flash
// is right, and closing ends the program; it also makes the picture for
// docs/production.md. Line mode: a device that comes back is not
// programmed again, and its tile says so; a device that answers but is not
// in its boot loader is shown at once. Closing mid-run asks first; Stop,
// however often pressed, only keeps new devices from starting; a Close
// right after Start, SIGINT and SIGTERM end the program; the exit status
// counts the runs made, over several rounds. 64 ports fit a 1280 by 800
// screen (the display this program runs on). The worker makes no passes of
// its own while nothing happens.
#include "gui_support.h"  // before the toolkit: X11 macros clash with GoogleTest

#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Window.H>
#include <FL/x.H>
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include "gang/gang_platform.h"
#include "gang/gang_window.h"
#include "gang/sha256.h"
#include "sim/lpc_sim.h"
#include "support/engine_run.h"
#include "support/firmware_files.h"

namespace {

// The test's own connection to the X server (the toolkit's belongs to the
// program's thread), opened before the program starts.
Display* OwnDisplay = nullptr;

// Finds the window by its title once it is viewable.
unsigned long WaitForTitle(const std::string& title)
{
    Display* display = OwnDisplay;
    if (!display)
        return 0;
    unsigned long found = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!found && std::chrono::steady_clock::now() < end) {
        Window root, parent, *children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
            for (unsigned int i = 0; i < count && !found; ++i) {
                char* name = nullptr;
                if (XFetchName(display, children[i], &name) && name) {
                    if (title == name) {
                        XWindowAttributes attributes;
                        if (XGetWindowAttributes(display, children[i], &attributes) &&
                            attributes.map_state == IsViewable)
                            found = children[i];
                    }
                    XFree(name);
                }
            }
            if (children)
                XFree(children);
        }
        if (!found)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return found;
}

// Waits (a guard against a hang, not a timing check) until the board shown
// satisfies `done`; returns the last board seen.
GangBoard WaitForBoard(const std::function<bool(const GangBoard&)>& done, double limitSeconds = 120)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(limitSeconds);
    GangBoard board = GangWindowBoardShown();
    while (!done(board) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        board = GangWindowBoardShown();
    }
    return board;
}

// The program on a thread: its exit status arrives when GangMain returns.
class GangWindowProgram {
public:
    explicit GangWindowProgram(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"roz4400-gang", "--window"});
        args_ = args;
        thread_ = std::thread([this] {
            std::vector<char*> argv;
            for (std::string& a : args_)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            status_.set_value(GangMain(static_cast<int>(args_.size()), argv.data()));
        });
        ended_ = status_.get_future();
    }
    ~GangWindowProgram()
    {
        if (thread_.joinable())
            thread_.join();
    }
    // The exit status once the program ended, -1 when it did not in time.
    int WaitForEnd(double seconds = 60)
    {
        if (ended_.wait_for(std::chrono::duration<double>(seconds)) != std::future_status::ready)
            return -1;
        thread_.join();
        return ended_.get();
    }

private:
    std::vector<std::string> args_;
    std::promise<int> status_;
    std::future<int> ended_;
    std::thread thread_;
};

// Real input, with the toolkit's lock held while its widgets are looked at.
void PressReturnOverTheTiles()
{
    Fl::lock();
    Fl_Window* window = Fl::first_window();
    ASSERT_NE(window, nullptr);
    PressKeyOver(window, "Return");
    Fl::unlock();
}

void ClickButton(const char* label)
{
    Fl::lock();
    Fl_Widget* button = FindWidget(Fl::first_window(), [label](Fl_Widget* w) {
        return w->label() && std::strcmp(w->label(), label) == 0;
    });
    ASSERT_NE(button, nullptr) << label;
    ClickWidget(button);
    Fl::unlock();
}

// Clicks the button so labelled in the program's question; false while
// no question is shown.
bool AnswerQuestion(const char* label)
{
    Fl::lock();
    Fl_Widget* button = nullptr;
    for (Fl_Window* window = Fl::first_window(); window && !button; window = Fl::next_window(window))
        if (window->modal() && window->shown() && window->visible())
            button = FindWidget(window, [label](Fl_Widget* w) {
                return w->label() && std::strcmp(w->label(), label) == 0 && w->visible();
            });
    if (button)
        ClickWidget(button);
    Fl::unlock();
    return button != nullptr;
}

bool Answer(const char* label)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!AnswerQuestion(label)) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

void Close(unsigned long xid)
{
    Fl::lock();
    RequestClose(xid);
    Fl::unlock();
}

std::string ReadText(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

std::vector<std::string> Lines(const std::string& path)
{
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    return lines;
}

// The record line's "reason", its JSON escapes undone.
std::string ReasonOf(const std::string& line)
{
    std::size_t at = line.find("\"reason\": \"");
    if (at == std::string::npos)
        return "";
    std::string text;
    for (at += 11; at < line.size() && line[at] != '"'; ++at) {
        if (line[at] == '\\' && at + 1 < line.size())
            ++at;
        text += line[at];
    }
    return text;
}

std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// An LPC1768 at 115200 baud with its flash times: a run of several seconds.
lpcsim::Options PacedLpc1768()
{
    lpcsim::Options options = SimOptions("LPC1768");
    options.baud = 115200;
    options.flashTiming = true;
    return options;
}

// Waits for the window, presses Return and waits until a run is past
// synchronisation: the window, or 0 when either did not come.
unsigned long StartAndWaitPastSynchronisation(const std::string& hex)
{
    unsigned long xid = WaitForTitle("ROZ-4400 Production Line - " + BaseName(hex));
    if (!xid)
        return 0;
    PressReturnOverTheTiles();
    return WaitForBoard([](const GangBoard& b) { return b.PastSynchronisation; }).PastSynchronisation ? xid : 0;
}

bool Ended(const GangBoard& board)
{
    if (board.Tiles.empty() || board.Running)
        return false;
    for (const GangTile& tile : board.Tiles)
        if (tile.Look != TilePassed && tile.Look != TileFailed)
            return false;
    return true;
}

class GangWindowTest : public EngineRunTest {
protected:
    // The environment is set before the program's thread starts: it only
    // replaces the values then, never the list other threads read.
    void SetUp() override
    {
        EngineRunTest::SetUp();
        setenv("ROZ_ZOZEDEDA", ROZ_ZOZEDEDA, 1);
        setenv("ROZ_GANG", "", 1);
        if (!OwnDisplay)
            OwnDisplay = XOpenDisplay(nullptr);
        ASSERT_NE(OwnDisplay, nullptr);
    }
    TempHome home;
    // The window's own store beside the update window's.
    std::string GangPrefs() const { return home.Path() + "/.fltk/dudavovu/roz4400-gang.prefs"; }
};

TEST_F(GangWindowTest, ThreePortsOneSilentReturnStartsAndCloseEnds)
{
    lpcsim::Simulator first(SimOptions("LPC1768"));
    lpcsim::Simulator second(SimOptions("LPC1768"));
    lpcsim::Faults silent;
    silent.silent = true;
    lpcsim::Simulator third(SimOptions("LPC1768", silent));
    for (lpcsim::Simulator* sim : {&first, &second, &third})
        sim->Start();
    // Plain names in a folder of the test's own: the window shows them.
    std::string folder = TempPath("gang-window");
    ASSERT_EQ(system(("rm -rf '" + folder + "' && mkdir '" + folder + "'").c_str()), 0);
    std::vector<uint8_t> image = Firmware(20000, 33);
    std::string hex = folder + "/firmware.hex";
    WriteHex(hex, image, 0, 0x101);
    std::string record = folder + "/line1.jsonl";

    GangWindowProgram program({"--engine=-wipe -try3", "--record=" + record, hex, first.DevicePath(),
                               second.DevicePath(), third.DevicePath()});
    unsigned long xid = WaitForTitle("ROZ-4400 Production Line - " + BaseName(hex));
    ASSERT_NE(xid, 0u) << "the window did not appear";
    GangBoard board = GangWindowBoardShown();
    ASSERT_EQ(board.Tiles.size(), 3u);
    for (const GangTile& tile : board.Tiles)
        EXPECT_EQ(tile.Outcome, "ready");
    EXPECT_TRUE(Lines(record).empty()) << "nothing runs before Start";

    PressReturnOverTheTiles();
    board = WaitForBoard(Ended);
    ASSERT_TRUE(Ended(board)) << "the runs did not end";
    std::vector<std::string> lines = Lines(record);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(board.Passed, 2);
    EXPECT_EQ(board.Failed, 1);
    for (const GangTile& tile : board.Tiles) {
        SCOPED_TRACE(tile.Port);
        if (tile.Port == third.DevicePath()) {
            EXPECT_EQ(tile.Look, TileFailed);
            EXPECT_EQ(tile.Outcome, "FAILED");
            ASSERT_FALSE(tile.Detail.empty()) << "the reason is on the tile";
            std::string reason;
            for (const std::string& line : lines)
                if (line.find(third.DevicePath()) != std::string::npos)
                    reason = ReasonOf(line);
            EXPECT_EQ(tile.Detail, reason) << "the tile's reason is the engine's, as recorded";
        } else {
            EXPECT_EQ(tile.Look, TilePassed);
            EXPECT_EQ(tile.Outcome, "PASSED");
            EXPECT_EQ(tile.Part, "LPC1768");
            EXPECT_FALSE(tile.Uid.empty());
        }
    }
    std::vector<uint8_t> programmed = Patched(image, 4);
    std::string digest = Sha256Hex(programmed.data(), programmed.size());
    for (lpcsim::Simulator* sim : {&first, &second}) {
        std::vector<uint8_t> before(sim->Flash().size(), 0xFF);
        EXPECT_TRUE(sim->Flash() == ExpectedFlash(before, programmed, sim->Part(), true));
    }
    for (const std::string& line : lines) {
        if (line.find(third.DevicePath()) == std::string::npos) {
            EXPECT_NE(line.find(digest), std::string::npos) << line;
        }
    }

    Fl::lock();
    EXPECT_TRUE(SaveScreenshotWithTitle(xid, GuiOutputDir() + "/gang-window.png"));
    Fl::unlock();

    // Nothing runs: closing ends the program at once, with the console's
    // exit status (one update failed).
    Close(xid);
    EXPECT_EQ(program.WaitForEnd(), 1) << "closing the window ends the program";
    // Its size and place are stored, and nothing else anywhere.
    std::string prefs = ReadText(GangPrefs());
    for (const char* key : {"\nx:", "\ny:", "\nw:900\n", "\nh:"})
        EXPECT_NE(prefs.find(key), std::string::npos) << key << " in " << prefs;
    int entries = 0;
    std::istringstream stored(prefs);
    for (std::string line; std::getline(stored, line);)
        entries += !line.empty() && line[0] != ';' && line[0] != '[';
    EXPECT_EQ(entries, 4) << prefs;
    EXPECT_EQ(home.ReadPrefs(), "") << "the update window's settings are not touched";
    for (lpcsim::Simulator* sim : {&first, &second, &third})
        sim->Stop();
    EXPECT_EQ(system(("rm -rf '" + folder + "'").c_str()), 0);
}

// 64 ports on a 1280 by 800 screen (this program's display is that size):
// the window fits the screen, every tile is at least 140 by 60 pixels (the
// size whose lines gang_tiles_test checks), and after one round every tile
// says PASSED. The picture shows the grid for docs/production.md.
TEST_F(GangWindowTest, SixtyFourPortsFitA1280By800Screen)
{
    const int ports = 64;
    std::vector<std::unique_ptr<lpcsim::Simulator>> sims;
    std::string folder = TempPath("gang-window-64");
    ASSERT_EQ(system(("rm -rf '" + folder + "' && mkdir '" + folder + "'").c_str()), 0);
    std::string hex = folder + "/firmware-64.hex";
    WriteHex(hex, Firmware(4096, 64), 0, 0x101);
    std::vector<std::string> args = {"--engine=-wipe", "--record=" + folder + "/line1.jsonl", hex};
    for (int i = 0; i < ports; ++i) {
        sims.emplace_back(new lpcsim::Simulator(SimOptions("LPC1768")));
        sims.back()->Start();
        args.push_back(sims.back()->DevicePath());
    }
    GangWindowProgram program(args);
    unsigned long xid = WaitForTitle("ROZ-4400 Production Line - firmware-64.hex");
    ASSERT_NE(xid, 0u) << "the window did not appear";

    // The window and its tiles as the toolkit placed them, read under its
    // lock and checked after it (a failed check must not leave the lock
    // held, nor the program running).
    struct Box {
        int x, y, w, h;
    };
    int screen = 0;
    Box shown{0, 0, 0, 0};
    std::vector<Box> tiles;
    Fl::lock();
    screen = Fl::w();
    if (Fl_Window* window = Fl::first_window()) {
        shown = {window->x(), window->y(), window->w(), window->h()};
        Fl_Group* grid = window->resizable() ? window->resizable()->as_group() : nullptr;
        for (int i = 0; grid && i < grid->children(); ++i)
            tiles.push_back({grid->child(i)->x(), grid->child(i)->y(), grid->child(i)->w(), grid->child(i)->h()});
    }
    Fl::unlock();
    EXPECT_EQ(screen, 1280) << "the display is not the size this test is about";
    EXPECT_LE(shown.w, 1280);
    EXPECT_LE(shown.h, 800);
    EXPECT_EQ(tiles.size(), static_cast<std::size_t>(ports));
    for (const Box& tile : tiles) {
        SCOPED_TRACE(std::to_string(tile.x) + "," + std::to_string(tile.y));
        EXPECT_GE(tile.w, 140);
        EXPECT_GE(tile.h, 60);
        EXPECT_LE(tile.x + tile.w, shown.w);
        EXPECT_LE(tile.y + tile.h, shown.h);
    }

    PressReturnOverTheTiles();
    GangBoard board = WaitForBoard(Ended, 600);
    ASSERT_TRUE(Ended(board)) << "the runs did not end";
    EXPECT_EQ(board.Passed, ports);
    for (const GangTile& tile : board.Tiles)
        EXPECT_EQ(tile.Outcome, "PASSED") << tile.Port << ": " << tile.Detail;
    Fl::lock();
    EXPECT_TRUE(SaveScreenshotWithTitle(xid, GuiOutputDir() + "/gang-window-64.png"));
    Fl::unlock();

    Close(xid);
    EXPECT_EQ(program.WaitForEnd(), 0);
    for (auto& sim : sims)
        sim->Stop();
    EXPECT_EQ(system(("rm -rf '" + folder + "'").c_str()), 0);
}

// Line mode: the device is updated, comes back in its boot loader with the
// same unique ID and is left alone, and the tile says so; Stop ends it.
TEST_F(GangWindowTest, LineModeLeavesTheSameDeviceAlone)
{
    lpcsim::Simulator sim(SimOptions("LPC1768"));
    sim.Start();
    std::string hex = Hex("gang-line.hex", Firmware(9000, 34), 0, 0x101);
    std::string record = TempPath("gang-window-line.jsonl");
    std::remove(record.c_str());

    // The size remembered from the last sitting.
    home.WritePrefs("");
    std::ofstream(GangPrefs()) << "; FLTK preferences file format 1.0\n[.]\n\nw:640\nh:480\n";

    GangWindowProgram program({"--continuous", "--engine=-wipe -try5", "--record=" + record, hex,
                               sim.DevicePath()});
    unsigned long xid = WaitForTitle("ROZ-4400 Production Line - " + BaseName(hex));
    ASSERT_NE(xid, 0u) << "the window did not appear";
    XWindowAttributes attributes;
    ASSERT_TRUE(XGetWindowAttributes(OwnDisplay, xid, &attributes));
    EXPECT_EQ(attributes.width, 640);
    EXPECT_EQ(attributes.height, 480);
    PressReturnOverTheTiles();
    GangBoard board = WaitForBoard([](const GangBoard& b) { return b.Passed == 1; });
    ASSERT_EQ(board.Passed, 1);
    ASSERT_EQ(Lines(record).size(), 1u);
    EXPECT_EQ(board.Tiles[0].Outcome, "PASSED");
    int commandsBefore = sim.GetStats().commands;

    sim.Reset();  // the same device in its boot loader again
    board = WaitForBoard([](const GangBoard& b) {
        return b.Tiles[0].Detail.find("the same device as the last one, not programmed again") != std::string::npos;
    });
    EXPECT_NE(board.Tiles[0].Detail.find("the same device as the last one, not programmed again"),
              std::string::npos)
        << board.Tiles[0].Detail;
    EXPECT_EQ(board.Tiles[0].Outcome, "PASSED") << "the last result stays in large words";
    EXPECT_EQ(board.Tiles[0].Stage.empty(), false);
    EXPECT_GT(sim.GetStats().commands, commandsBefore) << "the device was identified";
    EXPECT_EQ(Lines(record).size(), 1u) << "not programmed, not recorded";

    ClickButton("Stop");
    board = WaitForBoard([](const GangBoard& b) { return !b.Running; }, 60);
    EXPECT_FALSE(board.Running) << "Stop ends line mode";
    Close(xid);
    EXPECT_EQ(program.WaitForEnd(), 0);
    EXPECT_EQ(Lines(record).size(), 1u);
    sim.Stop();
    EXPECT_EQ(system(("rm -rf '" + record + ".logs'").c_str()), 0);
    std::remove(record.c_str());
}

// Closing while a device is being programmed asks first: "Keep running"
// leaves the run alone, "End the runs and close" ends it as a second Ctrl-C
// does (recorded as failed) and the program.
TEST_F(GangWindowTest, ClosingMidRunAsksThenEndsTheRun)
{
    lpcsim::Simulator sim(PacedLpc1768());
    sim.Start();
    std::string hex = Hex("gang-close.hex", Firmware(65536, 35), 0, 0x101);
    std::string record = TempPath("gang-window-close.jsonl");
    std::remove(record.c_str());

    GangWindowProgram program({"--record=" + record, hex, sim.DevicePath()});
    unsigned long xid = StartAndWaitPastSynchronisation(hex);
    ASSERT_NE(xid, 0u) << "no window, or no run past synchronisation";
    GangBoard board;

    Close(xid);
    ASSERT_TRUE(Answer("Keep running")) << "no question";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    board = GangWindowBoardShown();
    EXPECT_EQ(board.Tiles[0].Look, TileBusy) << "the run goes on";
    EXPECT_TRUE(Lines(record).empty());

    Close(xid);
    ASSERT_TRUE(Answer("End the runs and close")) << "no question";
    EXPECT_EQ(program.WaitForEnd(), 1) << "the program ends";
    std::vector<std::string> lines = Lines(record);
    ASSERT_EQ(lines.size(), 1u) << "the ended run is recorded";
    EXPECT_EQ(lines[0].find("\"exit\": 0,"), std::string::npos) << lines[0];
    sim.Stop();
    EXPECT_EQ(system(("rm -rf '" + record + ".logs'").c_str()), 0);
    std::remove(record.c_str());
}

// Stop pressed twice while a device is being programmed: the run finishes
// and passes (Stop only keeps new devices from starting). Start again makes
// a second round; two passed runs on one port end with status 0.
TEST_F(GangWindowTest, StopTwiceLetsTheRunFinishAndRoundsCount)
{
    lpcsim::Simulator sim(PacedLpc1768());
    sim.Start();
    std::vector<uint8_t> image = Firmware(32768, 38);
    std::string hex = Hex("gang-stop.hex", image, 0, 0x101);
    std::string record = TempPath("gang-window-stop.jsonl");
    std::remove(record.c_str());

    GangWindowProgram program({"--record=" + record, hex, sim.DevicePath()});
    unsigned long xid = StartAndWaitPastSynchronisation(hex);
    ASSERT_NE(xid, 0u) << "no window, or no run past synchronisation";
    GangBoard board;
    // Two clicks, the second one straight to the button's callback, as a
    // fast double click reaches it before the button shows inactive.
    ClickButton("Stop");
    Fl::lock();
    Fl_Widget* stop = FindWidget(Fl::first_window(), [](Fl_Widget* w) {
        return w->label() && std::strcmp(w->label(), "Stop") == 0;
    });
    ASSERT_NE(stop, nullptr);
    stop->do_callback();
    Fl::unlock();

    board = WaitForBoard(Ended);
    ASSERT_TRUE(Ended(board));
    EXPECT_EQ(board.Tiles[0].Outcome, "PASSED") << board.Tiles[0].Detail;
    EXPECT_NE(board.Tiles[0].Detail.find("updated and verified (LPC1768)"), std::string::npos)
        << board.Tiles[0].Detail;
    std::vector<std::string> lines = Lines(record);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"exit\": 0,"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"verified\": true, "), std::string::npos) << lines[0];
    std::vector<uint8_t> before(sim.Flash().size(), 0xFF);
    EXPECT_TRUE(sim.Flash() == ExpectedFlash(before, Patched(image, 4), sim.Part(), true)) << "finished";

    sim.Reset();  // the next round's device in its boot loader
    PressReturnOverTheTiles();
    board = WaitForBoard([](const GangBoard& b) { return b.Passed == 2 && !b.Running; });
    EXPECT_EQ(board.Passed, 2);
    Close(xid);
    EXPECT_EQ(program.WaitForEnd(), 0) << "two rounds, none failed";
    sim.Stop();
    EXPECT_EQ(system(("rm -rf '" + record + ".logs'").c_str()), 0);
    std::remove(record.c_str());
}

// Start and, before the window has seen the runs begin, Close: the runs
// the worker started are stopped and the program ends (line mode on a port
// with no device, where nothing else would end them). The toolkit's lock
// holds the window still between the two, so its board is the one from
// before Start.
TEST_F(GangWindowTest, CloseRightAfterStartEndsTheProgram)
{
    lpcsim::Faults silent;
    silent.silent = true;
    lpcsim::Simulator sim(SimOptions("LPC1768", silent));
    sim.Start();
    std::string hex = Hex("gang-start-close.hex", Firmware(4000, 39), 0, 0x101);
    GangWindowProgram program({"--continuous", hex, sim.DevicePath()});
    unsigned long xid = WaitForTitle("ROZ-4400 Production Line - " + BaseName(hex));
    ASSERT_NE(xid, 0u) << "the window did not appear";

    Fl::lock();
    Fl_Window* window = Fl::first_window();
    Fl_Widget* start = FindWidget(window, [](Fl_Widget* w) {
        return w->label() && std::strcmp(w->label(), "Start") == 0;
    });
    ASSERT_NE(start, nullptr);
    start->do_callback();
    for (int i = 0; i < 600 && sim.GetStats().bytesFromHost == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(sim.GetStats().bytesFromHost, 0u) << "the worker started the runs";
    EXPECT_FALSE(GangWindowBoardShown().Running) << "the window has not seen them yet";
    window->do_callback();
    Fl::unlock();

    EXPECT_EQ(program.WaitForEnd(30), 0) << "the program ends, no run failed";
    sim.Stop();
}

// SIGINT or SIGTERM while no run goes ends the program as closing the
// window does; no run made is status 0.
TEST_F(GangWindowTest, SignalsWhileIdleCloseTheWindow)
{
    std::string hex = Hex("gang-signal.hex", Firmware(4000, 40), 0, 0x101);
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        GangWindowProgram program({hex, "/dev/null"});
        unsigned long xid = WaitForTitle("ROZ-4400 Production Line - " + BaseName(hex));
        ASSERT_NE(xid, 0u) << "the window did not appear";
        kill(getpid(), signal);
        EXPECT_EQ(program.WaitForEnd(30), 0) << "the signal closes the window; no run, no failure";
        // The window is gone from the server before the next one is looked for.
        Fl::lock();
        XSync(fl_display, False);
        Fl::unlock();
        Window root, parent, *children = nullptr;
        unsigned int count = 0;
        bool left = false;
        if (XQueryTree(OwnDisplay, DefaultRootWindow(OwnDisplay), &root, &parent, &children, &count)) {
            for (unsigned int i = 0; i < count; ++i)
                left = left || children[i] == xid;
            if (children)
                XFree(children);
        }
        EXPECT_FALSE(left) << "the window is gone";
    }
}

// The worker sleeps until something happens: while the window waits for
// Start, and while its one engine runs but says nothing (a stand-in that
// only sleeps), two seconds cost it a handful of passes (the firmware
// file's look every 2 s), where a pass every 50 ms would make about 40.
// Start, Stop and Close still reach it at once.
TEST_F(GangWindowTest, AnIdleWorkerSleepsUntilAskedOrWritten)
{
    std::string quiet = TempPath("gang-quiet-engine.sh");
    {
        std::ofstream script(quiet);
        script << "#!/bin/sh\nexec sleep 60\n";
    }
    ASSERT_EQ(chmod(quiet.c_str(), 0755), 0);
    setenv("ROZ_ZOZEDEDA", quiet.c_str(), 1);
    std::string hex = Hex("gang-quiet.hex", Firmware(4000, 42), 0, 0x101);
    GangWindowProgram program({hex, "/dev/null"});
    unsigned long xid = WaitForTitle("ROZ-4400 Production Line - " + BaseName(hex));
    ASSERT_NE(xid, 0u) << "the window did not appear";
    auto passesIn = [](int seconds) {
        int before = GangWindowWorkerPasses();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        return GangWindowWorkerPasses() - before;
    };
    EXPECT_LT(passesIn(2), 10) << "no round: nothing to look at";

    PressReturnOverTheTiles();
    GangBoard board = WaitForBoard([](const GangBoard& b) { return b.Running; }, 30);
    ASSERT_TRUE(board.Running) << "Start reached the worker";
    EXPECT_LT(passesIn(2), 10) << "an engine that says nothing wakes no one";

    ClickButton("Stop");
    board = WaitForBoard([](const GangBoard& b) { return !b.Running; }, 30);
    EXPECT_FALSE(board.Running) << "Stop reached the worker, and the stopped engine ended";
    Close(xid);
    EXPECT_NE(program.WaitForEnd(30), -1) << "Close reached the worker";
    std::remove(quiet.c_str());
}

// Line mode: after a passed device, something on the port that answers
// but is not the boot loader (an application running) is shown at once:
// the tile's PASSED gives way to "waiting for a device" with the engine's
// words, and nothing is recorded.
TEST_F(GangWindowTest, LineModeShowsADeviceNotInItsBootLoader)
{
    std::string link = TempPath("gang-fixture");
    lpcsim::Options first = SimOptions("LPC1768");
    first.linkPath = link;
    auto device = std::make_unique<lpcsim::Simulator>(first);
    device->Start();
    std::string hex = Hex("gang-app.hex", Firmware(9000, 41), 0, 0x101);
    std::string record = TempPath("gang-window-app.jsonl");
    std::remove(record.c_str());

    GangWindowProgram program({"--continuous", "--record=" + record, hex, link});
    unsigned long xid = WaitForTitle("ROZ-4400 Production Line - " + BaseName(hex));
    ASSERT_NE(xid, 0u) << "the window did not appear";
    PressReturnOverTheTiles();
    GangBoard board = WaitForBoard([](const GangBoard& b) { return b.Passed == 1; });
    ASSERT_EQ(board.Tiles[0].Outcome, "PASSED");

    // The fixture now holds a device whose application runs.
    device.reset();  // gone, its link with it
    lpcsim::Faults application;
    application.application = true;
    lpcsim::Options second = SimOptions("LPC1768", application);
    second.linkPath = link;
    device = std::make_unique<lpcsim::Simulator>(second);
    device->Start();
    const std::string words = "a device is there, but not in its boot loader: ";
    board = WaitForBoard([&words](const GangBoard& b) { return b.Tiles[0].Detail.find(words) == 0; }, 60);
    EXPECT_EQ(board.Tiles[0].Outcome, "waiting for a device");
    EXPECT_EQ(board.Tiles[0].Look, TileWaiting);
    EXPECT_NE(board.Tiles[0].Detail.find("not in its boot loader: power it on again while holding its knob"),
              std::string::npos)
        << board.Tiles[0].Detail;
    EXPECT_EQ(Lines(record).size(), 1u) << "such attempts are not recorded";

    ClickButton("Stop");
    board = WaitForBoard([](const GangBoard& b) { return !b.Running; }, 60);
    Close(xid);
    EXPECT_EQ(program.WaitForEnd(), 0);
    device->Stop();
    std::remove(link.c_str());
    EXPECT_EQ(system(("rm -rf '" + record + ".logs'").c_str()), 0);
    std::remove(record.c_str());
}

}  // namespace
