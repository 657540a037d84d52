// The port list's "Network port..." item, driven with real input: a name
// typed into its dialog reaches the engine (a whole update through a real
// ser2net in front of the simulated boot loader; a port nobody listens on),
// is offered from then on and remembered at close; Cancel, an empty answer
// and names that are no network port leave the earlier choice.
#include "window_fixture.h"

#include <FL/Fl_Box.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Menu_Window.H>
#include <FL/Fl_Preferences.H>
#include <FL/x.H>

#include <cstring>
#include <functional>

#include "sim/lpc_sim.h"
#include "support/delay_relay.h"
#include "support/ser2net_server.h"

namespace {

std::vector<std::string> ListItems()
{
    std::vector<std::string> items;
    for (int i = 0; i + 1 < TheUi->PortChoice->size(); ++i)
        items.push_back(TheUi->PortChoice->text(i));
    return items;
}

// One pass through "Network port...": the list opened with the mouse, the
// item picked with the keys, the dialog answered by typing (or Cancel).
// As NetworkPortDialog::typed: the Escape key instead of an answer.
const char EscapeKey[] = "<Escape>";

struct NetworkPortDialog {
    const char* typed = nullptr;  // the answer; nullptr: Cancel; EscapeKey: Escape
    int stage = 0;                // 0: list not open yet; 1: item picked; 2: dialog answered
    std::vector<std::string> items;  // the list's items while it was open
    std::string question;            // the dialog's text
    std::string offered;             // what its field held at first
};

// Runs inside the list's and then the dialog's own event loops.
void DriveNetworkPortDialog(void* data)
{
    NetworkPortDialog* d = static_cast<NetworkPortDialog*>(data);
    if (d->stage == 0) {
        Fl_Window* menu = Fl::grab();  // an open list takes all events
        if (menu && dynamic_cast<Fl_Menu_Window*>(menu) && WindowViewable(menu)) {
            d->items = ListItems();
            // Down from the highlighted item (the current choice, or none)
            // to the last one, and pick it.
            std::string keys;
            for (int i = TheUi->PortChoice->value(); i + 1 < static_cast<int>(d->items.size()); ++i)
                keys += "Down ";
            keys += "Return";
            PressKeyOver(menu, keys.c_str());
            d->stage = 1;
        }
    } else if (d->stage == 1) {
        Fl_Window* dialog = ModalDialog();
        Fl_Widget* input = dialog && WindowViewable(dialog)
                               ? FindWidget(dialog, [](Fl_Widget* w) { return dynamic_cast<Fl_Input*>(w) != nullptr; })
                               : nullptr;
        if (input) {
            Fl_Widget* box = FindWidget(dialog, [](Fl_Widget* w) {
                return dynamic_cast<Fl_Box*>(w) && w->label() && std::strlen(w->label()) > 20;
            });
            d->question = box ? box->label() : "";
            d->offered = static_cast<Fl_Input*>(input)->value();
            if (d->typed == EscapeKey) {
                PressKeyOver(input, "Escape");
            } else if (d->typed) {
                ClickWidget(input);
                PressKeyOver(input, "ctrl+a BackSpace");
                if (*d->typed)
                    TypeOver(input, d->typed);
                PressKeyOver(input, "Return");
            } else {
                Fl_Widget* cancel = FindWidget(dialog, [](Fl_Widget* w) {
                    return w->label() && std::strcmp(w->label(), "Cancel") == 0;
                });
                if (cancel)
                    ClickWidget(cancel);
            }
            d->stage = 2;
            return;
        }
    }
    Fl::repeat_timeout(0.05, DriveNetworkPortDialog, data);
}

class NetworkPortTest : public RunTest {
protected:
    NetworkPortDialog Ask(const char* typed)
    {
        NetworkPortDialog d;
        d.typed = typed;
        Fl::add_timeout(0.05, DriveNetworkPortDialog, &d);
        ClickWidget(TheUi->PortChoice);
        bool done = PumpUntil([&] { return d.stage == 2 && !ModalDialog() && !Fl::grab(); }, 30);
        Fl::remove_timeout(DriveNetworkPortDialog, &d);
        EXPECT_TRUE(done) << "the list or the dialog did not come (stage " << d.stage << ")";
        PumpFor(0.1);
        return d;
    }

