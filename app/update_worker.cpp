// "Start Update": one whole update on a worker thread.
#include "app/updater_ui.h"

#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Output.H>
#include <FL/Fl_Text_Buffer.H>

#include <cctype>
#include <cstdio>
#include <system_error>
#include <thread>

#include "engine/serial/port_discovery.h"
#include "app/run_log.h"
#include "engine/engine_main.h"
#include "engine/failure_words.h"
#include "engine/hooks.h"
#include "engine/nxp/boot_loader_search.h"
#include "engine/nxp/isp_dialogue.h"
#include "engine/serial/serial.h"

std::atomic<bool> UpdateWorkerActive{false};
std::atomic<bool> StopRequested{false};

namespace {

// What "Start Update" found in the window, taken on the GUI thread before the
// worker starts, so the worker never needs the toolkit lock.
std::string RequestedFile;
std::string RequestedPort;
bool RequestedAllowCrp = false;  // answered "Program it anyway" (AskBeforeBootLoaderLock)

bool EndsWithNoCase(const std::string& text, const char* tail)
{
    std::size_t length = std::char_traits<char>::length(tail);
    if (text.size() < length)
        return false;
    for (std::size_t i = 0; i < length; ++i)
        if (std::tolower(static_cast<unsigned char>(text[text.size() - length + i])) != tail[i])
            return false;
    return true;
}

}  // namespace

std::vector<std::string> BuildEngineArguments(const std::string& filePath, const std::string& portLabel)
{
    // The file filter offers binary images too: those are read as binary,
    // everything else as Intel HEX.
    const char* format = EndsWithNoCase(filePath, ".bin") ? "-bin" : "-hex";
    // A network port (rfc2217://, socket://) and "auto" (look for the
    // device on every port) go to the engine as they are.
    bool asIs = IsNetworkPortName(portLabel.c_str()) || IsPortSearchName(portLabel.c_str());
    std::string port = asIs ? portLabel : PortDeviceName(portLabel);
    return {
        "zoruzo ", "-NXPARM", "-wipe", "-debug2", format, filePath, port, "115200", "14746",
    };
}

IspFailure RunEngineAndReport(std::vector<std::string>& arguments)
{
    // The engine keeps pointers into the arguments for the whole run.
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    IspFailure outcome{0};
    try {
        EngineMain(static_cast<int>(arguments.size()), argv.data());
    } catch (const IspFailure& failure) {
        outcome = failure;
        DiagPrintf(0, "\nError number %d occured!\n", failure.Code);
        ReportFailureInWords(failure, WindowFace);  // the step and the boot loader's status, in words
    }
    DiagPrintf(0, "Done\n");
    return outcome;
}

namespace {

// What a failed synchronisation heard, in a few words.
const char* HeardReason(int heard)
{
    switch (heard) {
    case HeardEcho: return "the device's cable sends our bytes straight back";
    case HeardBinary: return "the device answered with bytes that are not text";
    case HeardNoisySync: return "the device's answer came garbled";
    case HeardApplicationText: return "the device's own program answered, not its boot loader";
    case HeardFlowControl: return "the device's own program holds the line (XOFF), not its boot loader";
    default: return "no answer from the device";  // silence, or nothing known
    }
}

// How far the run changed the device, as the outcome begins.
const char* FailedAfter(int flash)
{
    switch (flash) {
    case FlashErasing: return "Failed after erasing: ";
    case FlashProgramming: return "Failed while programming: ";
    case FlashWritten: return "Failed after programming: ";
    default: return "Failed: ";  // the device is unchanged
    }
}

}  // namespace

