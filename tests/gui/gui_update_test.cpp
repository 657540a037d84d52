// Whole updates through the window against the simulated boot loader: a
// completed run, a silent target, and the Escape key during and after the
// synchronisation.
#include "window_fixture.h"

#include <FL/Fl_Choice.H>
#include <FL/Fl_Output.H>
#include <FL/Fl_Preferences.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include <algorithm>
#include <chrono>
#include <memory>

#include <unistd.h>

#include "sim/lpc_sim.h"
#include "support/firmware_files.h"
#include "support/pty_pair.h"

namespace {

const char SyncLine[] = "Synchronizing (ESC to abort)";

// Progress dots of the synchronisation line; -1 when there is no such line.
int SyncDots(const std::string& log)
{
    std::string::size_type start = log.find(SyncLine);
    if (start == std::string::npos)
        return -1;
    start += sizeof SyncLine - 1;
    std::string::size_type end = log.find_first_not_of('.', start);
    return static_cast<int>((end == std::string::npos ? log.size() : end) - start);
}

using UpdateTest = RunTest;

// A firmware outside the flash of the part found (linked for address 0, on
// an LPC4357 whose flash starts at 0x1A000000): the run fails before
// anything is erased, and the title says the firmware does not fit.
TEST_F(UpdateTest, FirmwareOutsideTheFlashFailsBeforeErasing)
{
    WriteHexFile(FirmwarePath(), RandomBytes(6000, 9));
    lpcsim::Options options;
    options.part = "LPC4357";
    lpcsim::Simulator sim(options);
    std::vector<uint8_t> old(sim.Part().flashBytes, 0x5A);
    sim.SetFlash(old);
    sim.Start();
    StartReady({sim.DevicePath()}, sim.DevicePath());
    StartAndWatch();
    std::string log = LogText();
    EXPECT_NE(log.find("The image starts at 0x00000000, outside the flash of LPC4357 (0x1A000000 to 0x1A07FFFF).\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(TitleSuffix(), "Failed: the firmware does not fit this device");
    sim.Stop();
    for (const std::string& command : sim.Transcript())
        EXPECT_TRUE(command[0] != 'P' && command[0] != 'E' && command[0] != 'W') << command;
    EXPECT_TRUE(sim.Flash() == old) << "the flash changed";
}

TEST_F(UpdateTest, WholeUpdateProgramsTheFlash)
{
    std::vector<uint8_t> image = RandomBytes(20000, 7);
    WriteHexFile(FirmwarePath(), image);
    lpcsim::Options options;
    options.part = "LPC1768";
    options.uid = {0x8C1D2A31, 0x4E0B7C02, 0x12F86E42, 0xF5000017};
    lpcsim::Simulator sim(options);
    sim.Start();
    StartReady({sim.DevicePath()}, sim.DevicePath());

    StartAndWatch();
    std::string log = LogText();
    EXPECT_EQ(log.find("Target: NXP.\n"), 0u) << log;
    // What the device is, for the technician: part, boot code, unique ID.
    EXPECT_NE(log.find("Read bootcode version: "), std::string::npos) << log;
    EXPECT_NE(log.find("Read part ID: LPC1768, 512 kiB FLASH / 64 kiB SRAM (0x26013F37)\n"
                       "Read unique ID: 0x8C1D2A31 0x4E0B7C02 0x12F86E42 0xF5000017\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Error number"), std::string::npos) << log;
    EXPECT_TRUE(EndsWith(log, "Done\n" + RunEnd("Updated"))) << log;
    EXPECT_EQ(SyncDots(log), 1) << log;

    // The picture of the window after the run, with its title; the documents
    // show it (scripts/doc-pictures.sh).
    PumpFor(0.3);
    EXPECT_TRUE(SaveScreenshotWithTitle(fl_xid(TheUi->MainWindow), GuiOutputDir() + "/window-after-update.png"));

    sim.Stop();
    ExpectFlashHolds(sim, image);
    std::vector<uint8_t> flash = sim.Flash();
    EXPECT_TRUE(std::all_of(flash.begin() + image.size(), flash.end(), [](uint8_t b) { return b == 0xFF; }));
}

// Escape after the synchronisation cannot stop that run any more; the
// request is dropped when the run ends and never stops the next run.
TEST_F(UpdateTest, EscapeAfterSynchronisationNeitherStopsThisRunNorTheNext)
{
    WriteHexFile(FirmwarePath(), RandomBytes(24000, 9));
    lpcsim::Options options;
    options.baud = 115200;  // paced like the real line, so the run lasts a while
    lpcsim::Simulator first(options);
    lpcsim::Simulator second(options);
    first.Start();
    second.Start();
    StartReady({first.DevicePath(), second.DevicePath()}, first.DevicePath());

    StartAndWatch([this] {
        WaitForLog(" OK\n");
        ASSERT_TRUE(UpdateRunning.load());
        PressKeyOver(TheUi->LogDisplay, "Escape");
        ASSERT_TRUE(PumpUntil([] { return Fl::event_key() == FL_Escape; }, 30));
    });
    std::string log = LogText();
    EXPECT_EQ(log.find("Error number"), std::string::npos) << log;
    EXPECT_TRUE(EndsWith(log, "Done\n" + RunEnd("Updated"))) << log;

    SelectPort(second.DevicePath());
    StartAndWatch();
    log = LogText();
    EXPECT_EQ(SyncDots(log), 1) << log;
    EXPECT_EQ(log.find("Error number"), std::string::npos) << log;
    EXPECT_TRUE(EndsWith(log, "Done\n" + RunEnd("Updated"))) << log;
}

// The device goes away in the middle of writing (its adapter pulled out):
// the run ends at once, the title and the log's last line say so, the
// reason says the device stays in its boot loader, and with the adapter
// plugged in again (the same port name) the next "Start Update" completes.
TEST_F(UpdateTest, DeviceLostMidUpdateFailsAtOnceAndTheNextRunCompletes)
{
    std::vector<uint8_t> image = RandomBytes(20000, 11);
    WriteHexFile(FirmwarePath(), image);
    const std::string port = home_->Path() + "/ttyROZ";
    lpcsim::Options options;
    options.baud = 115200;
    options.linkPath = port;
    options.faults.unplugAfterBytes = 8000;  // in the middle of sector 1
    auto first = std::make_unique<lpcsim::Simulator>(options);
    first->Start();
    StartReady({port}, port);

    StartAndWatch();
    double unplugged = first->GetStats().unplugTime;
    double ended = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    ASSERT_GT(unplugged, 0);
    EXPECT_LT(ended - unplugged, 2.0) << "the run went on after the device was lost";
    std::string log = LogText();
    // A hang-up seen by a read, or the error a write got (EIO): whichever
    // call meets the loss first names it.
    EXPECT_NE(log.find("The serial port " + port + " went away ("), std::string::npos) << log;
    EXPECT_TRUE(EndsWith(log, "Reason: the serial port went away (adapter unplugged or device without power) "
                              "after erasing had begun: run the update again once the device is back in its "
                              "boot loader; sector 0 is written last, so the device stays in its boot loader "
                              "until an update completes.\nDone\n" +
                                  RunEnd("Failed after erasing: the serial port went away")))
        << log;
    EXPECT_EQ(TitleSuffix(), "Failed after erasing: the serial port went away");

    // Plugged in again: the device, still in its boot loader, on the same
    // port name.
    first->Stop();
    EXPECT_FALSE(first->VectorChecksumValid());
    std::vector<uint8_t> flash = first->Flash();
    first.reset();
    options.faults.unplugAfterBytes = -1;
    lpcsim::Simulator second(options);
    second.SetFlash(flash);
    second.Start();
    StartAndWatch();
    log = LogText();
    EXPECT_EQ(log.find("Error number"), std::string::npos) << log;
    EXPECT_TRUE(EndsWith(log, "Done\n" + RunEnd("Updated"))) << log;
    EXPECT_EQ(TitleSuffix(), "Updated");
    second.Stop();
    ExpectFlashHolds(second, image);
}

// The technician's first run fails after the synchronisation (a firmware
// file for a larger part); the device is not powered on again, so its boot
// loader is still synchronised when "Start Update" is pressed the second
// time, with the right file: that run finds it and updates the device.
TEST_F(UpdateTest, SecondStartOnABootLoaderStillSynchronised)
{
    WriteHexFile(FirmwarePath(), RandomBytes(20000, 5));  // more than the part's 16 KiB
    lpcsim::Options options;
    options.part = "LPC812M101FDH20";
    lpcsim::Simulator sim(options);
    sim.Start();
    StartReady({sim.DevicePath()}, sim.DevicePath());

    StartAndWatch();
    std::string log = LogText();
    EXPECT_NE(log.find("Error number 4105 occured!"), std::string::npos) << log;

    std::vector<uint8_t> image = RandomBytes(4000, 6);
    WriteHexFile(FirmwarePath(), image);
    StartAndWatch();
    log = LogText();
    EXPECT_NE(log.find("The boot loader was already synchronised; going on.\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Error number"), std::string::npos) << log;
    EXPECT_TRUE(EndsWith(log, "Done\n" + RunEnd("Updated"))) << log;
    sim.Stop();
    ExpectFlashHolds(sim, image);
}

// Escape once the device is being programmed is dropped at once: nothing
// stays armed for a later send that the device holds back with XOFF, so the
// run completes. A failure after the erase says how far the device was
// changed, from the engine's own record of it, never "before the device was
// changed".
TEST_F(UpdateTest, LateEscapeIsDroppedAndFailuresSayHowFarTheDeviceWasChanged)
{
    std::vector<uint8_t> image = RandomBytes(40960, 13);  // ten sectors of an LPC1768
    WriteHexFile(FirmwarePath(), image);
    {
        SCOPED_TRACE("Escape at sector 1, the device pausing the line later");
        lpcsim::Options options;
        options.baud = 115200;
        options.faults.xoffPauseLine = 400;  // in sector 5
        options.faults.xoffPauseMs = 600;
        lpcsim::Simulator sim(options);
        sim.Start();
        StartReady({sim.DevicePath()}, sim.DevicePath());
        StartAndWatch([this] {
            ASSERT_TRUE(PumpUntil([] { return TitleSuffix().compare(0, 9, "Sector 1 ") == 0; }, 60)) << LogText();
            PressKeyOver(TheUi->LogDisplay, "Escape");
            ASSERT_TRUE(PumpUntil([] { return Fl::event_key() == FL_Escape; }, 30));
            EXPECT_FALSE(AbortPending.load());
            EXPECT_FALSE(StopRequested.load());
        });
        std::string log = LogText();
        EXPECT_EQ(log.find("Error number"), std::string::npos) << log;
        EXPECT_TRUE(EndsWith(log, "Done\n" + RunEnd("Updated"))) << log;
        sim.Stop();
        ExpectFlashHolds(sim, image);
        StopWindow();
    }
    const struct {
        const char* command;
        const char* outcome;
    } cases[] = {
        {"E ", "Failed after erasing: the device refused a flash write"},
        {"C ", "Failed while programming: the device refused a flash write"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        lpcsim::Options options;
        options.faults.statusCommand = c.command;
        options.faults.status = 9;
        lpcsim::Simulator sim(options);
        sim.Start();
        StartReady({sim.DevicePath()}, sim.DevicePath());
        StartAndWatch();
        EXPECT_TRUE(EndsWith(LogText(), "Done\n" + RunEnd(c.outcome))) << LogText();
        EXPECT_EQ(TitleSuffix(), c.outcome);
        StopWindow();
    }
}

// Runs that change nothing on the device end with an outcome that names
// their own cause, in the window's words (no console options): a part the
// tool does not support, a file linked for RAM (the window updates the
// flash only, and refuses it before erasing), the device's application
// answering instead of its boot loader, and a binary file named .hex.
TEST_F(UpdateTest, OutcomesNameTheCauseInTheWindowsWords)
{
    const std::string binaryAsHex = home_->Path() + "/image.hex";
    {
        std::vector<uint8_t> bytes = RandomBytes(512, 3);
        bytes[0] = 0x00;  // no ':' in front
        FILE* file = std::fopen(binaryAsHex.c_str(), "wb");
        ASSERT_TRUE(file);
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
    }
    const std::string ramImage = home_->Path() + "/ram.hex";
    // Linked at 0x10000200 and started there: the console's RAM path.
    WriteHex(ramImage, RandomBytes(4096, 5), 0x10000200, 0x10000201);
    WriteHexFile(FirmwarePath(), RandomBytes(4096, 6));
    const struct {
        const char* what;
        const char* part;
        bool application;
        std::string file;
        const char* outcome;
        const char* reason;  // a line of the log
    } cases[] = {
        {"unknown part", "0x1549", false, "", "Failed: this device's processor is not supported",
         "Reason: part ID 0x00001549 is not in the table of known parts: it is an LPC15xx, a family this tool "
         "does not support.\n\nError number 4114 occured!\nReason: this tool does not support the device's "
         "processor (see the line above); the device was not changed.\n"},
        {"RAM image", "LPC1768", false, ramImage, "Failed: this file is not a firmware for the device's flash",
         "Reason: the file is linked for the device's RAM, not for its flash, so it is not a firmware for the "
         "device (nothing was erased).\n"},
        {"application", "LPC1768", true, "", "Failed: the device's own program answered, not its boot loader",
         "Heard readable text that is not the boot loader: "},
        {"binary named .hex", "LPC1768", false, binaryAsHex, "Failed: the firmware file cannot be used",
         "Reason: the file does not look like Intel HEX; a binary file's name must end in .bin (rename it).\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        lpcsim::Options options;
        options.part = c.part;
        options.faults.application = c.application;
        lpcsim::Simulator sim(options);
        sim.Start();
        StartReady({sim.DevicePath()}, sim.DevicePath(), c.file);
        StartAndWatch();
        std::string log = LogText();
        EXPECT_TRUE(EndsWith(log, "Done\n" + RunEnd(c.outcome))) << log;
        EXPECT_EQ(TitleSuffix(), c.outcome);
        EXPECT_NE(log.find(c.reason), std::string::npos) << log;
        for (const char* console : {"-bin", "-detectonly", "Ctrl-C", "Internal error"})
            EXPECT_EQ(log.find(console), std::string::npos) << console << "\n" << log;
        EXPECT_EQ(FirstChangingCommand(sim.Transcript()), "");
        StopWindow();
    }
}

// The keyboard alone: Tab follows the layout (file, its button, port, the
// button that starts, the log), and Return on the focused "Start Update"
// starts the update.
TEST_F(UpdateTest, TabFollowsTheLayoutAndReturnStartsTheUpdate)
{
    std::vector<uint8_t> image = RandomBytes(6000, 17);
    WriteHexFile(FirmwarePath(), image);
    lpcsim::Simulator sim(lpcsim::Options{});
    sim.Start();
    StartReady({sim.DevicePath()}, sim.DevicePath());

    ClickWidget(TheUi->FileField);
    ASSERT_TRUE(PumpUntil([] { return Fl::focus() == TheUi->FileField; }, 30));
    Fl_Widget* order[] = {TheUi->ChooseButton, TheUi->PortChoice, TheUi->StartButton, TheUi->LogDisplay};
    for (Fl_Widget* next : order) {
        PressKeyOver(TheUi->LogDisplay, "Tab");
        EXPECT_TRUE(PumpUntil([next] { return Fl::focus() && next->contains(Fl::focus()); }, 10))
            << (next->label() ? next->label() : "the log") << " did not come next";
    }
    TheUi->StartButton->take_focus();
    LogBuffer->text("<before the key>");
    PressKeyOver(TheUi->LogDisplay, "Return");
    ASSERT_TRUE(PumpUntil([] { return UpdateWorkerActive.load() || LogText().find("<before") != 0; }, 30))
        << "Return did not start the update";
    ASSERT_TRUE(PumpUntil([] { return !UpdateWorkerActive.load(); }, 120));
    EXPECT_TRUE(EndsWith(LogText(), "Done\n" + RunEnd("Updated"))) << LogText();
    sim.Stop();
    ExpectFlashHolds(sim, image);
}

// A target that never answers: 16 attempts, code 4106.
TEST_F(UpdateTest, SilentTargetStopsAfterSixteenAttempts)
{
    WriteHexFile(FirmwarePath(), RandomBytes(4096, 3));
    lpcsim::Options options;
    options.faults.silent = true;
    lpcsim::Simulator sim(options);
    sim.Start();
    StartReady({sim.DevicePath()}, sim.DevicePath());
    ASSERT_EQ(SyncAttemptLimit.load(), 16);

    StartAndWatch([this] {
        WaitForLog(SyncLine);
        // A press of the inactive button changes nothing.
        ClickWidget(TheUi->StartButton);
    });
    std::string log = LogText();
    EXPECT_EQ(log.find("Target: NXP.\n"), 0u) << log;
    EXPECT_EQ(SyncDots(log), 16) << log;
    // What was heard and what to check, on lines of their own after the dots.
    EXPECT_TRUE(EndsWith(log, "...\nHeard nothing at all from the device in 16 attempts.\n"
                              "Check the port name, the cable, the device's power, and that the device "
                              "was powered on while its knob (boot pin) was held.\n"
                              "\nError number 4106 occured!\n" + AbortReason + "Done\n" +
                                  RunEnd("Failed: no answer from the device")))
        << log;
}

// Escape during the synchronisation stops the run at the next attempt; an
// Escape while idle afterwards leaves the next run its full 16 attempts.
TEST_F(UpdateTest, EscapeDuringSynchronisationStopsTheRun)
{
    WriteHexFile(FirmwarePath(), RandomBytes(4096, 4));
    lpcsim::Options options;
    options.faults.silent = true;
    lpcsim::Simulator sim(options);
    sim.Start();
    StartReady({sim.DevicePath()}, sim.DevicePath());

    StartAndWatch([this] {
        WaitForLog(std::string(SyncLine) + ".");
        PressKeyOver(TheUi->LogDisplay, "Escape");
    });
    std::string log = LogText();
    int dots = SyncDots(log);
    EXPECT_GE(dots, 1) << log;
    EXPECT_LT(dots, 16) << log;
    EXPECT_TRUE(EndsWith(log, ".\nError number 4106 occured!\n" + AbortReason + "Done\n" +
                              RunEnd("Stopped before the device was changed")))
        << log;

    Fl::e_keysym = 0;
    PressKeyOver(TheUi->LogDisplay, "Escape");
    ASSERT_TRUE(PumpUntil([] { return Fl::event_key() == FL_Escape; }, 30));
    PumpFor(0.2);
    EXPECT_FALSE(AbortPending.load());
    EXPECT_EQ(endStatus, -1);

    StartAndWatch();
    EXPECT_EQ(SyncDots(LogText()), 16) << LogText();
}

}  // namespace

namespace {

using AutomaticPortTest = RunTest;

// "Find automatically" chosen (remembered from last time): the run
// looks for the boot loader past a silent port, updates the device where it
// answered, that port becomes the chosen one, and closing the window
// remembers it.
TEST_F(AutomaticPortTest, FindsTheDeviceUpdatesItAndRemembersItsPort)
{
    std::vector<uint8_t> image = RandomBytes(9000, 11);
    WriteHexFile(FirmwarePath(), image);
    std::string silentPath;
    int silent = OpenPtyMaster(&silentPath);
    ASSERT_GE(silent, 0);
    lpcsim::Simulator sim(lpcsim::Options{});
    sim.Start();
    SetExtraPorts(silentPath + ":" + sim.DevicePath());
    {
        Fl_Preferences prefs(Fl_Preferences::USER, "dudavovu", "dudavovu");
        prefs.set("file", FirmwarePath().c_str());
        prefs.set("port", "auto");
    }
    StartWindow();
    ASSERT_EQ(TheUi->PortChoice->value(), 0);
    EXPECT_STREQ(TheUi->PortChoice->text(), AutoPortItem);
    // The item's words fit the list as it stands (its arrow box takes the
    // right end), so they are never cut short.
    fl_font(TheUi->PortChoice->textfont(), TheUi->PortChoice->textsize());
    EXPECT_LT(fl_width(AutoPortItem) + TheUi->PortChoice->h() + 8, TheUi->PortChoice->w());
    // The picture of the window ready to look for the device; the documents
    // show it (scripts/doc-pictures.sh).
    PumpFor(0.3);
    EXPECT_TRUE(SaveScreenshotWithTitle(fl_xid(TheUi->MainWindow), GuiOutputDir() + "/window-automatic-port.png"));

    StartAndWatch();
    std::string log = LogText();
    std::size_t looking = log.find("Looking for the boot loader on ");
    std::size_t found = log.find("Found the boot loader on " + sim.DevicePath() + "\n");
    EXPECT_NE(looking, std::string::npos) << log;
    EXPECT_NE(found, std::string::npos) << log;
    EXPECT_LT(looking, found) << log;
    EXPECT_TRUE(EndsWith(log, "Done\n" + RunEnd("Updated"))) << log;
    EXPECT_STREQ(TheUi->PortChoice->text(), LabelOf(sim.DevicePath()).c_str());

    sim.Stop();
    ExpectFlashHolds(sim, image);
    std::string toSilent = ReadFor(silent, 1000, 100);
    close(silent);
    EXPECT_EQ(toSilent.find_first_not_of('?'), std::string::npos) << toSilent;

    endStatus = -1;
    RequestClose(fl_xid(TheUi->MainWindow));
    ASSERT_TRUE(PumpUntil([] { return endStatus != -1; }, 30));
    StopWindow();
    Fl_Preferences prefs(Fl_Preferences::USER, "dudavovu", "dudavovu");
    char value[512];
    prefs.get("port", value, "", sizeof value);
    EXPECT_EQ(std::string(value), LabelOf(sim.DevicePath()));
}

}  // namespace
