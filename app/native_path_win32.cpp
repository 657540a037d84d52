// Paths on Windows: backslashes between the parts (C:\fw\main.fw).
#include "app/native_path.h"

std::string NativePath(const std::string& path)
{
    std::string native = path;
    for (char& c : native)
        if (c == '/')
            c = '\\';
    return native;
}
