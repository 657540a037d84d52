// The run logs' folder on Windows: the user's roaming application data.
#include "app/run_log.h"

#include <cstdlib>

std::filesystem::path RunLogFolder()
{
    // The wide environment keeps names outside the ANSI code page intact.
    const wchar_t* appData = _wgetenv(L"APPDATA");
    if (!appData || !*appData)
        appData = _wgetenv(L"LOCALAPPDATA");
    if (!appData || !*appData)
        return {};
    return std::filesystem::path(appData) / L"roz4400" / L"run-logs";
}
