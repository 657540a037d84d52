// The Windows window (roz4400.exe) under Wine on an X display, driven as a
// person would: real clicks and keys through the X server (xdotool), the
// log read back through the clipboard (Ctrl+A, Ctrl+C in the log pane), the
// settings read from the preferences file in the prefix's AppData. COM
// ports are the prefix's dosdevices links, listed to Windows programs
// through Wine's registry (ListedComPorts); COM3 is the simulated boot loader.
//
// Needs, beside wine_support.h's variables: DISPLAY (tests/gui/run-under-
// xvfb.sh gives one), xdotool and xclip, and ROZ_GUI_OUTPUT for screenshots.
#include "wine_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

const char Title[] = "ROZ-4400 Update Tool";

void Sleep(int milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::string GuiOutput(const std::string& name)
{
    std::string dir = Env("ROZ_GUI_OUTPUT");
    if (dir.empty())
        dir = ScratchDir();
    Shell("mkdir -p '" + dir + "'");
    return dir + "/" + name;
}

// One run of roz4400.exe under Wine, with its top-level X window.
class WineWindow {
public:
    explicit WineWindow(const std::string& program = Env("ROZ_WIN_BUILD") + "/app/roz4400.exe")
        : output_(ScratchDir() + "/roz4400-" + std::to_string(++runs_) + ".log")
    {
        process_.reset(new Child({Env("ROZ_WINE"), program}, output_));
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end && (xid_ = FindShownWindow(Title)) == 0)
            Sleep(100);
        if (xid_ != 0)
            ReadGeometry();
        Sleep(300);  // the first paint
    }

    ~WineWindow()
    {
        if (process_ && process_->Running()) {
            process_->Stop();
        }
    }

    bool Shown() const { return xid_ != 0; }
    // The window's title as the X server holds it for window managers
    // (_NET_WM_NAME, UTF-8; the legacy WM_NAME cannot carry every character).
    std::string CurrentTitle()
    {
        std::string line = Shell("xprop -id " + std::to_string(xid_) + " _NET_WM_NAME 2>/dev/null");
        std::size_t open = line.find('"');
        std::size_t close = line.rfind('"');
        if (open == std::string::npos || close <= open)
            return line;
        std::string title;
        for (std::size_t i = open + 1; i < close; ++i) {
            if (line[i] == '\\' && i + 1 < close)
                ++i;
            title += line[i];
        }
        return title;
    }
    bool Running() const { return process_->Running() && process_->Wait(0) < 0; }
    int Width() const { return width_; }
    int Height() const { return height_; }
    std::string Output() const { return ReadText(output_); }

    // A click at a point given in the window's own (client) coordinates.
    void Click(int x, int y)
    {
        ClickInWindow(xid_, x, y);
        Sleep(150);
    }
    void Key(const std::string& keys)
    {
        PressKeys(keys);
        Sleep(150);
    }
    void Type(const std::string& text)
    {
        Xdo("type --delay 20 '" + text + "'");
        Sleep(150);
    }

    // Picks port `index` of the port list (-1: the first item, "Find the
    // device automatically", which comes before the ports): opens the list
    // with a click and walks it with the arrow keys, as a person at the
    // keyboard would.
    void PickPort(int index)
    {
        Click(315 + 75, 30 + 12);
        Sleep(300);
        for (int i = 0; i <= index + 1; ++i)
            Key("Down");
        Key("Return");
    }

    // Chooses a file in the system's file dialog by typing its name.
    void ChooseFile(const std::string& typed)
    {
        Click(15 + 50, 60 + 15);
        // The dialog is its own top-level window; typing goes to its file
        // name box, which has the focus when it opens.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end &&
               FindShownWindow("Please choose a file") == 0)
            Sleep(100);
        Sleep(500);
        Type(typed);
        Key("Return");
        end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end &&
               FindShownWindow("Please choose a file") != 0)
            Sleep(100);
        Sleep(300);
    }

    void StartUpdate() { Click(315 + 75, 60 + 15); }

    // The whole log text, through the clipboard.
    std::string LogText() { return TextThroughClipboard(xid_, 5 + 235, 115 + 50); }

    // Waits until the log holds `part`; returns the last log text read.
    std::string WaitForLog(const std::string& part, int seconds)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        std::string text;
        do {
            text = LogText();
            if (Contains(text, part))
                return text;
            Sleep(500);
        } while (std::chrono::steady_clock::now() < end);
        // For the failure report: the whole screen as it was.
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("wine-failure-") + (test ? test->name() : "test") + ".png";
        Shell("import -window root '" + GuiOutput(name) + "' 2>&1");
        return text;
    }

    bool Screenshot(const std::string& path)
    {
        Click(5 + 235, 115 + 50);  // a plain click ends the selection LogText made
        Sleep(300);
        int status = 0;
        Shell("import -window " + std::to_string(xid_) + " '" + path + "' 2>&1", &status);
        return status == 0;
    }

    // Closes the window as a person does (Alt+F4) and returns the exit
    // status of the process (-1 when it did not end).
    int Close()
    {
        Shell("xdotool windowfocus " + std::to_string(xid_) + " 2>/dev/null");
        Key("alt+F4");
        int status = process_->Wait(20000);
        return status;
    }

