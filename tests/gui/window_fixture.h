// A test fixture that starts the real window inside the test process, with
// its own throwaway home folder, and tears it down afterwards. The test body
// runs on the GUI thread and holds the toolkit lock except inside the pump.
#pragma once

#include "gui_support.h"  // before the toolkit: X11 macros clash with GoogleTest

#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Display.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Output.H>
#include <FL/Fl_Preferences.H>

#include <cstdlib>
#include <functional>
#include <memory>

#include "app/port_scan.h"
#include "app/run_log.h"
#include "app/updater_ui.h"
#include "engine/hooks.h"
#include "sim/lpc_sim.h"

class WindowTest : public ::testing::Test {
protected:
    static int endStatus;  // what OnWindowClose asked the process to exit with; -1: not asked
    static void RecordEnd(int status) { endStatus = status; }

    void SetUp() override
    {
        home_ = std::make_unique<TempHome>();
        unsetenv("ROZ4400_EXTRA_PORTS");
        endStatus = -1;
        EndProcess = RecordEnd;
    }

    void TearDown() override
    {
        StopWindow();
        home_.reset();
        unsetenv("ROZ4400_EXTRA_PORTS");
    }

    void StartWindow()
    {
        static char name[] = "roz4400";
        char* argv[] = {name, nullptr};
        StartUpdaterApp(1, argv);
        started_ = true;
        ASSERT_TRUE(PumpUntil([] { return WindowViewable(TheUi->MainWindow); }));
        // The ports are read on a thread of their own: the list as the
        // window shows it once the first scan is in.
        ASSERT_TRUE(PumpUntil([] { return PortListScanned(); }));
        PumpFor(0.1);  // first expose and draw
    }

    // Waits for a worker still running, then takes the window down.
    void StopWindow()
    {
        if (!started_)
            return;
        EXPECT_TRUE(PumpUntil([] { return !UpdateWorkerActive.load(); }, 120));
        EXPECT_TRUE(PumpUntil([] { return !PortScanRunning(); }, 30));  // it reads the environment
        EndUpdaterApp();
        Fl::unlock();
        started_ = false;
        Fl::flush();
    }

    // Presses "Start Update" with the mouse and waits for its worker to end.
    void RunUpdateByClick(double limitSeconds = 120)
    {
        // The worker empties the log first: the marker's going shows it ran.
        LogBuffer->text("<before the click>");
        ClickWidget(TheUi->StartButton);
        ASSERT_TRUE(PumpUntil([] { return LogText().find("<before") != 0 && !UpdateWorkerActive.load(); },
                              limitSeconds));
    }

    // Not while a scan thread may read the environment.
    void SetExtraPorts(const std::string& paths)
    {
        EXPECT_TRUE(PumpUntil([] { return !PortScanRunning(); }));
        setenv("ROZ4400_EXTRA_PORTS", paths.c_str(), 1);
    }

    std::unique_ptr<TempHome> home_;
    bool started_ = false;
};

inline int WindowTest::endStatus = -1;

inline bool EndsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A port's label in the list: a /dev/ path without /dev/, any other in full.
inline std::string LabelOf(const std::string& devicePath)
{
    return devicePath.compare(0, 5, "/dev/") == 0 ? devicePath.substr(5) : devicePath;
}

// The line after "Error number 4106 occured!\n" that names the failure, in
// the window's words.
const std::string AbortReason =
    "Reason: synchronisation aborted (Escape, or no answer within the attempts allowed).\n";

// The lines a run ends with after "Done\n": where its log was saved, then
// its outcome.
inline std::string RunEnd(const std::string& outcome)
{
    return "This log is saved as " + RunLogPath() + "\n" + outcome + "\n";
}

// The window's title after its name ("" for the name alone).
inline std::string TitleSuffix()
{
    std::string title = TheUi->MainWindow->label() ? TheUi->MainWindow->label() : "";
    const std::string name = "ROZ-4400 Update Tool";
    if (title.compare(0, name.size(), name) != 0)
        return "<" + title + ">";
    title.erase(0, name.size());
    const std::string separator = " \xE2\x80\x94 ";
    if (title.compare(0, separator.size(), separator) == 0)
        title.erase(0, separator.size());
    return title;
}