std::string OutcomeText(const IspFailure& failure, bool stopRequested)
{
    int code = failure.Code;
    int family = code & ~0xFF;
    int status = code & 0xFF;
    const char* reason = nullptr;
    if (code == 0)
        return "Updated";
    if (code == SyncAbortedCode && stopRequested && failure.Flash == FlashUntouched && failure.Loss == PortKept)
        return "Stopped before the device was changed";
    switch (code) {
    case 1: reason = "the firmware file cannot be used"; break;
    case 2: reason = "the serial port cannot be opened"; break;
    case 3: reason = "the serial port refused its settings"; break;
    case 0x1001:
    case 0x100A: reason = HeardReason(failure.Heard); break;
    case 0x1002:
    case 0x1003:
    case 0x1004:
    case 0x1005: reason = "the device answered wrongly"; break;
    case 0x1006:
    case 0x1007:
    case 0x1008: reason = "data garbled on the serial line"; break;
    case 0x1009: reason = "the firmware does not fit this device"; break;
    case 0x100B: reason = "the RAM image cannot be started"; break;
    case 0x100C: reason = "the serial port stopped taking data"; break;
    case UnknownPartCode: reason = "this device's processor is not supported"; break;
    case RamImageRefusedCode: reason = "this file is not a firmware for the device's flash"; break;
    default: break;
    }
    if (!reason) {
        switch (family) {
        case 0x1100: reason = "the device refused to unlock"; break;
        case 0x1200:
        case 0x1300:
        case 0x1400:
        case 0x1500:
        case 0x1600:
            reason = status == 19 ? "the device's code read protection is on" : "the device refused a flash write";
            break;
        case 0x1700: reason = "the new firmware did not start"; break;
        case 0x1800: reason = "the device refused to select its boot bank"; break;
        default: break;
        }
    }
    // A port that went away is the reason, whatever step the code names.
    if (failure.Loss != PortKept)
        reason = "the serial port went away";
    std::string outcome = FailedAfter(failure.Flash);
    if (reason)
        return outcome + reason;
    char text[48];
    std::snprintf(text, sizeof text, "error number %d", code);
    return outcome + text;
}

void UpdateWorker()
{
    bool valid = true;
    if (RequestedFile.empty()) {
        DiagPrintf(0, "Please select a file to program!\n");
        valid = false;
    }
    if (RequestedPort.empty()) {
        DiagPrintf(0, "Please select a serial port!\n");
        valid = false;
    }
    if (!valid) {
        QueueRunEnd(false, "");
        return;
    }

    bool logKept = OpenRunLog();
    FlashImagesOnly.store(true);  // the window updates firmware in flash, nothing else
    std::vector<std::string> arguments = BuildEngineArguments(RequestedFile, RequestedPort);
    if (RequestedAllowCrp)
        arguments.insert(arguments.begin() + 1, "-allowcrp");
    UpdateRunning.store(true);
    IspFailure failure = RunEngineAndReport(arguments);
    std::string outcome = OutcomeText(failure, StopRequested.load());
    std::string logPath = RunLogPath();
    if (logKept)
        DiagPrintf(0, "This log is saved as %s\n", logPath.c_str());
    else if (!logPath.empty())
        DiagPrintf(0, "This log could not be saved in %s\n", logPath.c_str());
    else
        DiagPrintf(0, "This log could not be saved: there is no user data folder\n");
    DiagPrintf(0, "%s\n", outcome.c_str());
    CloseRunLog();
    // The port the search found becomes the chosen port, whatever happened
    // after it was found.
    std::string found = IsPortSearchName(RequestedPort.c_str()) ? FoundPortLabel() : "";
    // UpdateRunning is lowered on the GUI thread, with the widgets.
    QueueRunEnd(true, outcome, found);
}

static void SetRunWidgetsActive(bool active)
{
    Fl_Widget* widgets[] = {TheUi->StartButton, TheUi->ChooseButton, TheUi->PortChoice};
    for (Fl_Widget* widget : widgets) {
        if (active)
            widget->activate();
        else
            widget->deactivate();
    }
}

void OnStartUpdate(Fl_Widget* /*widget*/, void* /*data*/)
{
    // One run at a time: the button stays inactive until the worker ends.
    if (UpdateWorkerActive.exchange(true))
        return;
    if (ScanBeforeStart()) {
        UpdateWorkerActive.store(false);  // taken up again once the ports are read
        return;
    }
    DrainLogQueue();  // the end of the last run's log, before it is emptied
    LogBuffer->text("");
    const char* file = TheUi->FileField->value();
    RequestedFile = file ? file : "";
    RequestedPort = ChosenPortLabel();  // never "Network port...", which only asks for one
    if (!AskBeforeBootLoaderLock(RequestedFile, &RequestedAllowCrp)) {
        UpdateWorkerActive.store(false);  // cancelled: nothing starts
        return;
    }
    StopRequested.store(false);
    CurrentRunStage.store(0);
    SetTitleSuffix(RequestedFile.empty() || RequestedPort.empty() ? "" : "Preparing");
    SetRunWidgetsActive(false);
    try {
        std::thread(UpdateWorker).detach();
    } catch (const std::system_error&) {
        // No thread: nothing happens, as if the button was not pressed.
        SetTitleSuffix("");
        SetRunWidgetsActive(true);
        UpdateWorkerActive.store(false);
    }
}