private:
    void Xdo(const std::string& arguments)
    {
        Shell("xdotool " + arguments + " 2>/dev/null");
    }

    void ReadGeometry()
    {
        std::string info = Shell("xdotool getwindowgeometry " + std::to_string(xid_));
        std::size_t at = info.find("Geometry: ");
        if (at != std::string::npos)
            std::sscanf(info.c_str() + at, "Geometry: %dx%d", &width_, &height_);
    }

    static int runs_;
    std::string output_;
    std::unique_ptr<Child> process_;
    unsigned long xid_ = 0;
    int width_ = 0, height_ = 0;
};
int WineWindow::runs_ = 0;

const char Instructions[] = "1. Please select a firmware file and a serial port.\n"
                            "2. Power on the device, while pressing the small knob.\n"
                            "3. Press \"Start Update\"\n";

// Maps COM ports to pseudo-terminals nobody answers on (ptyhold), for the
// length of a test; COM numbers in `held` are also held open, as by
// another program.
class MappedPorts {
public:
    MappedPorts(const std::vector<int>& ports, const std::vector<int>& held = {})
    {
        for (int port : ports) {
            std::string link = DosDevice("com" + std::to_string(port));
            unlink(link.c_str());
            std::vector<std::string> args = {Env("ROZ_PTYHOLD"), link};
            for (int h : held)
                if (h == port)
                    args.push_back("--hold");
            holders_.emplace_back(new Child(args));
            links_.push_back(link);
            EXPECT_TRUE(WaitForPath(link, 5000)) << link;
        }
    }
    ~MappedPorts()
    {
        holders_.clear();
        for (const std::string& link : links_)
            unlink(link.c_str());
    }

private:
    std::vector<std::unique_ptr<Child>> holders_;
    std::vector<std::string> links_;
};

// Removes every COM mapping, so a test sees only the ports it makes.
void UnmapAllComPorts()
{
    for (int n = 1; n <= 256; ++n)
        unlink(DosDevice("com" + std::to_string(n)).c_str());
}

int IndexOf(const std::vector<std::string>& labels, const std::string& label)
{
    for (std::size_t i = 0; i < labels.size(); ++i)
        if (labels[i] == label)
            return static_cast<int>(i);
    return -1;
}

// ---------------------------------------------------------------------------

