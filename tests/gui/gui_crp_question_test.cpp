// The question before a run whose firmware would lock the device's boot
// loader out (code read protection CRP3 or NO_ISP): shown before anything
// starts, Cancel the default (Return) and Escape's answer, and then nothing
// reaches the device; "Program it anyway" runs the update with -allowcrp.
#include "window_fixture.h"

#include <FL/Fl_Box.H>

#include <chrono>
#include <cstring>
#include <string>

#include "sim/lpc_sim.h"

namespace {

// How the question is answered, from inside its own event loop.
struct Answer {
    const char* key = nullptr;     // a key pressed over the dialog, or
    const char* button = nullptr;  // a button clicked
    bool acted = false;
    std::chrono::steady_clock::time_point lastAct;
    std::string message;  // the dialog's text
    std::string title;    // its window title
    std::string focused;  // the label of the widget with the focus (Return's button)
};

// Answers once the dialog is viewable, and again every half second while it
// stays: input that reached the dialog before it took input is given again.
void AnswerQuestion(void* data)
{
    Answer* answer = static_cast<Answer*>(data);
    Fl_Window* dialog = ModalDialog();
    bool again = answer->acted && std::chrono::steady_clock::now() - answer->lastAct > std::chrono::milliseconds(500);
    if (dialog && WindowViewable(dialog) && (!answer->acted || again)) {
        Fl_Widget* box = FindWidget(dialog, [](Fl_Widget* w) {
            return dynamic_cast<Fl_Box*>(w) && w->label() && std::strlen(w->label()) > 20;
        });
        if (!answer->acted) {
            answer->message = box ? box->label() : "";
            answer->title = dialog->label() ? dialog->label() : "";
            Fl_Widget* focus = Fl::focus();
            answer->focused = focus && focus->label() ? focus->label() : "";
        }
        if (answer->key) {
            PressKeyOver(box ? box : dialog, answer->key);
        } else if (Fl_Widget* button = FindWidget(dialog, [&](Fl_Widget* w) {
                       return w->label() && std::string(w->label()) == answer->button;
                   })) {
            ClickWidget(button);
        }
        answer->acted = true;
        answer->lastAct = std::chrono::steady_clock::now();
    }
    if (!answer->acted || ModalDialog())
        Fl::repeat_timeout(0.05, AnswerQuestion, data);
}

class CrpQuestionTest : public RunTest {
protected:
    // Firmware with `word` as its Cortex-M protection word (0x2FC), written
    // to the window's firmware file.
    std::vector<uint8_t> FirmwareWithCrpWord(uint32_t seed, uint32_t word)
    {
        std::vector<uint8_t> image = RandomBytes(6000, seed);
        for (int b = 0; b < 4; ++b)
            image[0x2FC + b] = static_cast<uint8_t>(word >> (8 * b));
        WriteHexFile(FirmwarePath(), image);
        return image;
    }
};

TEST_F(CrpQuestionTest, CancelIsTheDefaultAndProgramItAnywayGivesAllowCrp)
{
    std::vector<uint8_t> image = FirmwareWithCrpWord(41, 0x43218765);  // CRP3

    struct Case {
        const char* what;
        const char* key;
        const char* button;
        bool programmed;
    } cases[] = {
        {"Return", "Return", nullptr, false},
        {"Escape", "Escape", nullptr, false},
        {"Program it anyway", nullptr, "Program it anyway", true},
    };
    lpcsim::Options options;
    options.part = "LPC1768";
    lpcsim::Simulator sim(options);
    sim.Start();
    StartReady({sim.DevicePath()}, sim.DevicePath());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim.Reset();
        Answer answer;
        answer.key = c.key;
        answer.button = c.button;
        Fl::add_timeout(0.05, AnswerQuestion, &answer);
        RunUpdateByClick();
        Fl::remove_timeout(AnswerQuestion, &answer);
        ASSERT_TRUE(answer.acted) << "no question";
        // The next click goes to the main window only once the X server has
        // taken the question's window away.
        ASSERT_TRUE(PumpUntil([] { return FindWindowByTitle(CrpQuestionTitle) == 0; }, 30));
        EXPECT_EQ(answer.title, CrpQuestionTitle);
        EXPECT_EQ(answer.message,
                  "This firmware sets code read protection CRP3 (at 0x000002FC).\n"
                  "After the update the device shuts its serial boot loader out for good: this tool can never "
                  "reach it again, not even to put other firmware on it.\n\nProgram it anyway?");
        EXPECT_EQ(answer.focused, "Cancel");
        EXPECT_TRUE(TheUi->StartButton->active());
        std::string log = LogText();
        if (!c.programmed) {
            EXPECT_EQ(log,
                      "Cancelled: this firmware sets code read protection CRP3 (at 0x000002FC), which would lock "
                      "the device's boot loader out for good. Nothing was sent to the device.\n");
            EXPECT_TRUE(sim.Transcript().empty()) << "the device got commands";
            EXPECT_EQ(TitleSuffix(), "");
        } else {
            EXPECT_NE(log.find("Warning: programming code read protection CRP3 (0x43218765 at 0x000002FC) as "
                               "-allowcrp asks"),
                      std::string::npos)
                << log;
            EXPECT_EQ(TitleSuffix(), "Updated") << log;
            ExpectFlashHolds(sim, image);
        }
    }
    sim.Stop();
}

// CRP1 locks nothing out: the run starts at once, without a question (one
// would hold the click's run up until it timed out), and the log warns.
TEST_F(CrpQuestionTest, NoQuestionWithoutALock)
{
    std::vector<uint8_t> image = FirmwareWithCrpWord(42, 0x12345678);  // CRP1
    lpcsim::Options options;
    options.part = "LPC1768";
    lpcsim::Simulator sim(options);
    sim.Start();
    StartReady({sim.DevicePath()}, sim.DevicePath());
    RunUpdateByClick();
    EXPECT_EQ(TitleSuffix(), "Updated") << LogText();
    EXPECT_NE(LogText().find("Warning: the firmware sets code read protection CRP1"), std::string::npos) << LogText();
    sim.Stop();
    ExpectFlashHolds(sim, image);
}

}  // namespace
