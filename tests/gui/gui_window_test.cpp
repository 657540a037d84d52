// The window itself: its widgets as built, the start-up text, the checks
// before a run, the Escape key while idle, and the remembered settings.
#include "window_fixture.h"

#include <FL/Fl_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Output.H>
#include <FL/Fl_Preferences.H>
#include <FL/Fl_Scroll.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Display.H>
#include <FL/x.H>
#include <X11/Xutil.h>

#include <cstring>
#include <functional>

namespace {

const char Instructions[] =
    "1. Please select a firmware file and a serial port.\n"
    "2. Power on the device, while pressing the small knob.\n"
    "3. Press \"Start Update\"\n";

struct WidgetRow {
    const char* what;
    std::function<Fl_Widget*()> find;
    std::function<bool(Fl_Widget*)> hasClass;
    int x, y, w, h;
    const char* label;
    int labelSize;
    Fl_Boxtype box;
    Fl_Align align;
    Fl_Callback* callback;
};

template <class T>
bool Is(Fl_Widget* widget) { return dynamic_cast<T*>(widget) != nullptr; }

// A widget of the class as the toolkit makes it, for "no other settings".
// A group makes itself the current group when built; it must not stay so.
template <class T>
Fl_Boxtype DefaultBox()
{
    T probe(0, 0, 10, 10);
    Fl_Group::current(nullptr);
    return probe.box();
}
template <class T>
Fl_Align DefaultAlign()
{
    T probe(0, 0, 10, 10);
    Fl_Group::current(nullptr);
    return probe.align();
}

Fl_Group* Frame() { return TheUi->MainWindow->child(0)->as_group(); }
Fl_Group* ScrollBox() { return TheUi->MainWindow->child(1)->as_group(); }

}  // namespace

