// The window as a technician meets it in the field: a busy GUI never holds up
// the transfer, closing during a run asks first, the title tells progress and
// outcome, the port list is read anew when opened, long paths show their file
// name, the file filter offers HEX and binary images, and every run's log is
// kept as a file.
#include "window_fixture.h"

#include <FL/Fl_Box.H>
#include <FL/Fl_File_Browser.H>
#include <FL/Fl_File_Chooser.H>
#include <FL/Fl_File_Input.H>
#include <FL/Fl_Menu_Window.H>
#include <FL/fl_ask.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "sim/lpc_sim.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string LastLine(const std::string& log)
{
    std::string::size_type end = log.size();
    if (end > 0 && log[end - 1] == '\n')
        --end;
    std::string::size_type start = log.rfind('\n', end == 0 ? 0 : end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    return log.substr(start, end - start);
}

Fl_Widget* FindLabelled(Fl_Group* group, const std::string& label)
{
    return FindWidget(group, [&](Fl_Widget* w) { return w->label() && label == w->label(); });
}

// Answers a dialog from inside the dialog's own event loop: once `ready`
// holds (or the limit passed, a guard against a hang), clicks its button
// labelled `button`.
struct DialogAnswer {
    std::function<bool()> ready;
    std::string button;
    double limitSeconds = 150;
    Clock::time_point start = Clock::now();
    Clock::time_point lastClick;
    bool clicked = false;
    bool timedOut = false;
    std::string message;  // the dialog's text
};

// Polls until the dialog is gone: a click that reached the dialog before it
// took input is given again.
void PollDialog(void* data)
{
    DialogAnswer* answer = static_cast<DialogAnswer*>(data);
    Fl_Window* dialog = ModalDialog();
    if (dialog && WindowViewable(dialog)) {
        if (answer->message.empty()) {
            Fl_Widget* box = FindWidget(dialog, [](Fl_Widget* w) {
                return dynamic_cast<Fl_Box*>(w) && w->label() && std::strlen(w->label()) > 20;
            });
            if (box)
                answer->message = box->label();
        }
        // Too late: the limit passed, or the run ended before the moment came.
        bool late = std::chrono::duration<double>(Clock::now() - answer->start).count() > answer->limitSeconds ||
                    (!UpdateWorkerActive.load() && !answer->ready());
        bool again = answer->clicked && Clock::now() - answer->lastClick > std::chrono::milliseconds(500);
        if ((!answer->clicked && (answer->ready() || late)) || again) {
            answer->timedOut = answer->timedOut || (late && !answer->clicked);
            if (Fl_Widget* button = FindLabelled(dialog, answer->button)) {
                ClickWidget(button);
                answer->clicked = true;
                answer->lastClick = Clock::now();
            }
        }
    } else if (answer->clicked) {
        return;  // answered and gone
    }
    Fl::repeat_timeout(0.05, PollDialog, data);
}

class FieldTest : public RunTest {
protected:
    static bool workerActiveAtEnd;
    static void RecordEndAndWorker(int status)
    {
        endStatus = status;
        workerActiveAtEnd = UpdateWorkerActive.load();
    }

    // Presses "Start Update" and waits until the run is under way.
    void Start()
    {
        LogBuffer->text("<before the click>");
        ClickWidget(TheUi->StartButton);
        ASSERT_TRUE(PumpUntil([] { return UpdateRunning.load(); }, 30)) << LogText();
    }

    void WaitForRunEnd()
    {
        ASSERT_TRUE(PumpUntil([] { return !UpdateWorkerActive.load(); }, 150)) << LogText();
    }

    static lpcsim::Options Paced()
    {
        lpcsim::Options options;
        options.part = "LPC1768";
        options.baud = 115200;  // the real line's pace: the run lasts a few seconds
        return options;
    }
};

bool FieldTest::workerActiveAtEnd = false;


// The GUI thread stops handling events for the length of an update (the
// test body holds the toolkit lock and waits): the update still runs through
// at the line's pace, and the log catches up once the GUI is back.
TEST_F(FieldTest, BusyGuiNeverHoldsUpTheUpdate)
{
    std::vector<uint8_t> image = RandomBytes(24000, 21);
    WriteHexFile(FirmwarePath(), image);
    lpcsim::Simulator sim(Paced());
    sim.Start();
    StartReady({sim.DevicePath()}, sim.DevicePath());

    Start();
    std::string logWhenBlocked = LogText();
    Clock::time_point blocked = Clock::now();
    while (!sim.GetStats().started && Clock::now() - blocked < std::chrono::seconds(120))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    double blockedSeconds = std::chrono::duration<double>(Clock::now() - blocked).count();
    ASSERT_TRUE(sim.GetStats().started) << "the update stood still while the GUI was busy";
    // Nothing reached the view meanwhile: the GUI thread really was busy.
    EXPECT_EQ(LogText(), logWhenBlocked);
    EXPECT_EQ(logWhenBlocked.find("Download Finished"), std::string::npos);
    std::printf("update ran through in %.1f s with the GUI busy (line-rate bound %.1f s)\n", blockedSeconds,
                sim.GetStats().boundSeconds);

    WaitForRunEnd();
    std::string log = LogText();
    EXPECT_EQ(log.find("Target: NXP.\n"), 0u) << log;
    EXPECT_NE(log.find("Download Finished... taking"), std::string::npos) << log;
    EXPECT_TRUE(EndsWith(log, "Now launching the brand new code\nDone\n" + RunEnd("Updated"))) << log;
    EXPECT_EQ(TitleSuffix(), "Updated");
    sim.Stop();
    ExpectFlashHolds(sim, image);
}

// Closing the window during a run asks first. Kept open, the question holds
// up nothing (the whole update runs through behind it); "Close anyway" stops
// a run that is still synchronising, as Escape would, and closes when it has
// ended; later in a run it closes at once, and the run's log file says so.
TEST_F(FieldTest, ClosingDuringARunAsksFirst)
{
    EndProcess = RecordEndAndWorker;
    struct Case {
        const char* what;
        bool silent;
        const char* button;
        std::function<bool(lpcsim::Simulator&)> ready;
        bool wantClosed;
        bool wantWorkerLeft;  // the run was still going when the window closed
    } cases[] = {
        {"kept open during the whole update, then kept updating", false, "Keep updating",
         [](lpcsim::Simulator& sim) { return sim.GetStats().started; }, false, false},
        {"closed while synchronising", true, "Close anyway",
         [](lpcsim::Simulator&) {
             return CurrentRunStage.load() == StageSynchronising && LogText().find("Synchronizing (ESC to abort).") !=
                                                                           std::string::npos;
         },
         true, false},
        {"closed while programming", false, "Close anyway",
         [](lpcsim::Simulator&) { return CurrentRunStage.load() == StageProgramming; }, true, true},
    };
    std::vector<uint8_t> image = RandomBytes(24000, 22);
    WriteHexFile(FirmwarePath(), image);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lpcsim::Options options = Paced();
        options.faults.silent = c.silent;
        lpcsim::Simulator sim(options);
        sim.Start();
        // Time enough to answer the question while the silent device is
        // still being synchronised, also on a loaded machine.
        SyncAttemptLimit.store(c.silent ? 300 : 16);
        endStatus = -1;
        workerActiveAtEnd = false;
        StartReady({sim.DevicePath()}, sim.DevicePath());
        Start();

        DialogAnswer answer;
        answer.ready = [&] { return c.ready(sim); };
        answer.button = c.button;
        Fl::add_timeout(0.05, PollDialog, &answer);
        RequestClose(fl_xid(TheUi->MainWindow));
        bool answered = PumpUntil([&] { return answer.clicked && !ModalDialog(); }, 180);
        Fl::remove_timeout(PollDialog, &answer);
        ASSERT_TRUE(answered);
        EXPECT_FALSE(answer.timedOut) << "what the case waits for never came";
        EXPECT_EQ(answer.message, CloseDuringRunQuestion);

        if (!c.wantClosed) {
            EXPECT_EQ(endStatus, -1);
            WaitForRunEnd();
            EXPECT_TRUE(EndsWith(LogText(), "Done\n" + RunEnd("Updated"))) << LogText();
            sim.Stop();
            ExpectFlashHolds(sim, image);
        } else {
            ASSERT_TRUE(PumpUntil([] { return endStatus != -1; }, 30));
            EXPECT_EQ(endStatus, 0);
            EXPECT_EQ(workerActiveAtEnd, c.wantWorkerLeft);
            EXPECT_NE(home_->ReadPrefs().find("file:" + FirmwarePath()), std::string::npos) << "settings not saved";
            std::string saved = ReadFile(RunLogPath());
            if (c.wantWorkerLeft) {
                EXPECT_NE(saved.find("Sector 1: "), std::string::npos) << saved;
                EXPECT_TRUE(EndsWith(saved, "\nThe window was closed during the update.\n")) << saved;
            } else {
                std::string log = LogText();
                EXPECT_TRUE(EndsWith(log, ".\nError number 4106 occured!\n" + AbortReason + "Done\n" +
                                              RunEnd("Stopped before the device was changed")))
                    << log;
                EXPECT_EQ(saved, log);
                EXPECT_TRUE(sim.Transcript().empty()) << "the silent device got commands";
            }
        }
        StopWindow();  // a run left going ends first
    }
    SyncAttemptLimit.store(16);
}

