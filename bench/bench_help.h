// --help (or -h) for every benchmark program: its usage on standard output,
// status 0, and nothing measured.
#pragma once

#include <cstdio>
#include <cstring>

inline bool AskedForHelp(int argc, char** argv, const char* usage)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(usage, stdout);
            return true;
        }
    }
    return false;
}