TEST_F(WindowTest, WidgetsAreBuiltAsLaidOut)
{
    StartWindow();
    Fl_Double_Window* window = TheUi->MainWindow;
    ASSERT_EQ(window->children(), 2);
    ASSERT_EQ(Frame()->children(), 4);

    const WidgetRow rows[] = {
        {"frame group", [] { return Frame(); }, Is<Fl_Group>, 5, 5, 470, 95, nullptr, FL_NORMAL_SIZE,
         FL_BORDER_BOX, DefaultAlign<Fl_Group>(), nullptr},
        {"Choose File button", [] { return Frame()->child(1); }, Is<Fl_Button>, 15, 60, 100, 30,
         "Choose File...", 12, DefaultBox<Fl_Button>(), DefaultAlign<Fl_Button>(), OnChooseFile},
        {"Start Update button", [] { return Frame()->child(3); }, Is<Fl_Button>, 315, 60, 150, 30,
         "Start Update", 12, DefaultBox<Fl_Button>(), DefaultAlign<Fl_Button>(), OnStartUpdate},
        {"FileField", [] { return Frame()->child(0); }, Is<Fl_Output>, 15, 30, 290, 25, "File:", 12,
         DefaultBox<Fl_Output>(), FL_ALIGN_TOP_LEFT, nullptr},
        {"PortChoice", [] { return Frame()->child(2); }, Is<Fl_Choice>, 315, 30, 150, 25, "Serial Port:", 12,
         DefaultBox<Fl_Choice>(), FL_ALIGN_TOP_LEFT, nullptr},
        {"scroll container", [] { return ScrollBox(); }, Is<Fl_Scroll>, 5, 115, 520, 105, nullptr, 12,
         DefaultBox<Fl_Scroll>(), DefaultAlign<Fl_Scroll>(), nullptr},
        {"LogDisplay", [] { return ScrollBox()->child(0); }, Is<Fl_Text_Display>, 5, 115, 470, 100, nullptr, 12,
         DefaultBox<Fl_Text_Display>(), DefaultAlign<Fl_Text_Display>(), nullptr},
    };
    for (const WidgetRow& row : rows) {
        SCOPED_TRACE(row.what);
        Fl_Widget* widget = row.find();
        ASSERT_NE(widget, nullptr);
        EXPECT_TRUE(row.hasClass(widget));
        EXPECT_EQ(widget->x(), row.x);
        EXPECT_EQ(widget->y(), row.y);
        EXPECT_EQ(widget->w(), row.w);
        EXPECT_EQ(widget->h(), row.h);
        if (row.label) {
            EXPECT_STREQ(widget->label(), row.label);
        } else {
            EXPECT_EQ(widget->label(), nullptr);
        }
        EXPECT_EQ(widget->labelsize(), row.labelSize);
        EXPECT_EQ(widget->box(), row.box);
        EXPECT_EQ(widget->align(), row.align);
        if (row.callback) {
            EXPECT_EQ(widget->callback(), row.callback);
        }
        EXPECT_TRUE(widget->visible());
        EXPECT_TRUE(widget->active());
    }

    // The members refer to the widgets of the table, in the order Tab
    // visits them.
    EXPECT_EQ(TheUi->FileField, Frame()->child(0));
    EXPECT_EQ(TheUi->ChooseButton, Frame()->child(1));
    EXPECT_EQ(TheUi->PortChoice, Frame()->child(2));
    EXPECT_EQ(TheUi->StartButton, Frame()->child(3));
    EXPECT_EQ(TheUi->LogDisplay, ScrollBox()->child(0));

    // Settings beyond the table's columns.
    EXPECT_STREQ(window->label(), "ROZ-4400 Update Tool");
    EXPECT_EQ(window->w(), 481);
    EXPECT_EQ(window->h(), 220);
    EXPECT_EQ(window->labelsize(), 12);
    EXPECT_EQ(window->callback(), OnWindowClose);
    EXPECT_EQ(window->user_data(), TheUi);
    EXPECT_EQ(window->resizable(), nullptr);
    EXPECT_NE(TheUi->FileField->readonly(), 0);
    EXPECT_EQ(TheUi->FileField->textsize(), 12);
    EXPECT_EQ(TheUi->PortChoice->textsize(), 12);
    EXPECT_EQ(TheUi->PortChoice->down_box(), FL_BORDER_BOX);
    EXPECT_EQ(TheUi->LogDisplay->textsize(), 12);
    EXPECT_EQ(TheUi->LogDisplay->buffer(), LogBuffer);

    // Fixed size as the X server sees it: minimum and maximum are the size.
    XSizeHints hints;
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(fl_display, fl_xid(window), &hints, &supplied));
    ASSERT_TRUE(hints.flags & PMinSize);
    ASSERT_TRUE(hints.flags & PMaxSize);
    EXPECT_EQ(hints.min_width, 481);
    EXPECT_EQ(hints.max_width, 481);
    EXPECT_EQ(hints.min_height, 220);
    EXPECT_EQ(hints.max_height, 220);
}

TEST_F(WindowTest, FirstStartShowsTheInstructionsAndNothingChosen)
{
    StartWindow();
    EXPECT_EQ(LogText(), Instructions);
    EXPECT_STREQ(TheUi->FileField->value(), "");
    EXPECT_EQ(TheUi->PortChoice->value(), -1);
    EXPECT_EQ(TheUi->DefaultDirectory, "");
    EXPECT_FALSE(UpdateRunning.load());
}