TEST(WineWindow, OpensTitledAtItsFixedSizeWithTheInstructions)
{
    UnmapAllComPorts();
    unlink(PrefsPath().c_str());
    WineWindow window;
    ASSERT_TRUE(window.Shown()) << window.Output();
    EXPECT_EQ(window.Width(), 481);
    EXPECT_EQ(window.Height(), 220);
    EXPECT_EQ(window.LogText(), Instructions);
    // Escape while idle leaves the window open.
    window.Key("Escape");
    EXPECT_TRUE(window.Running());
    EXPECT_EQ(window.Close(), 0) << window.Output();
}

// The list holds exactly the ports the system lists, COM10 after COM3, a
// held port too, and none of them is opened to list it. Each
// item is picked by keyboard in a fresh start and read back from the
// settings the close writes. After the ports comes "Network port...", which
// asks in a dialog of its own ("Network port"); closed (Alt+F4), it chooses
// no port. One more step down than there are items must stay on it.
TEST(WineWindow, PortListShowsExactlyTheMappedComPortsInNumericOrder)
{
    UnmapAllComPorts();
    ListedComPorts listed;
    MappedPorts ports({10, 2, 3, 12, 255}, {12});
    listed.Register({2, 3, 10, 12, 255});
    std::vector<std::string> devices;
    for (int port : {2, 3, 10, 12, 255})
        devices.push_back(ComDevice(port));

    std::vector<std::string> expected;
    for (std::size_t index = 0; index == 0 || index <= expected.size() + 1; ++index) {
        unlink(PrefsPath().c_str());
        OpenWatch watch(devices);
        WineWindow window;
        ASSERT_TRUE(window.Shown()) << window.Output();
        if (index == 0) {
            // What Wine lists: ours, and the machine's own serial devices
            // where Wine maps them.
            expected = ListedComPortNames();
            std::vector<std::string> ours;
            for (const std::string& label : expected)
                if (label == "COM2" || label == "COM3" || label == "COM10" || label == "COM12" ||
                    label == "COM255")
                    ours.push_back(label);
            ASSERT_EQ(ours, (std::vector<std::string>{"COM2", "COM3", "COM10", "COM12", "COM255"}));
        }
        window.PickPort(static_cast<int>(index));
        std::string want;
        if (index < expected.size()) {
            want = expected[index];
        } else {
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (std::chrono::steady_clock::now() < end && FindShownWindow("Network port") == 0)
                Sleep(100);
            unsigned long dialog = FindShownWindow("Network port");
            ASSERT_NE(dialog, 0u) << "item " << index << " asked for no network port";
            Sleep(300);
            // No window manager gives the new dialog the keyboard: a click
            // into its field (right of the icon, below the question) does.
            // Alt+F4 closes the dialog as its Cancel (and Escape) does.
            ClickInWindow(dialog, 200, 50);
            Sleep(150);
            window.Key("alt+F4");
            end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (std::chrono::steady_clock::now() < end && FindShownWindow("Network port") != 0)
                Sleep(100);
            EXPECT_EQ(FindShownWindow("Network port"), 0u) << "Alt+F4 left the dialog open; item " << index;
        }
        ASSERT_EQ(window.Close(), 0) << window.Output();
        EXPECT_EQ(PrefsValue(ReadText(PrefsPath()), "port"), want) << "item " << index;
        EXPECT_EQ(watch.Opened(), std::vector<std::string>{}) << "listing the ports opened them; item " << index;
    }
}