// A key pressed in the dialog once it is up and takes input; pressed again
// while the dialog stays, as a first press may come before it takes input.
struct DialogKey {
    const char* key = nullptr;
    bool pressed = false;
    Clock::time_point last;
    std::string focused;  // the label of the dialog's button that had the focus
};

void PressInDialog(void* data)
{
    DialogKey* press = static_cast<DialogKey*>(data);
    Fl_Window* dialog = ModalDialog();
    if (dialog && WindowViewable(dialog)) {
        if (!press->pressed || Clock::now() - press->last > std::chrono::milliseconds(500)) {
            if (Fl::focus() && Fl::focus()->window() == dialog && Fl::focus()->label())
                press->focused = Fl::focus()->label();
            PressKeyOver(dialog, press->key);
            press->pressed = true;
            press->last = Clock::now();
        }
    } else if (press->pressed) {
        return;  // answered and gone
    }
    Fl::repeat_timeout(0.05, PressInDialog, data);
}

// The question asked when the window is closed during a run: the safe answer
// is the easy one. Return, Space and Escape all keep the update going (the
// run goes on, synchronising still), and only "Close anyway", clicked,
// closes; Escape in the dialog answers the dialog and does not stop the run.
TEST_F(FieldTest, CloseQuestionKeepsUpdatingOnReturnSpaceAndEscape)
{
    EndProcess = RecordEndAndWorker;
    WriteHexFile(FirmwarePath(), RandomBytes(4096, 31));
    lpcsim::Options options = Paced();
    options.faults.silent = true;
    lpcsim::Simulator sim(options);
    sim.Start();
    SyncAttemptLimit.store(300);  // the run synchronises for the whole test
    StartReady({sim.DevicePath()}, sim.DevicePath());
    Start();
    for (const char* key : {"Return", "space", "Escape"}) {
        SCOPED_TRACE(key);
        DialogKey press;
        press.key = key;
        Fl::add_timeout(0.05, PressInDialog, &press);
        RequestClose(fl_xid(TheUi->MainWindow));
        bool answered = PumpUntil([&] { return press.pressed && !ModalDialog(); }, 60);
        Fl::remove_timeout(PressInDialog, &press);
        ASSERT_TRUE(answered);
        EXPECT_EQ(press.focused, "Keep updating");
        PumpFor(0.3);
        EXPECT_EQ(endStatus, -1) << "the window was closed";
        EXPECT_TRUE(UpdateWorkerActive.load()) << LogText();
        EXPECT_FALSE(AbortPending.load());
        EXPECT_FALSE(StopRequested.load());
    }
    // Escape on the window itself still stops the synchronising run.
    PressKeyOver(TheUi->LogDisplay, "Escape");
    WaitForRunEnd();
    EXPECT_TRUE(EndsWith(LogText(), RunEnd("Stopped before the device was changed"))) << LogText();
    EXPECT_EQ(endStatus, -1);
    SyncAttemptLimit.store(16);
}