// "Start Update" without what a run needs: only the messages, no run, no "Done".
TEST_F(WindowTest, StartWithoutFileOrPortExplainsWhatIsMissing)
{
    PtyPort port;
    SetExtraPorts(port.DevicePath());
    StartWindow();
    struct Case {
        const char* file;
        bool selectPort;
        const char* log;
    } cases[] = {
        {"", false, "Please select a file to program!\nPlease select a serial port!\n"},
        {"/tmp/some.fw", false, "Please select a serial port!\n"},
        {"", true, "Please select a file to program!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        TheUi->FileField->value(c.file);
        TheUi->PortChoice->value(c.selectPort ? 0 : -1);
        RunUpdateByClick();
        EXPECT_EQ(LogText(), c.log);
        EXPECT_FALSE(UpdateRunning.load());
        EXPECT_TRUE(TheUi->StartButton->active());
    }
}

// Escape while idle: consumed by the global handler, so the toolkit's
// close-on-Escape never runs and no abort request is left behind.
TEST_F(WindowTest, EscapeWhileIdleLeavesTheWindowOpen)
{
    StartWindow();
    Fl::e_keysym = 0;
    PressKeyOver(TheUi->LogDisplay, "Escape");
    ASSERT_TRUE(PumpUntil([] { return Fl::event_key() == FL_Escape; }, 30));
    PumpFor(0.3);
    EXPECT_EQ(endStatus, -1) << "the window was closed";
    EXPECT_TRUE(WindowViewable(TheUi->MainWindow));
    EXPECT_FALSE(AbortPending.load());

    // The handler's answers: every shortcut is taken, nothing else.
    EXPECT_EQ(EscapeHandler(FL_SHORTCUT), 1);
    EXPECT_EQ(EscapeHandler(FL_KEYBOARD), 0);
    EXPECT_EQ(EscapeHandler(FL_PUSH), 0);
    EXPECT_FALSE(AbortPending.load());
}

// Escape asks a run to stop only while it synchronises: from the
// identification on nothing is armed. With a dialog up, its keys pass on.
TEST_F(WindowTest, EscapeHandlerRaisesAbortOnlyWhileARunSynchronises)
{
    StartWindow();
    Fl::e_keysym = FL_Escape;
    UpdateRunning.store(true);
    for (int stage : {StageIdentifying, StageErasing, StageProgramming, StageStarting}) {
        CurrentRunStage.store(stage);
        EXPECT_EQ(EscapeHandler(FL_SHORTCUT), 1);
        EXPECT_FALSE(AbortPending.load()) << stage;
        EXPECT_FALSE(StopRequested.load()) << stage;
    }
    for (int stage : {0, static_cast<int>(StageSynchronising)}) {
        CurrentRunStage.store(stage);
        EXPECT_EQ(EscapeHandler(FL_SHORTCUT), 1);
        EXPECT_TRUE(AbortPending.load()) << stage;
        EXPECT_TRUE(StopRequested.load()) << stage;
        AbortPending.store(false);
        StopRequested.store(false);
        // The run goes past its synchronisation: a request found then is dropped.
        AbortPending.store(true);
        WindowProgressSink(StageIdentifying, 0, 0);
        EXPECT_FALSE(AbortPending.load());
        CurrentRunStage.store(0);
    }
    Fl_Window dialog(100, 50);
    dialog.end();
    dialog.set_modal();
    dialog.show();
    ASSERT_TRUE(PumpUntil([] { return Fl::modal() != nullptr; }, 10));
    EXPECT_EQ(EscapeHandler(FL_SHORTCUT), 0) << "a dialog's Escape must reach the dialog";
    EXPECT_FALSE(AbortPending.load());
    dialog.hide();
    StopRequested.store(false);
    Fl::e_keysym = 'a';
    EXPECT_EQ(EscapeHandler(FL_SHORTCUT), 1);
    EXPECT_FALSE(AbortPending.load());
    UpdateRunning.store(false);
}

// Settings read at start: what the store holds, and what it cannot give.
TEST_F(WindowTest, StoredSettingsAreRestoredAtStart)
{
    PtyPort first, second;
    SetExtraPorts(first.DevicePath() + ":" + second.DevicePath());
    std::string longPath = "/" + std::string(SettingMaxLength - 1, 'p');  // exactly the limit
    auto missing = [](const char* port) {
        return std::string(Instructions) + "The serial port used last time, " + port +
               ", is not present. Connect it and open the port list, or choose another port.\n";
    };
    struct Case {
        const char* what;
        std::string file, defdir, port;
        std::string wantFile, wantDir;
        int wantIndex;  // in PortChoice; -1 none
        std::string wantLog;
    } cases[] = {
        {"port present", "/fw/main.fw", "/fw", second.Label(), "/fw/main.fw", "/fw", -2, Instructions},
        {"port gone", "/fw/main.fw", "/fw", "ttyUSB97", "/fw/main.fw", "/fw", -1, missing("ttyUSB97")},
        // No probe finds a network port: the list offers the remembered one.
        {"network port", "", "", "rfc2217://192.0.2.7:4001", "", "", -2, Instructions},
        {"port only differs in case", "", "", "PTS/0", "", "", -1, missing("PTS/0")},
        {"value at the length limit", longPath, longPath, "", longPath, longPath, -1, Instructions},
        {"value over the limit", longPath + "x", "/fw", "", "", "/fw", -1, Instructions},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            Fl_Preferences prefs(Fl_Preferences::USER, "dudavovu", "dudavovu");
            prefs.set("file", c.file.c_str());
            prefs.set("defdir", c.defdir.c_str());
            prefs.set("port", c.port.c_str());
        }
        StartWindow();
        EXPECT_EQ(std::string(TheUi->FileField->value()), c.wantFile);
        EXPECT_EQ(TheUi->DefaultDirectory, c.wantDir);
        if (c.wantIndex == -2) {
            EXPECT_STREQ(TheUi->PortChoice->text(), c.port.c_str());
        } else {
            EXPECT_EQ(TheUi->PortChoice->value(), c.wantIndex);
        }
        EXPECT_EQ(LogText(), c.wantLog);
        StopWindow();
    }
}