// A whole update as a technician does it, in two sittings: the first picks
// the file in the system's dialog and the port, and closes the window; the
// second finds both again, opens the dialog in the remembered folder (the
// bare file name is enough), and updates the device.
TEST(WineWindow, SettingsSurviveARestartAndTheUpdateWritesTheFlashByteForByte)
{
    UnmapAllComPorts();
    unlink(PrefsPath().c_str());
    std::vector<uint8_t> image = RandomImage(70000, 4400);
    std::string firmware = WriteFirmware("main.fw", image, 0);
    std::string folder = WindowsPath(ScratchDir());

    ListedComPorts listed;
    SimulatedPort sim(3, "LPC1768", {});
    ASSERT_TRUE(sim.Ready()) << sim.SimLog();
    MappedPorts others({1, 4});
    listed.Register({1, 3, 4});
    std::vector<std::string> ports = ListedComPortNames();
    int com3 = IndexOf(ports, "COM3");
    ASSERT_GE(com3, 0);

    {
        WineWindow window;
        ASSERT_TRUE(window.Shown()) << window.Output();
        window.ChooseFile(WindowsPath(firmware));
        window.PickPort(com3);
        ASSERT_EQ(window.Close(), 0) << window.Output();
    }
    std::string prefs = ReadText(PrefsPath());
    EXPECT_EQ(PrefsValue(prefs, "file"), WindowsPath(firmware)) << prefs;
    EXPECT_EQ(PrefsValue(prefs, "defdir"), folder) << prefs;
    EXPECT_EQ(PrefsValue(prefs, "port"), "COM3") << prefs;

    WineWindow window;
    ASSERT_TRUE(window.Shown()) << window.Output();
    window.ChooseFile("main.fw");
    window.StartUpdate();
    std::string log = window.WaitForLog("\nUpdated\n", 180);
    EXPECT_TRUE(Contains(log, "Target: NXP.\nzozededa version 1.97\n")) << log;
    EXPECT_TRUE(Contains(log, "Download Finished... taking ")) << log;
    EXPECT_FALSE(Contains(log, "Error number")) << log;
    EXPECT_EQ(FlashDifferences(sim.FinalFlash(), image), 0u) << log;
    // The outcome at a glance: in the title and as the log's last line,
    // and the run's log kept in the user's AppData.
    EXPECT_EQ(window.CurrentTitle(), std::string(Title) + " \xE2\x80\x94 Updated");
    EXPECT_TRUE(Contains(log, "Done\nThis log is saved as C:\\users\\")) << log;
    EXPECT_EQ(log.substr(log.size() - std::min<std::size_t>(log.size(), 9)), "\nUpdated\n") << log;
    std::size_t saved = log.find("run-logs\\run-");
    ASSERT_NE(saved, std::string::npos) << log;
    std::string logName = log.substr(saved + 9, log.find('\n', saved) - saved - 9);
    std::string kept = ReadText(AppDataDir() + "/roz4400/run-logs/" + logName);
    EXPECT_TRUE(Contains(kept, "Download Finished... taking ")) << logName;
    EXPECT_TRUE(window.Screenshot(GuiOutput("windows-window-after-update.png")));
    EXPECT_EQ(window.Close(), 0) << window.Output();
    EXPECT_EQ(PrefsValue(ReadText(PrefsPath()), "file"), WindowsPath(firmware));
}

// A user whose application data folder lies outside the legacy code page
// (C:\Łukasz ✓\AppData), for the length of a test: where programs find it
// in their environment (%APPDATA%, which Wine takes from the volatile
// environment key at each start; the run logs go there) and where the
// toolkit finds it (the shell folders key; the preferences go there).
class UserAppData {
public:
    explicit UserAppData(const std::string& windowsPath)
    {
        Set(ShellFoldersKey, windowsPath);
        // Last: Wine rebuilds the volatile key when its server starts anew,
        // so the window must start while this server still runs.
        Set(VolatileKey, windowsPath);
    }
    ~UserAppData()
    {
        // Back to the prefix's own folder (drive_c/users/NAME/AppData/Roaming).
        std::string roaming = AppDataDir();
        std::string standard = "C:" + roaming.substr((Env("WINEPREFIX") + "/drive_c").size());
        for (char& c : standard)
            if (c == '/')
                c = '\\';
        Set(ShellFoldersKey, standard);
        Set(VolatileKey, standard);
    }

private:
    static constexpr const char* VolatileKey = "HKCU\\Volatile Environment";
    static constexpr const char* ShellFoldersKey =
        "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
    static void Set(const char* key, const std::string& value)
    {
        RunResult set = RunWine({"reg", "add", key, "/v", "AppData", "/d", value, "/f"});
        EXPECT_EQ(set.Status, 0) << key << ": " << set.Output;
    }
};