// The title tells where a run stands and how it ended; the outcome is also
// the log's last line. Pictures: build/gui-output/window-during-update.png
// and window-after-failure.png.
TEST_F(FieldTest, TitleShowsProgressThenOutcome)
{
    std::vector<uint8_t> image = RandomBytes(20000, 23);  // sectors 0 to 4 of an LPC1768
    WriteHexFile(FirmwarePath(), image);
    lpcsim::Simulator good(Paced());
    lpcsim::Options silentOptions;
    silentOptions.faults.silent = true;
    lpcsim::Simulator silent(silentOptions);
    lpcsim::Options refusingOptions;
    refusingOptions.faults.statusCommand = "C";
    refusingOptions.faults.status = 9;
    lpcsim::Simulator refusing(refusingOptions);
    good.Start();
    silent.Start();
    refusing.Start();
    PtyPort vanishing;
    std::string link = home_->Path() + "/adapter";
    ASSERT_EQ(symlink(vanishing.DevicePath().c_str(), link.c_str()), 0);
    StartReady({good.DevicePath(), silent.DevicePath(), refusing.DevicePath(), link}, good.DevicePath());
    EXPECT_EQ(TitleSuffix(), "");

    std::vector<std::string> titles;
    bool pictured = false;
    StartAndWatch(nullptr, [&] {
        std::string title = TitleSuffix();
        if (titles.empty() || titles.back() != title)
            titles.push_back(title);
        if (title == "Sector 3 of 5" && !pictured) {
            Fl::flush();
            pictured = SaveScreenshotWithTitle(fl_xid(TheUi->MainWindow),
                                               GuiOutputDir() + "/window-during-update.png");
        }
    });
    EXPECT_TRUE(pictured);
    std::vector<std::string> sectors;
    for (const std::string& title : titles)
        if (title.compare(0, 7, "Sector ") == 0)
            sectors.push_back(title);
    EXPECT_EQ(sectors, (std::vector<std::string>{"Sector 1 of 5", "Sector 2 of 5", "Sector 3 of 5",
                                                  "Sector 4 of 5", "Sector 5 of 5"}));
    EXPECT_EQ(TitleSuffix(), "Updated");
    EXPECT_EQ(WindowTitleOnServer(fl_xid(TheUi->MainWindow)), "ROZ-4400 Update Tool \xE2\x80\x94 Updated");
    EXPECT_EQ(LastLine(LogText()), "Updated");

    unlink(link.c_str());  // the adapter is pulled out
    struct Case {
        const char* what;
        std::string port;
        std::string file;
        const char* outcome;
    } cases[] = {
        {"file gone", good.DevicePath(), home_->Path() + "/gone.fw", "Failed: the firmware file cannot be used"},
        {"adapter gone", link, FirmwarePath(), "Failed: the serial port cannot be opened"},
        {"copy refused", refusing.DevicePath(), FirmwarePath(),
         "Failed while programming: the device refused a flash write"},
        {"device silent", silent.DevicePath(), FirmwarePath(), "Failed: no answer from the device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        good.Reset();
        TheUi->ShowFilePath(c.file.c_str());
        SelectPort(c.port);
        StartAndWatch();
        std::string log = LogText();
        EXPECT_NE(log.find("Error number"), std::string::npos) << log;
        EXPECT_EQ(TitleSuffix(), c.outcome);
        EXPECT_EQ(LastLine(log), c.outcome);
        EXPECT_EQ(WindowTitleOnServer(fl_xid(TheUi->MainWindow)),
                  std::string("ROZ-4400 Update Tool \xE2\x80\x94 ") + c.outcome);
    }
    PumpFor(0.3);
    EXPECT_TRUE(SaveScreenshotWithTitle(fl_xid(TheUi->MainWindow), GuiOutputDir() + "/window-after-failure.png"));

    // A request that never becomes a run leaves the title plain.
    TheUi->ShowFilePath("");
    RunUpdateByClick();
    EXPECT_EQ(TitleSuffix(), "");
}

// Opens the port list with the mouse and notes its items while it is open,
// then closes it with Escape.
struct OpenedList {
    std::vector<std::string> items;
    bool seen = false;
};

void PollMenu(void* data)
{
    OpenedList* list = static_cast<OpenedList*>(data);
    Fl_Window* menu = Fl::grab();  // an open menu takes all events
    if (menu && dynamic_cast<Fl_Menu_Window*>(menu) && WindowViewable(menu)) {
        for (int i = 0; i + 1 < TheUi->PortChoice->size(); ++i)
            list->items.push_back(TheUi->PortChoice->text(i));
        list->seen = true;
        PressKeyOver(menu, "Escape");
        return;
    }
    Fl::repeat_timeout(0.05, PollMenu, data);
}

// The list is read anew each time it is opened: ports plugged in after the
// start appear, the current choice stays while its port is there, and a port
// remembered from last time is chosen once it is back.
TEST_F(FieldTest, PortListIsReadAgainWhenOpened)
{
    PtyPort a, b, c;
    {
        Fl_Preferences prefs(Fl_Preferences::USER, "dudavovu", "dudavovu");
        prefs.set("port", b.Label().c_str());
    }
    SetExtraPorts(a.DevicePath());
    StartWindow();
    EXPECT_EQ(TheUi->PortChoice->value(), -1);
    EXPECT_NE(LogText().find("The serial port used last time, " + b.Label() +
                             ", is not present. Connect it and open the port list, or choose another port.\n"),
              std::string::npos)
        << LogText();

    struct Step {
        const char* what;
        std::vector<const PtyPort*> present;
        const PtyPort* choose;  // chosen before the list is opened; nullptr: as it is
        std::vector<const PtyPort*> items;
        const PtyPort* selected;  // after the list was opened; nullptr: none
        std::string logAdds;
    } steps[] = {
        {"remembered port plugged in", {&a, &b}, nullptr, {&a, &b}, &b, ""},
        {"another port plugged in", {&a, &b, &c}, nullptr, {&a, &b, &c}, &b, ""},
        {"chosen port pulled out", {&a, &c}, nullptr, {&a, &c}, nullptr,
         "The serial port " + b.Label() + " is no longer present.\n"},
        {"other port chosen, one pulled out", {&c}, &c, {&c}, &c, ""},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        std::string extra;
        for (const PtyPort* port : step.present)
            extra += (extra.empty() ? "" : ":") + port->DevicePath();
        SetExtraPorts(extra);
        if (step.choose)
            SelectPort(step.choose->DevicePath());
        std::string logBefore = LogText();

        OpenedList list;
        Fl::add_timeout(0.05, PollMenu, &list);
        ClickWidget(TheUi->PortChoice);
        bool closed = PumpUntil([&] { return list.seen && !Fl::grab(); }, 30);
        Fl::remove_timeout(PollMenu, &list);
        ASSERT_TRUE(closed) << "the list did not open";

        std::set<std::string> want;
        for (const PtyPort* port : step.items)
            want.insert(port->Label());
        std::vector<std::string> mine;  // the machine may have serial ports of its own
        for (const std::string& item : list.items)
            if (item.compare(0, 4, "pts/") == 0)
                mine.push_back(item);
        EXPECT_EQ(std::set<std::string>(mine.begin(), mine.end()), want);
        EXPECT_EQ(mine.size(), want.size());
        if (step.selected) {
            ASSERT_GE(TheUi->PortChoice->value(), 0);
            EXPECT_EQ(TheUi->PortChoice->text(), step.selected->Label());
        } else {
            EXPECT_EQ(TheUi->PortChoice->value(), -1);
        }
        EXPECT_EQ(LogText(), logBefore + step.logAdds);
    }
}

// The ports are read beside the window, never holding it up. While a scan
// takes its time the window goes on (its timers run); a click opens the
// list once the ports are in, showing them, and a second click meanwhile
// asks for nothing more. A scan slower than the list's patience lets the
// list open as it is, and its ports are shown after the list has closed.
// Closing the window while a scan runs ends it at once.
std::atomic<int> SlowScans{0};
std::atomic<int> SlowScanMilliseconds{0};

std::vector<ScannedPort> SlowScan()
{
    ++SlowScans;
    std::this_thread::sleep_for(std::chrono::milliseconds(SlowScanMilliseconds.load()));
    return ScanPortsNow();
}

TEST_F(FieldTest, SlowPortScanNeverHoldsTheWindowUp)
{
    PtyPort a, b, c;
    SetExtraPorts(a.DevicePath());
    StartWindow();
    PortScanner = SlowScan;
    struct Restore {
        ~Restore() { PortScanner = ScanPortsNow; }
    } restore;
    auto itemsOf = [](const std::vector<std::string>& items) {
        std::set<std::string> mine;  // the machine may have serial ports of its own
        for (const std::string& item : items)
            if (item.compare(0, 4, "pts/") == 0)
                mine.insert(item);
        return mine;
    };

    // A scan shorter than the patience: the list waits for it.
    SlowScans = 0;
    SlowScanMilliseconds = 1000;
    SetExtraPorts(a.DevicePath() + ":" + b.DevicePath());
    OpenedList list;
    Fl::add_timeout(0.05, PollMenu, &list);
    auto clicked = std::chrono::steady_clock::now();
    ClickWidget(TheUi->PortChoice);
    bool ticked = false;
    Fl::add_timeout(0.05, [](void* flag) { *static_cast<bool*>(flag) = true; }, &ticked);
    EXPECT_TRUE(PumpUntil([&] { return ticked; }, 0.4)) << "the window stood still during the scan";
    EXPECT_FALSE(list.seen) << "the list opened before the ports were read";
    ClickWidget(TheUi->PortChoice);  // a second click while the scan runs
    bool closed = PumpUntil([&] { return list.seen && !Fl::grab(); }, 30);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - clicked).count();
    Fl::remove_timeout(PollMenu, &list);
    ASSERT_TRUE(closed) << "the list did not open";
    EXPECT_EQ(itemsOf(list.items), (std::set<std::string>{a.Label(), b.Label()}));
    EXPECT_EQ(SlowScans.load(), 1);
    EXPECT_GE(waited, 0.9);

    // A scan longer than the patience: the list opens as it is, and the new
    // port is in the list once the scan is in.
    SlowScanMilliseconds = 4000;
    SetExtraPorts(a.DevicePath() + ":" + b.DevicePath() + ":" + c.DevicePath());
    OpenedList early;
    Fl::add_timeout(0.05, PollMenu, &early);
    ClickWidget(TheUi->PortChoice);
    closed = PumpUntil([&] { return early.seen && !Fl::grab(); }, 30);
    Fl::remove_timeout(PollMenu, &early);
    ASSERT_TRUE(closed) << "the list did not open";
    EXPECT_EQ(itemsOf(early.items), (std::set<std::string>{a.Label(), b.Label()}));
    EXPECT_TRUE(PumpUntil([&] { return PortItemIndex(c.Label()) >= 0; }, 30));

    // Closed during a scan: the window does not wait for it.
    SlowScanMilliseconds = 3000;
    RequestPortScan();
    ASSERT_TRUE(PortScanRunning());
    auto closing = std::chrono::steady_clock::now();
    TheUi->MainWindow->do_callback();
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - closing).count();
    EXPECT_EQ(endStatus, 0);
    EXPECT_LT(took, 1.0);
    EXPECT_TRUE(PortScanRunning());
}