// Whole runs against the simulated boot loader, started with the mouse.
class RunTest : public WindowTest {
protected:
    std::string FirmwarePath() const { return home_->Path() + "/main.fw"; }

    // The firmware file and the simulated device's port, remembered from a
    // previous session, so the window comes up ready to start.
    void StartReady(const std::vector<std::string>& devicePaths, const std::string& selected,
                    const std::string& firmware = "")
    {
        std::string extra;
        for (const std::string& path : devicePaths)
            extra += (extra.empty() ? "" : ":") + path;
        SetExtraPorts(extra);
        std::string file = firmware.empty() ? FirmwarePath() : firmware;
        {
            Fl_Preferences prefs(Fl_Preferences::USER, "dudavovu", "dudavovu");
            prefs.set("file", file.c_str());
            prefs.set("defdir", home_->Path().c_str());
            prefs.set("port", LabelOf(selected).c_str());
        }
        StartWindow();
        ASSERT_STREQ(TheUi->FileField->value(), file.c_str());
        ASSERT_GE(TheUi->PortChoice->value(), 0);
        ASSERT_EQ(TheUi->PortChoice->text(), LabelOf(selected));
    }

    void SelectPort(const std::string& devicePath)
    {
        std::string label = LabelOf(devicePath);
        for (int i = 0; i + 1 < TheUi->PortChoice->size(); ++i)
            if (label == TheUi->PortChoice->text(i))
                TheUi->PortChoice->value(i);
        ASSERT_EQ(TheUi->PortChoice->text(), label);
    }

    // Presses "Start Update" and watches the run: the button, "Choose
    // File..." and the port list must stay inactive for as long as the run
    // is in progress. `during` runs once the run is under way.
    void StartAndWatch(const std::function<void()>& during = nullptr,
                       const std::function<void()>& eachPass = nullptr)
    {
        LogBuffer->text("<before the click>");
        ClickWidget(TheUi->StartButton);
        // A run that fails at once may be over before the pump looks.
        ASSERT_TRUE(PumpUntil([] {
            return UpdateRunning.load() || (!UpdateWorkerActive.load() && LogText().find("<before") != 0);
        }, 30)) << LogText();
        if (during)
            during();
        bool activeDuringRun = false;
        ASSERT_TRUE(PumpUntil([&] {
            if (UpdateRunning.load() &&
                (TheUi->StartButton->active() || TheUi->ChooseButton->active() || TheUi->PortChoice->active()))
                activeDuringRun = true;
            if (eachPass)
                eachPass();
            return !UpdateWorkerActive.load();
        }, 120));
        EXPECT_FALSE(activeDuringRun) << "a widget that starts or changes a run was usable during a run";
        EXPECT_TRUE(TheUi->StartButton->active());
        EXPECT_TRUE(TheUi->ChooseButton->active());
        EXPECT_TRUE(TheUi->PortChoice->active());
        EXPECT_FALSE(UpdateRunning.load());
        EXPECT_FALSE(AbortPending.load());
    }

    // Waits until the log shows text, while the run goes on.
    static void WaitForLog(const std::string& text)
    {
        ASSERT_TRUE(PumpUntil([&] { return LogText().find(text) != std::string::npos; }, 60))
            << "waiting for: " << text << "\nlog:\n" << LogText();
    }
};

// The checks of a flash programmed from `image`: every byte as in the file
// except word 7 of the vector table, which carries the checksum the engine
// patched in, and a valid vector checksum.
inline void ExpectFlashHolds(const lpcsim::Simulator& sim, const std::vector<uint8_t>& image)
{
    std::vector<uint8_t> flash = sim.Flash();
    ASSERT_GE(flash.size(), image.size());
    std::vector<uint8_t> programmed(flash.begin(), flash.begin() + image.size());
    for (std::size_t i = 0x1C; i < 0x20; ++i)
        programmed[i] = image[i];
    EXPECT_TRUE(programmed == image) << "flash differs from the firmware file";
    EXPECT_TRUE(sim.VectorChecksumValid());
}
