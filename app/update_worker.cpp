// "Start Update": one whole update on a worker thread.
#include "app/updater_ui.h"

#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Output.H>
#include <FL/Fl_Text_Buffer.H>

#include <system_error>
#include <thread>

#include "app/port_discovery.h"
#include "engine/engine_main.h"
#include "engine/hooks.h"

std::atomic<bool> UpdateWorkerActive{false};

std::vector<std::string> BuildEngineArguments(const std::string& filePath, const std::string& portLabel)
{
    return {
        "zoruzo ", "-NXPARM", "-wipe", "-debug2", "-hex",
        filePath, PortDeviceName(portLabel), "115200", "14746",
    };
}

void RunEngineAndReport(std::vector<std::string>& arguments)
{
    // The engine keeps pointers into the arguments for the whole run.
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    try {
        EngineMain(static_cast<int>(arguments.size()), argv.data());
    } catch (const IspFailure& failure) {
        DiagPrintf(0, "\nError number %d occured!\n", failure.Code);
    }
    DiagPrintf(0, "Done\n");
}

// The end of every worker, under the toolkit lock so that an Escape handled
// on the GUI thread sees either the run or its end, never a request that
// would outlive the run: a leftover abort request never stops the next run.
static void EndWorker()
{
    Fl::lock();
    UpdateRunning.store(false);
    AbortPending.store(false);
    if (TheUi)
        TheUi->StartButton->activate();
    Fl::unlock();
    Fl::awake();
    UpdateWorkerActive.store(false);
}

void UpdateWorker()
{
    Fl::lock();
    LogBuffer->text("");
    Fl::unlock();

    bool valid = true;
    std::string filePath;
    std::string portLabel;
    Fl::lock();
    const char* file = TheUi->FileField->value();
    if (!file || !*file) {
        DiagPrintf(0, "Please select a file to program!\n");
        valid = false;
    } else {
        filePath = file;
    }
    if (TheUi->PortChoice->value() < 0 || !TheUi->PortChoice->text()) {
        DiagPrintf(0, "Please select a serial port!\n");
        valid = false;
    } else {
        portLabel = TheUi->PortChoice->text();
    }
    Fl::unlock();

    if (!valid) {
        EndWorker();
        return;
    }

    std::vector<std::string> arguments = BuildEngineArguments(filePath, portLabel);
    UpdateRunning.store(true);
    RunEngineAndReport(arguments);
    EndWorker();
}

void OnStartUpdate(Fl_Widget* /*widget*/, void* /*data*/)
{
    // One run at a time: the button stays inactive until the worker ends.
    if (UpdateWorkerActive.exchange(true))
        return;
    TheUi->StartButton->deactivate();
    try {
        std::thread(UpdateWorker).detach();
    } catch (const std::system_error&) {
        // No thread: nothing happens, as if the button was not pressed.
        TheUi->StartButton->activate();
        UpdateWorkerActive.store(false);
    }
}