// The file field shows the end of a long path (the file name, which carries
// the version); the whole path is its value, its tooltip, and what is run
// and stored.
TEST_F(FieldTest, LongPathShowsTheFileName)
{
    // The field's horizontal scroll is protected: reach it through a member
    // pointer taken in a derived class (a pointer to Fl_Input_'s member).
    struct FieldPeek : Fl_Output {
        static int (Fl_Input_::*Scroll())() const { return &FieldPeek::xscroll; }
    };
    std::string folder = home_->Path();
    for (int i = 0; i < 6; ++i) {
        folder += "/firmware releases for the ROZ-4400 " + std::to_string(i);
        mkdir(folder.c_str(), 0755);
    }
    struct Case {
        const char* what;
        std::string path;
        bool scrolled;
    } cases[] = {
        {"short path", home_->Path() + "/v2.fw", false},
        {"long path", folder + "/roz4400-v2.17.fw", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> image = RandomBytes(3000, 24);
        WriteHexFile(c.path, image);
        lpcsim::Simulator sim(lpcsim::Options{});
        sim.Start();
        StartReady({sim.DevicePath()}, sim.DevicePath(), c.path);
        PumpFor(0.2);  // drawn: the field scrolls as it draws

        Fl_Output* field = TheUi->FileField;
        EXPECT_EQ(std::string(field->value()), c.path);
        ASSERT_NE(field->tooltip(), nullptr);
        EXPECT_EQ(std::string(field->tooltip()), c.path);
        int scroll = (field->*FieldPeek::Scroll())();
        fl_font(field->textfont(), field->textsize());
        double textWidth = fl_width(c.path.c_str());
        int inner = field->w() - Fl::box_dw(field->box());
        if (c.scrolled) {
            EXPECT_GT(scroll, 0);
            EXPECT_LE(textWidth - scroll, inner) << "the end of the path is not in view";
            EXPECT_TRUE(SaveScreenshot(fl_xid(TheUi->MainWindow), GuiOutputDir() + "/window-long-path.png"));
        } else {
            EXPECT_EQ(scroll, 0);
        }

        StartAndWatch();
        EXPECT_TRUE(EndsWith(LogText(), RunEnd("Updated"))) << LogText();
        RequestClose(fl_xid(TheUi->MainWindow));
        ASSERT_TRUE(PumpUntil([] { return endStatus != -1; }, 30));
        StopWindow();
        {
            Fl_Preferences prefs(Fl_Preferences::USER, "dudavovu", "dudavovu");
            char* stored = nullptr;
            prefs.get("file", stored, "");
            EXPECT_EQ(std::string(stored ? stored : ""), c.path);
            std::free(stored);
        }
        sim.Stop();
        ExpectFlashHolds(sim, image);
        endStatus = -1;
    }
}

// What the file dialog showed: its filters, the one chosen at first, and the
// files each filter lists. Then it chooses `choose` and presses OK.
struct ChooserVisit {
    std::string choose;
    std::vector<std::string> filters;
    int first = -1;
    std::vector<std::set<std::string>> files;
    bool done = false;
};

void PollChooser(void* data)
{
    ChooserVisit* visit = static_cast<ChooserVisit*>(data);
    Fl_Window* dialog = ModalDialog();
    Fl_Choice* show = nullptr;
    Fl_File_Browser* list = nullptr;
    Fl_File_Input* name = nullptr;
    Fl_Widget* ok = nullptr;
    if (dialog && WindowViewable(dialog)) {
        show = static_cast<Fl_Choice*>(FindWidget(dialog, [](Fl_Widget* w) { return dynamic_cast<Fl_Choice*>(w); }));
        list = static_cast<Fl_File_Browser*>(
            FindWidget(dialog, [](Fl_Widget* w) { return dynamic_cast<Fl_File_Browser*>(w) && w->visible(); }));
        name = static_cast<Fl_File_Input*>(
            FindWidget(dialog, [](Fl_Widget* w) { return dynamic_cast<Fl_File_Input*>(w); }));
        ok = FindLabelled(dialog, fl_ok);
    }
    if (!show || !list || !name || !ok) {
        Fl::repeat_timeout(0.05, PollChooser, data);
        return;
    }
    visit->first = show->value();
    for (int i = 0; i + 1 < show->size(); ++i) {
        if (!show->text(i) || std::strcmp(show->text(i), Fl_File_Chooser::custom_filter_label) == 0)
            continue;  // the toolkit's own entry that asks for a pattern
        visit->filters.push_back(show->text(i));
        show->value(i);
        show->do_callback();  // the dialog lists the folder anew with this filter
        std::set<std::string> files;
        for (int line = 1; line <= list->size(); ++line)
            files.insert(list->text(line));
        visit->files.push_back(files);
    }
    name->value(visit->choose.c_str());
    ok->activate();
    ClickWidget(ok);
    visit->done = true;
}

// The file dialog offers the firmware files first, then Intel HEX and binary
// images (the toolkit adds all files itself); a binary image chosen there is
// programmed as binary.
TEST_F(FieldTest, FileDialogOffersHexAndBinaryImages)
{
    std::vector<uint8_t> image = RandomBytes(5000, 25);
    std::string binary = home_->Path() + "/roz4400-v3.BIN";
    {
        std::ofstream out(binary, std::ios::binary);
        out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    WriteHexFile(home_->Path() + "/roz4400-v3.hex", image);
    WriteHexFile(FirmwarePath(), image);
    { std::ofstream(home_->Path() + "/notes.txt") << "not firmware\n"; }
    lpcsim::Simulator sim(lpcsim::Options{});
    sim.Start();
    StartReady({sim.DevicePath()}, sim.DevicePath());
    EXPECT_STREQ(FirmwareFileFilter, "Firmware Files\t*.fw\nIntel HEX and binary\t*.{hex,bin}");

    // The toolkit's own dialog, which the test can look into (where GTK is
    // installed the toolkit would show GTK's).
    Fl::option(Fl::OPTION_FNFC_USES_GTK, false);
    ChooserVisit visit;
    visit.choose = binary;
    Fl::add_timeout(0.05, PollChooser, &visit);
    ClickWidget(TheUi->ChooseButton);
    bool chosen = PumpUntil([&] { return visit.done && !ModalDialog(); }, 60);
    Fl::remove_timeout(PollChooser, &visit);
    ASSERT_TRUE(chosen) << "the file dialog did not open or close";

    // As the toolkit's dialog shows them (Windows adds a blank before the
    // pattern, GTK shows the names alone).
    EXPECT_EQ(visit.filters, (std::vector<std::string>{"Firmware Files(*.fw)", "Intel HEX and binary(*.{hex,bin})",
                                                       "All Files (*)"}));
    EXPECT_EQ(visit.first, 0);
    std::vector<std::set<std::string>> listed = {
        {"main.fw"},
        {"roz4400-v3.BIN", "roz4400-v3.hex"},
        {"main.fw", "roz4400-v3.BIN", "roz4400-v3.hex", "notes.txt"},
    };
    ASSERT_EQ(visit.files.size(), listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
        std::set<std::string> files;  // the folder may hold the toolkit's own sub-folders
        for (const std::string& file : visit.files[i])
            if (file.empty() || file.back() != '/')
                files.insert(file);
        EXPECT_EQ(files, listed[i]) << visit.filters[i];
    }

    EXPECT_EQ(std::string(TheUi->FileField->value()), binary);
    EXPECT_EQ(TheUi->DefaultDirectory, home_->Path());
    PumpFor(0.3);  // the dialog gone from the screen
    StartAndWatch();
    EXPECT_TRUE(EndsWith(LogText(), RunEnd("Updated"))) << LogText();
    sim.Stop();
    ExpectFlashHolds(sim, image);
    Fl::option(Fl::OPTION_FNFC_USES_GTK, true);
}

// Every run's log is kept as a file in the user's data folder, named after
// its start, the newest 50 kept; the log ends with the file's path and then
// the outcome. Without a usable folder the log says so.
TEST_F(FieldTest, EachRunLogIsKept)
{
    std::vector<uint8_t> image = RandomBytes(3000, 26);
    WriteHexFile(FirmwarePath(), image);
    lpcsim::Simulator sim(lpcsim::Options{});
    sim.Start();
    std::string folder = home_->RunLogDir();
    ASSERT_EQ(std::system(("mkdir -p '" + folder + "'").c_str()), 0);
    for (int i = 1; i <= 55; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "/run-20250101-0000%02d-01.log", i);
        std::ofstream(folder + name) << "old run " << i << "\n";
    }
    std::ofstream(folder + "/notes.txt") << "kept\n";
    StartReady({sim.DevicePath()}, sim.DevicePath());

    StartAndWatch();
    std::string log = LogText();
    std::string path = RunLogPath();
    EXPECT_EQ(path.compare(0, folder.size() + 5, folder + "/run-"), 0) << path;
    EXPECT_TRUE(EndsWith(log, "Done\nThis log is saved as " + path + "\nUpdated\n")) << log;
    EXPECT_EQ(ReadFile(path), log);

    std::vector<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        kept.push_back(entry.path().filename().string());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept.size(), 51u);  // 50 run logs and the unrelated file
    EXPECT_EQ(kept.front(), "notes.txt");
    EXPECT_EQ(kept[1], "run-20250101-000007-01.log");  // the six oldest went
    EXPECT_EQ(folder + "/" + kept.back(), path);       // the newest is this run's

    // A second run in the same second gets a file of its own.
    sim.Reset();
    StartAndWatch();
    EXPECT_NE(RunLogPath(), path);
    EXPECT_EQ(ReadFile(RunLogPath()), LogText());

    // No folder can be made where a file stands in the way.
    std::ofstream(home_->Path() + "/blocked") << "a file\n";
    setenv("XDG_DATA_HOME", (home_->Path() + "/blocked").c_str(), 1);
    sim.Reset();
    StartAndWatch();
    EXPECT_TRUE(EndsWith(LogText(), "Done\nThis log could not be saved in " + home_->Path() +
                                        "/blocked/roz4400/run-logs\nUpdated\n"))
        << LogText();
}