// Names a Windows user can have: the remembered firmware file in a Cyrillic
// folder, and the user's application data outside the code page. The update
// by a click writes the flash; the run log is kept in the user's folder and
// the log names it as it is; the settings are read from and written to it.
TEST(WineWindow, RememberedFileAndUserFolderOutsideTheCodePage)
{
    UnmapAllComPorts();
    const std::string folderName = "\xD0\x9F\xD1\x80\xD0\xBE\xD1\x88\xD0\xB8\xD0\xB2\xD0\xBA\xD0\xB8";  // Прошивки
    const std::string fileName = "\xD0\xB4\xD0\xB5\xD0\xBC\xD0\xBE.hex";                                      // демо.hex
    const std::string userName = "\xC5\x81ukasz \xE2\x9C\x93";                                                   // Łukasz ✓
    std::string folder = Env("WINEPREFIX") + "/drive_c/" + folderName;
    std::string user = Env("WINEPREFIX") + "/drive_c/" + userName;
    std::string appData = user + "/AppData";
    mkdir(folder.c_str(), 0755);
    mkdir(user.c_str(), 0755);
    mkdir(appData.c_str(), 0755);
    std::vector<uint8_t> image = RandomImage(20000, 2323);
    std::ofstream(folder + "/" + fileName, std::ios::binary) << IntelHex(image, 0, 0);
    std::string typed = "C:\\" + folderName + "\\" + fileName;
    WritePrefs(typed, "C:\\" + folderName, "COM3", appData);

    ListedComPorts listed;
    SimulatedPort sim(3, "LPC1768", {});
    ASSERT_TRUE(sim.Ready()) << sim.SimLog();
    listed.Register({3});
    {
        UserAppData profile("C:\\" + userName + "\\AppData");
        WineWindow window;
        ASSERT_TRUE(window.Shown()) << window.Output();
        window.StartUpdate();
        std::string log = window.WaitForLog("\nUpdated\n", 180);
        EXPECT_TRUE(Contains(log, "File " + typed + ":\n\tloaded...\n")) << log;
        EXPECT_FALSE(Contains(log, "Error number")) << log;
        EXPECT_EQ(FlashDifferences(sim.FinalFlash(), image), 0u) << log;

        const std::string savedAs =
            "This log is saved as C:\\" + userName + "\\AppData\\roz4400\\run-logs\\";
        std::size_t saved = log.find(savedAs);
        EXPECT_NE(saved, std::string::npos) << log;
        if (saved != std::string::npos) {
            std::size_t nameStart = saved + savedAs.size();
            std::string logName = log.substr(nameStart, log.find('\n', nameStart) - nameStart);
            std::string kept = ReadText(appData + "/roz4400/run-logs/" + logName);
            EXPECT_TRUE(Contains(kept, "Download Finished... taking ")) << logName;
        }
        EXPECT_EQ(window.Close(), 0) << window.Output();
    }
    // The settings written back on closing, in the user's folder.
    EXPECT_EQ(PrefsValue(ReadText(appData + "/dudavovu/dudavovu.prefs"), "file"), typed);

    EXPECT_EQ(std::system(("rm -rf '" + user + "' '" + folder + "'").c_str()), 0);
}

