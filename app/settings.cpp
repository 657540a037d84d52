// The remembered file, folder and port, and the firmware file choice.
#include "app/updater_ui.h"

#include <FL/Fl_Choice.H>
#include <FL/Fl_Native_File_Chooser.H>
#include <FL/Fl_Output.H>
#include <FL/Fl_Preferences.H>

#include <cstdlib>

#include "app/native_path.h"
#include "engine/hooks.h"

namespace {

const char PrefsVendor[] = "dudavovu";
const char PrefsApplication[] = "dudavovu";

// Reads one text value. A value longer than SettingMaxLength is not taken at
// all: cut short it would name some other file, folder or port.
std::string ReadSetting(Fl_Preferences& prefs, const char* key)
{
    char* stored = nullptr;
    prefs.get(key, stored, "");
    std::string value = stored ? stored : "";
    std::free(stored);
    if (value.size() > SettingMaxLength)
        value.clear();
    return value;
}

}  // namespace

void UpdaterUi::LoadSettings()
{
    Fl_Preferences prefs(Fl_Preferences::USER, PrefsVendor, PrefsApplication);

    ShowFilePath(ReadSetting(prefs, "file").c_str());
    DefaultDirectory = ReadSetting(prefs, "defdir");

    std::string port = ReadSetting(prefs, "port");
    PortChoice->value(static_cast<const Fl_Menu_Item*>(nullptr));
    int items = PortChoice->size() - 1;  // size() counts the closing entry
    for (int i = 0; i < items && !port.empty(); ++i) {
        const char* label = PortChoice->text(i);
        if (label && port == label) {
            PortChoice->value(i);
            break;
        }
    }
    MissingRememberedPort.clear();
    if (!port.empty() && PortChoice->value() < 0) {
        // Most often a USB adapter not plugged in yet: the list is read anew
        // when it is opened, and the port is chosen once it is there.
        MissingRememberedPort = port;
        DiagPrintf(0, "The serial port used last time, %s, is not present. Connect it and open the port list, "
                      "or choose another port.\n", port.c_str());
    }
}

void UpdaterUi::SaveSettings()
{
    Fl_Preferences prefs(Fl_Preferences::USER, PrefsVendor, PrefsApplication);
    prefs.set("file", FileField->value() ? FileField->value() : "");
    prefs.set("defdir", DefaultDirectory.c_str());
    // No selection gives no value: a stored port stays as it is, and a
    // missing one is recorded as a key without a value.
    prefs.set("port", PortChoice->value() >= 0 ? PortChoice->text() : nullptr);
    prefs.flush();
}

const char FirmwareFileFilter[] = "Firmware Files\t*.fw\nIntel HEX and binary\t*.{hex,bin}";

std::string DirectoryOfPath(const std::string& path)
{
    std::string::size_type cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(0, cut);
}

void OnChooseFile(Fl_Widget* /*widget*/, void* /*data*/)
{
    Fl_Native_File_Chooser chooser(Fl_Native_File_Chooser::BROWSE_FILE);
    chooser.title("Please choose a file");
    // The toolkit adds its own "All Files" entry after these on every system.
    chooser.filter(FirmwareFileFilter);
    chooser.directory(TheUi->DefaultDirectory.c_str());
    int result = chooser.show();
    AfterNestedEventLoop();
    switch (result) {
    case -1:
        DiagPrintf(2, "ERROR: %s\n", chooser.errmsg());
        break;
    case 0: {
        const char* chosen = chooser.filename();
        if (chosen && *chosen) {
            std::string path = NativePath(chosen);
            TheUi->ShowFilePath(path.c_str());
            TheUi->DefaultDirectory = DirectoryOfPath(path);
        }
        break;
    }
    default:  // cancelled
        break;
    }
}
