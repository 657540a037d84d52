// Loads the gang's modules with dlopen (gang_module.h). A module is never
// unloaded: its objects (a database backend, the window's callbacks) live
// as long as the process.
#include "gang/gang_module.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

namespace {

// The folder above the running program's, links resolved (a link to the
// program elsewhere still finds the modules installed with it): /usr for
// /usr/bin/roz4400-gang.
std::string ProgramPrefix()
{
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string full = n > 0 ? std::string(path, static_cast<std::size_t>(n)) : "./program";
    for (int up = 0; up < 2; ++up) {
        std::size_t slash = full.rfind('/');
        full = slash == std::string::npos ? ".." : full.substr(0, slash);
    }
    return full;
}

}  // namespace

void* GangModuleEntry(const char* name, const char* entry, std::string* error)
{
    std::string path = ProgramPrefix() + "/" ROZ_GANG_MODULE_FOLDER "/" + name + ".so";
    // Every symbol bound at load: a module that does not fit this program
    // fails here, with the loader's words, not in the middle of a run.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char* why = dlerror();
        *error = std::string("its module cannot be loaded: ") + (why ? why : path.c_str());
        return nullptr;
    }
    void* found = dlsym(module, entry);
    if (!found)
        *error = "its module " + path + " has no entry " + entry;
    return found;
}