TEST(WineWindow, EscapeStopsSynchronisationWithASilentDevice)
{
    UnmapAllComPorts();
    std::string firmware = WriteFirmware("silent.fw", RandomImage(4096, 5), 0);
    ListedComPorts listed;
    SimulatedPort sim(3, "LPC1768", {"--fault", "silent"});
    ASSERT_TRUE(sim.Ready()) << sim.SimLog();
    listed.Register({3});
    WritePrefs(WindowsPath(firmware), "", "COM3");

    WineWindow window;
    ASSERT_TRUE(window.Shown()) << window.Output();
    // Each attempt waits 100 ms, so Escape must come at once: pressed a few
    // times from just after the start (a press while idle does nothing).
    window.StartUpdate();
    for (int press = 0; press < 8; ++press)
        window.Key("Escape");
    std::string log = window.WaitForLog("\nStopped before the device was changed\n", 60);
    EXPECT_TRUE(Contains(log, "\nError number 4106 occured!\nReason: synchronisation aborted (Escape, or no "
                              "answer within the attempts allowed).\nDone\n")) << log;
    EXPECT_EQ(window.CurrentTitle(), std::string(Title) + " \xE2\x80\x94 Stopped before the device was changed");
    // Stopped by the key, well before the 16 attempts ran out.
    std::size_t dots = 0;
    std::size_t at = log.find("Synchronizing");
    for (std::size_t i = at; at != std::string::npos && i < log.size() && log[i] != '\n'; ++i)
        dots += log[i] == '.';
    EXPECT_LT(dots, 16u) << log;
    EXPECT_EQ(window.Close(), 0) << window.Output();
}

// The folder a Windows technician gets: complete, and its programs start.
TEST(WineRelease, FolderHoldsBothProgramsTheReadmeAndTheLicenceAndTheyStart)
{
    std::string folder = Env("ROZ_RELEASE_DIR");
    ASSERT_FALSE(folder.empty());
    for (const char* name : {"roz4400.exe", "zozededa.exe", "README.txt", "FLTK-LICENSE.txt"}) {
        struct stat info;
        EXPECT_TRUE(stat((folder + "/" + name).c_str(), &info) == 0 && info.st_size > 0) << name;
    }
    EXPECT_TRUE(Contains(ReadText(folder + "/FLTK-LICENSE.txt"), "GNU LIBRARY GENERAL PUBLIC LICENSE"));

    RunResult usage = RunWine({folder + "/zozededa.exe"});
    EXPECT_EQ(usage.Status, 1) << usage.Output;
    EXPECT_TRUE(Contains(usage.Output, "zozededa [Options] file[ file[ ...]] comport baudrate "
                                       "Oscillator_in_kHz")) << usage.Output;

    UnmapAllComPorts();
    WineWindow window(folder + "/roz4400.exe");
    ASSERT_TRUE(window.Shown()) << window.Output();
    EXPECT_EQ(window.Close(), 0) << window.Output();
}

// ---------------------------------------------------------------------------
// roz4400-gang.exe --window: the production-line window on two COM ports.
// Return starts both runs, both tiles end passed, the record holds both
// runs, the flash is right, and Alt+F4 ends the program with status 0.

// Waits for the production-line window of `firmware` and presses Return in
// it (Start); its X window, 0 when it did not show within 60 s.
unsigned long StartGangWindow(const std::string& firmware)
{
    const std::string title = "ROZ-4400 Production Line - " + firmware;
    unsigned long xid = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end && (xid = FindShownWindow(title)) == 0)
        Sleep(100);
    if (xid == 0)
        return 0;
    Sleep(500);  // the first paint
    ClickInWindow(xid, 300, 200);  // a tile: no window manager gives the window the keyboard
    Sleep(150);
    PressKeys("Return");
    return xid;
}

