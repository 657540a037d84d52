// Paths on POSIX systems: the chooser's spelling is already the native one.
#include "app/native_path.h"

std::string NativePath(const std::string& path)
{
    return path;
}
