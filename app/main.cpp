// roz4400: the ROZ-4400 Update Tool window.
#include <FL/Fl.H>

#include "app/updater_ui.h"
#include "engine/file_access.h"

int main(int argc, char** argv)
{
    OpenMissingStandardFiles();
    StartUpdaterApp(argc, argv);
    int result = Fl::run();
    EndUpdaterApp();
    return result;
}
