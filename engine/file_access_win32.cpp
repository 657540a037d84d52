// Files by name on Windows: the UTF-8 path is converted to UTF-16 and given
// to the wide-character calls, so that names outside the legacy code page
// (C:\Users\Łukasz, C:\固件) open as typed.
#include "engine/file_access.h"

#include <windows.h>

#include <cwchar>
#include <string>

namespace {

// Empty when the text is not valid UTF-8 (the call then fails as for a
// missing file, never with a different file).
std::wstring Wide(const char* utf8)
{
    int count = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
    if (count <= 0)
        return std::wstring();
    std::wstring wide(static_cast<std::size_t>(count), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, &wide[0], count);
    wide.resize(static_cast<std::size_t>(count) - 1);
    return wide;
}

}  // namespace

std::FILE* FileOpenUtf8(const char* path, const char* mode)
{
    std::wstring widePath = Wide(path);
    // Not inheritable ("N"): a process started while the file is open (an
    // engine process of roz4400-gang) never holds it.
    std::wstring wideMode = Wide(mode) + L"N";
    if (widePath.empty() || wideMode.size() < 2)
        return nullptr;
    return _wfopen(widePath.c_str(), wideMode.c_str());
}

bool FileReplaceUtf8(const char* from, const char* to)
{
    std::wstring wideFrom = Wide(from);
    std::wstring wideTo = Wide(to);
    if (wideFrom.empty() || wideTo.empty())
        return false;
    return MoveFileExW(wideFrom.c_str(), wideTo.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool FileRemoveUtf8(const char* path)
{
    std::wstring widePath = Wide(path);
    return !widePath.empty() && DeleteFileW(widePath.c_str()) != 0;
}

std::filesystem::file_status FileStatusUtf8(const char* path, std::error_code& error)
{
    std::wstring widePath = Wide(path);
    if (widePath.empty()) {
        error = std::make_error_code(std::errc::no_such_file_or_directory);
        return std::filesystem::file_status(std::filesystem::file_type::not_found);
    }
    return std::filesystem::status(std::filesystem::path(widePath), error);
}
