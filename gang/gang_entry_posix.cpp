// roz4400-gang's entry on POSIX: the arguments are UTF-8 already. (The
// Windows entry, wmain, sits in gang_platform_win32.cpp.)
#include "engine/file_access.h"
#include "gang/gang_platform.h"

int main(int argc, char* argv[])
{
    OpenMissingStandardFiles();
    return GangMain(argc, argv);
}
