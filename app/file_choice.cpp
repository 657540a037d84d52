// "Choose File...": the system's file dialog, opening in the folder of the
// file chosen last.
#include "app/updater_ui.h"

#include <FL/Fl_Native_File_Chooser.H>

#include "app/native_path.h"
#include "engine/hooks.h"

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
