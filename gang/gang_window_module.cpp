// roz4400-gang's window on POSIX: the module roz4400-gang-window.so
// (gang_window.cpp with the toolkit), loaded only for --window, so that the
// status lines' runs never load the toolkit and X11 (gang_module.h).
#include <cstdio>

#include "gang/gang_module.h"
#include "gang/gang_run.h"

int GangWindowMain(Gang& gang)
{
    std::string error;
    auto window = reinterpret_cast<decltype(&RozGangWindowMain)>(
        GangModuleEntry("roz4400-gang-window", "RozGangWindowMain", &error));
    if (!window) {
        std::fprintf(stderr, "roz4400-gang: the window cannot be opened: %s; run it without --window\n",
                     error.c_str());
        return 2;
    }
    return window(&gang);
}
