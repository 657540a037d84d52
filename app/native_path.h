// Paths as the system's own programs show them. The toolkit's file chooser
// hands back paths with forward slashes on every system; a Windows user
// reads and types C:\fw\main.fw, so the file field shows that spelling there.
// One platform file each: native_path_posix.cpp, native_path_win32.cpp.
#pragma once

#include <string>

std::string NativePath(const std::string& path);