// A damaged store must not stop the window from coming up.
TEST_F(WindowTest, DamagedPreferencesFileGivesEmptyOrStoredFields)
{
    static const char Garbage[] = "\x00\xff\xfe[[[\n=\n\x01\x02:::\n[.\n\xff";
    struct Case {
        const char* what;
        std::string content;
        std::string wantFile;
    } cases[] = {
        {"binary garbage", std::string(Garbage, sizeof Garbage - 1), ""},
        {"truncated in a value",
         "; FLTK preferences file format 1.0\n; vendor: dudavovu\n; application: dudavovu\n\n[.]\n\nfile:/fw/ma",
         "/fw/ma"},
        {"truncated in a group header", "; FLTK preferences file format 1.0\n[.", ""},
        {"empty file", "", ""},
        {"line longer than any buffer", "[.]\nfile:" + std::string(70000, 'z') + "\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        home_->WritePrefs(c.content);
        StartWindow();
        EXPECT_EQ(std::string(TheUi->FileField->value()), c.wantFile);
        EXPECT_EQ(TheUi->PortChoice->value(), -1);
        EXPECT_EQ(LogText(), Instructions);
        StopWindow();
    }
}

// Closing the window (the window manager's close request) saves, then ends
// the process with status 0; the next start shows what was saved.
TEST_F(WindowTest, CloseSavesSettingsForTheNextStart)
{
    PtyPort port;
    SetExtraPorts(port.DevicePath());

    // First start with nothing stored, closed at once: empty values and a
    // port key without a value.
    StartWindow();
    RequestClose(fl_xid(TheUi->MainWindow));
    ASSERT_TRUE(PumpUntil([] { return endStatus != -1; }, 30));
    EXPECT_EQ(endStatus, 0);
    StopWindow();
    {
        Fl_Preferences prefs(Fl_Preferences::USER, "dudavovu", "dudavovu");
        EXPECT_EQ(prefs.entryExists("file"), 1);
        EXPECT_EQ(prefs.entryExists("defdir"), 1);
        EXPECT_EQ(prefs.entryExists("port"), 1);
        char value[64];
        prefs.get("port", value, "<none>", sizeof value);
        EXPECT_STREQ(value, "");
    }

    // Second start: still nothing; choose, close.
    endStatus = -1;
    StartWindow();
    EXPECT_STREQ(TheUi->FileField->value(), "");
    EXPECT_EQ(TheUi->PortChoice->value(), -1);
    TheUi->FileField->value("/fw/main.fw");
    TheUi->DefaultDirectory = "/fw";
    TheUi->PortChoice->value(PortItemIndex(port.Label()));  // item 0 finds the device by itself
    RequestClose(fl_xid(TheUi->MainWindow));
    ASSERT_TRUE(PumpUntil([] { return endStatus != -1; }, 30));
    EXPECT_EQ(endStatus, 0);
    StopWindow();

    // Third start: restored. Close without a port selected: the stored port stays.
    endStatus = -1;
    StartWindow();
    EXPECT_STREQ(TheUi->FileField->value(), "/fw/main.fw");
    EXPECT_EQ(TheUi->DefaultDirectory, "/fw");
    ASSERT_EQ(TheUi->PortChoice->value(), PortItemIndex(port.Label()));
    EXPECT_EQ(TheUi->PortChoice->text(), port.Label());
    TheUi->PortChoice->value(-1);
    RequestClose(fl_xid(TheUi->MainWindow));
    ASSERT_TRUE(PumpUntil([] { return endStatus != -1; }, 30));
    StopWindow();
    {
        Fl_Preferences prefs(Fl_Preferences::USER, "dudavovu", "dudavovu");
        char value[64];
        prefs.get("port", value, "", sizeof value);
        EXPECT_EQ(std::string(value), port.Label());
    }
}

// The log keeps growing at its end and shows the end while it is short.
TEST_F(WindowTest, LogMessagesFollowOneAnotherAtTheEnd)
{
    StartWindow();
    LogBuffer->text("");
    DiagPrintf(0, ".");
    DiagPrintf(0, ".");
    DiagPrintf(0, "\n");
    // A click in the log moves the display's cursor; the next text still
    // goes to the end.
    TheUi->LogDisplay->insert_position(0);
    DiagPrintf(0, "after%c", 0);
    EXPECT_EQ(LogText(), "..\nafter ");

    // Level filtering happens before the window sees anything.
    int saved = Verbosity.load();
    Verbosity.store(2);
    DiagPrintf(3, "hidden\n");
    DiagPrintf(2, "shown\n");
    Verbosity.store(saved);
    EXPECT_EQ(LogText(), "..\nafter shown\n");

    // Many lines: line 100 stays on top (the view is asked to scroll there).
    LogBuffer->text("");
    for (int i = 0; i < 300; ++i)
        DiagPrintf(0, "line %d\n", i);
    PumpFor(0.1);
    EXPECT_EQ(TheUi->LogDisplay->buffer()->count_lines(0, LogBuffer->length()), 300);
}

TEST(WindowPieces, DirectoryOfPathCutsAtTheLastSeparator)
{
    struct Case {
        const char* path;
        const char* directory;
    } cases[] = {
        {"C:\\fw\\main.fw", "C:\\fw"},
        {"/home/tech/fw/main.fw", "/home/tech/fw"},
        {"/mixed\\sep/x.fw", "/mixed\\sep"},
        {"main.fw", "main.fw"},
        {"/main.fw", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DirectoryOfPath(c.path), c.directory) << c.path;
}

TEST(WindowPieces, EngineArgumentsAreTheFixedNine)
{
    std::vector<std::string> arguments = BuildEngineArguments("/fw/main.fw", "ttyUSB0");
    std::vector<std::string> expected = {"zoruzo ", "-NXPARM", "-wipe", "-debug2", "-hex",
                                         "/fw/main.fw", "/dev/ttyUSB0", "115200", "14746"};
    EXPECT_EQ(arguments, expected);
    // A port given by its full path in ROZ4400_EXTRA_PORTS stays that path.
    EXPECT_EQ(BuildEngineArguments("a", "/tmp/link")[6], "/tmp/link");
    // A network port goes as it is.
    EXPECT_EQ(BuildEngineArguments("a", "rfc2217://192.0.2.7:4001")[6], "rfc2217://192.0.2.7:4001");
}
