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

#include <cstdlib>
#include <memory>

#include "app/updater_ui.h"
#include "engine/hooks.h"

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
        PumpFor(0.1);  // first expose and draw
    }

    // Waits for a worker still running, then takes the window down.
    void StopWindow()
    {
        if (!started_)
            return;
        EXPECT_TRUE(PumpUntil([] { return !UpdateWorkerActive.load(); }, 120));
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

    void SetExtraPorts(const std::string& paths) { setenv("ROZ4400_EXTRA_PORTS", paths.c_str(), 1); }

    std::unique_ptr<TempHome> home_;
    bool started_ = false;
};

inline int WindowTest::endStatus = -1;
