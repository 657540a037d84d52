// The run logs' folder on Linux and other POSIX systems: the XDG data home.
#include "app/run_log.h"

#include <cstdlib>

std::filesystem::path RunLogFolder()
{
    std::filesystem::path base;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome && dataHome[0] == '/') {  // a relative value is to be ignored
        base = dataHome;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !*home)
            return {};
        base = std::filesystem::path(home) / ".local" / "share";
    }
    return base / "roz4400" / "run-logs";
}