TEST(WineGangWindow, TwoComPortsReturnStartsAndBothPass)
{
    SimulatedPort first(5, "LPC1768", {});
    SimulatedPort second(6, "LPC1768", {});
    ASSERT_TRUE(first.Ready() && second.Ready()) << first.SimLog() << second.SimLog();
    std::vector<uint8_t> image = RandomImage(20000, 79);
    std::string firmware = WriteFirmware("gang-window.hex", image, 0);
    std::string record = ScratchDir() + "/gang-window.jsonl";
    std::string output = ScratchDir() + "/gang-window.log";
    Child gang({Env("ROZ_WINE"), Env("ROZ_WIN_BUILD") + "/gang/roz4400-gang.exe", "--window",
                "--record=" + WindowsPath(record), WindowsPath(firmware), "COM5", "COM6"},
               output);
    unsigned long xid = StartGangWindow("gang-window.hex");
    ASSERT_NE(xid, 0u) << ReadText(output);

    auto passed = [&record] {
        std::string lines = ReadText(record);
        std::size_t count = 0;
        for (std::size_t at = lines.find("\"exit\": 0"); at != std::string::npos;
             at = lines.find("\"exit\": 0", at + 1))
            ++count;
        return count;
    };
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (std::chrono::steady_clock::now() < end && passed() < 2)
        Sleep(250);
    EXPECT_EQ(passed(), 2u) << ReadText(record) << ReadText(output);
    EXPECT_EQ(FlashDifferences(first.FinalFlash(), image), 0u);
    EXPECT_EQ(FlashDifferences(second.FinalFlash(), image), 0u);
    Sleep(500);  // the tiles' last paint
    Shell("import -window " + std::to_string(xid) + " '" + GuiOutput("windows-gang-window.png") + "' 2>&1");

    Shell("xdotool windowfocus " + std::to_string(xid) + " 2>/dev/null");
    PressKeys("alt+F4");
    EXPECT_EQ(gang.Wait(30000), 0) << ReadText(output);
    EXPECT_TRUE(Contains(ReadText(output), "Totals: 2 passed, 0 failed")) << ReadText(output);
}

// Stop in the production-line window with two silent devices: both runs,
// still synchronising, stop at once (4106, long before their attempts run
// out), through each engine's own stop request; the gang has no console
// here, and no console Ctrl-C is raised.
TEST(WineGangWindow, StopEndsTheRunsStillSynchronising)
{
    SimulatedPort first(9, "LPC1768", {"--fault", "silent"});
    SimulatedPort second(11, "LPC1768", {"--fault", "silent"});
    ASSERT_TRUE(first.Ready() && second.Ready()) << first.SimLog() << second.SimLog();
    std::string firmware = WriteFirmware("gang-stop.hex", RandomImage(4096, 80), 0);
    std::string record = ScratchDir() + "/gang-stop.jsonl";
    std::string output = ScratchDir() + "/gang-stop.log";
    Child gang({Env("ROZ_WINE"), Env("ROZ_WIN_BUILD") + "/gang/roz4400-gang.exe", "--window",
                "--record=" + WindowsPath(record), WindowsPath(firmware), "COM9", "COM11"},
               output);
    unsigned long xid = StartGangWindow("gang-stop.hex");
    ASSERT_NE(xid, 0u) << ReadText(output);
    Sleep(2500);  // both engines synchronising
    EXPECT_EQ(ReadText(record), "") << ReadText(output);
    // Stop sits beside Start at the window's foot.
    std::string geometry = Shell("xdotool getwindowgeometry " + std::to_string(xid));
    std::size_t at = geometry.find("Geometry: ");
    ASSERT_NE(at, std::string::npos) << geometry;
    int height = std::atoi(geometry.c_str() + geometry.find('x', at) + 1);
    auto stopped = std::chrono::steady_clock::now();
    ClickInWindow(xid, 8 + 160 + 55, height - 56 + 10 + 19);

    auto count = [&record] {
        std::string lines = ReadText(record);
        std::size_t n = 0;
        for (std::size_t i = lines.find("\"code\": 4106"); i != std::string::npos; i = lines.find("\"code\": 4106", i + 1))
            ++n;
        return n;
    };
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    while (std::chrono::steady_clock::now() < end && count() < 2)
        Sleep(100);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
    EXPECT_EQ(count(), 2u) << seconds << " s\n" << ReadText(record) << ReadText(output);

    Shell("xdotool windowfocus " + std::to_string(xid) + " 2>/dev/null");
    PressKeys("alt+F4");
    gang.Wait(30000);
}

}  // namespace