    void CloseWindow()
    {
        RequestClose(fl_xid(TheUi->MainWindow));
        ASSERT_TRUE(PumpUntil([] { return endStatus != -1; }, 30));
        EXPECT_EQ(endStatus, 0);
        StopWindow();
        endStatus = -1;
    }
};

// An LPC1768 behind a real ser2net (RFC 2217), with the firmware file
// written at `firmware`.
struct DeviceBehindSer2net {
    DeviceBehindSer2net(const std::string& firmware, std::size_t bytes, uint32_t seed)
        : image(RandomBytes(bytes, seed)), sim(Lpc1768()), server(Started(sim), Ser2net::Rfc2217)
    {
        WriteHexFile(firmware, image);
    }
    static lpcsim::Options Lpc1768()
    {
        lpcsim::Options options;
        options.part = "LPC1768";
        return options;
    }
    static std::string Started(lpcsim::Simulator& simulator)
    {
        simulator.Start();
        return simulator.DevicePath();
    }
    std::vector<uint8_t> image;
    lpcsim::Simulator sim;
    Ser2net server;
};

const char NotANetworkPort[] =
    " is not a network port. Give rfc2217://HOST:PORT or socket://HOST:PORT (an IPv6 address in brackets), "
    "PORT from 1 to 65535.\n";

// A name typed into the dialog is the port of the run: a whole update
// through ser2net, then the name is offered in the list, remembered at
// close and chosen again at the next start.
TEST_F(NetworkPortTest, TypedNameIsUpdatedThroughAndRemembered)
{
    DeviceBehindSer2net device(FirmwarePath(), 20000, 21);
    std::vector<uint8_t>& image = device.image;
    lpcsim::Simulator& sim = device.sim;
    Ser2net& server = device.server;
    ASSERT_TRUE(server.Started()) << server.Error();
    PtyPort other;
    StartReady({other.DevicePath()}, other.DevicePath());
    ASSERT_EQ(ListItems().back(), NetworkPortItem);

    NetworkPortDialog asked = Ask(server.Url().c_str());
    EXPECT_NE(asked.question.find("rfc2217://HOST:PORT or socket://HOST:PORT"), std::string::npos)
        << asked.question;
    EXPECT_EQ(asked.offered, "rfc2217://");
    ASSERT_EQ(ChosenPortLabel(), server.Url());
    std::vector<std::string> items = ListItems();
    ASSERT_GE(items.size(), 3u);
    EXPECT_EQ(items[items.size() - 2], server.Url());
    EXPECT_EQ(items.back(), NetworkPortItem);

    StartAndWatch();
    std::string log = LogText();
    EXPECT_EQ(log.find("Error number"), std::string::npos) << log;
    EXPECT_TRUE(EndsWith(log, "Done\n" + RunEnd("Updated"))) << log;
    EXPECT_EQ(TitleSuffix(), "Updated");
    sim.Stop();
    ExpectFlashHolds(sim, image);

    // Asked again, the dialog offers the name given last.
    EXPECT_EQ(Ask(nullptr).offered, server.Url());
    EXPECT_EQ(ChosenPortLabel(), server.Url());

    CloseWindow();
    {
        Fl_Preferences prefs(Fl_Preferences::USER, "dudavovu", "dudavovu");
        char value[128];
        prefs.get("port", value, "", sizeof value);
        EXPECT_EQ(std::string(value), server.Url());
    }
    StartWindow();
    EXPECT_EQ(ChosenPortLabel(), server.Url());
}

// The same across a slow network (150 ms each way): the window's run
// synchronises and updates the device, every byte right.
TEST_F(NetworkPortTest, UpdateAcrossASlowNetwork)
{
    DeviceBehindSer2net device(FirmwarePath(), 3000, 23);
    Ser2net& server = device.server;
    ASSERT_TRUE(server.Started()) << server.Error();
    DelayRelay relay(server.Port(), 150);
    ASSERT_TRUE(relay.Started());
    PtyPort other;
    StartReady({other.DevicePath()}, other.DevicePath());
    std::string url = relay.Url(server.Url());
    Ask(url.c_str());
    ASSERT_EQ(ChosenPortLabel(), url);

    StartAndWatch();
    std::string log = LogText();
    EXPECT_EQ(log.find("Error number"), std::string::npos) << log;
    EXPECT_TRUE(EndsWith(log, "Done\n" + RunEnd("Updated"))) << log;
    device.sim.Stop();
    ExpectFlashHolds(device.sim, device.image);
}

// Cancel, an empty answer and a name that is no network port leave the
// choice as it was (none, or a serial port), and add nothing to the list;
// a malformed name is named in the log with the form expected. A well formed
// name, blanks around it, reaches the engine even when nobody listens there.
// "Network port..." itself is never run.
TEST_F(NetworkPortTest, AnswersThatAreNoPortLeaveTheChoice)
{
    WriteHexFile(FirmwarePath(), RandomBytes(4000, 3));
    PtyPort serial;
    StartReady({serial.DevicePath()}, serial.DevicePath());
    TheUi->PortChoice->value(-1);
    std::vector<std::string> items = ListItems();

    struct Case {
        const char* what;
        bool serialChosen;  // before the list is opened; otherwise none
        const char* typed;  // nullptr: Cancel
        bool logged;
    } cases[] = {
        {"Cancel, nothing chosen", false, nullptr, false},
        {"Cancel", true, nullptr, false},
        {"Escape", true, EscapeKey, false},
        {"empty answer", true, "", false},
        {"scheme alone", true, "rfc2217://", true},
        {"no port number", true, "rfc2217://192.0.2.7", true},
        {"port number out of range", true, "socket://192.0.2.7:65536", true},
        {"blank inside", true, "rfc2217://serial server:4001", true},
        {"serial port name", false, "/dev/ttyUSB0", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.serialChosen)
            SelectPort(serial.DevicePath());
        else
            TheUi->PortChoice->value(-1);
        std::string logBefore = LogText();
        Ask(c.typed);
        EXPECT_EQ(ChosenPortLabel(), c.serialChosen ? serial.Label() : "");
        if (!c.serialChosen) {
            EXPECT_EQ(TheUi->PortChoice->value(), -1);  // and not the item that asks
        }
        EXPECT_EQ(ListItems(), items);
        EXPECT_EQ(LogText(), logBefore + (c.logged ? c.typed + std::string(NotANetworkPort) : ""));
    }

    int refused = FreeTcpPort();
    ASSERT_GT(refused, 0);
    std::string name = "rfc2217://127.0.0.1:" + std::to_string(refused);
    Ask(("  " + name + " ").c_str());
    ASSERT_EQ(ChosenPortLabel(), name);
    StartAndWatch();
    std::string log = LogText();
    EXPECT_NE(log.find("Can't open COM-Port " + name + " !"), std::string::npos) << log;
    EXPECT_NE(log.find("Error number 2 occured!\n"), std::string::npos) << log;
    EXPECT_EQ(TitleSuffix(), "Failed: the serial port cannot be opened");

    // The item chosen by other means than the list is no port for a run.
    TheUi->PortChoice->value(TheUi->PortChoice->size() - 2);
    ASSERT_STREQ(TheUi->PortChoice->text(), NetworkPortItem);
    EXPECT_EQ(ChosenPortLabel(), "");
    RunUpdateByClick();
    EXPECT_EQ(LogText(), "Please select a serial port!\n");
}

}  // namespace