TEST(WindowPieces, RunLogNamesSortInStartOrder)
{
    std::tm early{};
    early.tm_year = 126;
    early.tm_mon = 11;
    early.tm_mday = 16;
    early.tm_hour = 9;
    early.tm_min = 5;
    early.tm_sec = 59;
    std::tm later = early;
    later.tm_hour = 10;
    later.tm_min = 0;
    later.tm_sec = 0;
    EXPECT_EQ(RunLogFileName(early, 1), "run-20261216-090559-01.log");
    std::vector<std::string> names = {RunLogFileName(early, 1), RunLogFileName(early, 2), RunLogFileName(early, 10),
                                      RunLogFileName(later, 1)};
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

// The outcome names the reason, after what the run did to the device: a
// plain "Failed:" only while nothing was erased, "Stopped before the device
// was changed" only for a stop with nothing erased.
TEST(WindowPieces, OutcomeNamesTheReasonAndHowFarTheDeviceWasChanged)
{
    struct Case {
        int code;
        bool stopped;
        const char* outcome;
        int loss = PortKept;
        int flash = FlashUntouched;
        int heard = HeardUnknown;
    } cases[] = {
        {0, false, "Updated"},
        {1, false, "Failed: the firmware file cannot be used"},
        {2, false, "Failed: the serial port cannot be opened"},
        {3, false, "Failed: the serial port refused its settings"},
        {0x1001, false, "Failed: no answer from the device"},
        {0x100A, false, "Failed: no answer from the device"},
        {0x100A, false, "Failed: no answer from the device", PortKept, FlashUntouched, HeardSilence},
        {0x100A, true, "Stopped before the device was changed"},
        // What a failed synchronisation heard, in its words.
        {0x100A, false, "Failed: the device's own program answered, not its boot loader", PortKept, FlashUntouched,
         HeardApplicationText},
        {0x1001, false, "Failed: the device's own program answered, not its boot loader", PortKept, FlashUntouched,
         HeardApplicationText},
        {0x100A, false, "Failed: the device's cable sends our bytes straight back", PortKept, FlashUntouched,
         HeardEcho},
        {0x100A, false, "Failed: the device answered with bytes that are not text", PortKept, FlashUntouched,
         HeardBinary},
        {0x100A, false, "Failed: the device's answer came garbled", PortKept, FlashUntouched, HeardNoisySync},
        {0x100A, false, "Failed: the device's own program holds the line (XOFF), not its boot loader", PortKept,
         FlashUntouched, HeardFlowControl},
        {0x1002, false, "Failed: the device answered wrongly"},
        {0x1005, false, "Failed: the device answered wrongly"},
        {0x1006, false, "Failed: data garbled on the serial line"},
        {0x1008, false, "Failed: data garbled on the serial line"},
        {0x1009, false, "Failed: the firmware does not fit this device"},
        {0x100B, false, "Failed: the RAM image cannot be started"},
        {0x100C, false, "Failed: the serial port stopped taking data"},
        {0x1012, false, "Failed: this device's processor is not supported"},
        {0x1013, false, "Failed: this file is not a firmware for the device's flash"},
        {0x1110, false, "Failed: the device refused to unlock"},
        {0x1213, false, "Failed: the device's code read protection is on"},
        {0x1309, false, "Failed after erasing: the device refused a flash write", PortKept, FlashErasing},
        {0x16FF, true, "Failed while programming: the device refused a flash write", PortKept, FlashProgramming},
        {0x1700, false, "Failed after programming: the new firmware did not start", PortKept, FlashWritten},
        {0x18FF, false, "Failed after programming: the device refused to select its boot bank", PortKept,
         FlashWritten},
        {0x1900, false, "Failed: error number 6400"},
        // A stop that ends a run after the erase (a send held by the device,
        // in the console's way) is no stop "before the device was changed".
        {0x100A, true, "Failed after erasing: no answer from the device", PortKept, FlashErasing},
        {0x100A, true, "Failed while programming: no answer from the device", PortKept, FlashProgramming},
        // A port that went away is the reason, whatever step failed.
        {0x1001, false, "Failed: the serial port went away", PortLostBeforeErasing},
        {0x100A, true, "Failed: the serial port went away", PortLostBeforeErasing},
        {0x1006, false, "Failed after erasing: the serial port went away", PortLostWhileProgramming, FlashErasing},
        {0x1006, false, "Failed while programming: the serial port went away", PortLostWhileProgramming,
         FlashProgramming},
        {0x17FF, true, "Failed after programming: the serial port went away", PortLostAfterProgramming,
         FlashWritten},
    };
    for (const Case& c : cases) {
        IspFailure failure{c.code, c.loss};
        failure.Flash = c.flash;
        failure.Heard = c.heard;
        EXPECT_EQ(OutcomeText(failure, c.stopped), c.outcome) << c.code;
    }
}

TEST(WindowPieces, BinaryImagesAreReadAsBinary)
{
    struct Case {
        const char* path;
        const char* format;
    } cases[] = {
        {"/fw/main.fw", "-hex"},  {"/fw/main.hex", "-hex"}, {"/fw/main.bin", "-bin"},
        {"/fw/MAIN.BIN", "-bin"}, {"/fw/bin", "-hex"},      {"/fw/main.bin.fw", "-hex"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BuildEngineArguments(c.path, "ttyUSB0")[4], c.format) << c.path;
}

}  // namespace
