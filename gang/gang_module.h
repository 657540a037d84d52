// The parts of roz4400-gang that only some runs use (the window, each kind
// of line database) are modules of their own on POSIX, loaded when a run
// asks for them, so that a run without them never loads their libraries
// (the toolkit and X11; libpq with its TLS, Kerberos and LDAP; SQLite).
//
// A module lives in lib/TRIPLET/roz4400 in the folder above the program's
// (ROZ_GANG_MODULE_FOLDER): build/lib/x86_64-linux-gnu/roz4400 in the build
// tree (for build/gang, build/tests, build/bench),
// /usr/lib/x86_64-linux-gnu/roz4400 for the installed /usr/bin/roz4400-gang.
// Each exports one entry of C linkage and nothing else (gang_module.map).
#pragma once

#include <string>

// The entry `entry` of the module `name` (file name without ".so"), loaded
// on the first call; nullptr, with words that say which file and why, when
// the module cannot be loaded or lacks the entry.
void* GangModuleEntry(const char* name, const char* entry, std::string* error);
