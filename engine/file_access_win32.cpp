// Files by name on Windows: the UTF-8 path is converted to UTF-16 and given
// to the wide-character calls, so that names outside the legacy code page
// (C:\Users\Łukasz, C:\固件) open as typed.
#include "engine/file_access.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstring>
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

void OpenMissingStandardFiles() {}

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

// The output file on Windows: "-" is standard output (switched to binary);
// an existing name that is not a plain file or folder (NUL, a device) is
// written directly; anything else is written under a new temporary name in
// the same folder (CREATE_NEW, so it never takes an existing file) and moved
// over the target when complete.
namespace {

bool IsPlainFileOrMissing(const std::wstring& path, bool* folder)
{
    DWORD attributes = GetFileAttributesW(path.c_str());
    *folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return GetLastError() == ERROR_FILE_NOT_FOUND;
    return !*folder && !(attributes & FILE_ATTRIBUTE_DEVICE);
}

HANDLE MakeTemporary(const char* path, std::string* temporary, std::string* why)
{
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".%08lx", static_cast<unsigned long>(GetTickCount() * 31u + attempt * 7919u + GetCurrentProcessId()));
        *temporary = std::string(path) + suffix;
        HANDLE handle = CreateFileW(Wide(temporary->c_str()).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE)
            return handle;
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
            break;
    }
    *why = GetLastError() == ERROR_PATH_NOT_FOUND ? "no such folder" : "the folder cannot be written";
    temporary->clear();
    return INVALID_HANDLE_VALUE;
}

}  // namespace

bool OutputFileOpen(const char* path, OutputFile* out, std::string* why)
{
    *out = OutputFile();
    if (std::strcmp(path, "-") == 0) {
        _setmode(_fileno(stdout), _O_BINARY);
        out->File = stdout;
        out->Standard = true;
        return true;
    }
    out->Target = path;
    std::wstring wide = Wide(path);
    bool folder = false;
    if (wide.empty()) {
        *why = "not a valid name";
        return false;
    }
    if (!IsPlainFileOrMissing(wide, &folder)) {
        if (folder) {
            *why = "it is a folder";
            return false;
        }
        out->File = _wfopen(wide.c_str(), L"wb");
        if (!out->File)
            *why = "it cannot be written";
        return out->File != nullptr;
    }
    HANDLE handle = MakeTemporary(path, &out->Temporary, why);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    out->File = fd >= 0 ? _fdopen(fd, "wb") : nullptr;
    if (!out->File) {
        if (fd >= 0)
            _close(fd);
        else
            CloseHandle(handle);
        FileRemoveUtf8(out->Temporary.c_str());
        out->Temporary.clear();
        *why = "it cannot be written";
        return false;
    }
    return true;
}

bool OutputFileCheck(const char* path, std::string* why)
{
    if (std::strcmp(path, "-") == 0)
        return true;
    std::wstring wide = Wide(path);
    bool folder = false;
    if (wide.empty()) {
        *why = "not a valid name";
        return false;
    }
    if (!IsPlainFileOrMissing(wide, &folder)) {
        if (folder)
            *why = "it is a folder";
        return !folder;
    }
    std::string temporary;
    HANDLE handle = MakeTemporary(path, &temporary, why);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(handle);
    FileRemoveUtf8(temporary.c_str());
    return true;
}
