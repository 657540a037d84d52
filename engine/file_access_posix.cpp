// Files by name on POSIX: a path is bytes, UTF-8 goes through unchanged.
#include "engine/file_access.h"

#include <string>

// Close-on-exec ("e"): a program started while the file is open (an engine
// process of roz4400-gang) never inherits it.
std::FILE* FileOpenUtf8(const char* path, const char* mode)
{
    return std::fopen(path, (std::string(mode) + "e").c_str());
}

bool FileReplaceUtf8(const char* from, const char* to) { return std::rename(from, to) == 0; }

bool FileRemoveUtf8(const char* path) { return std::remove(path) == 0; }

std::filesystem::file_status FileStatusUtf8(const char* path, std::error_code& error)
{
    return std::filesystem::status(path, error);
}
