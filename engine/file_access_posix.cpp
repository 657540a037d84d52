// Files by name on POSIX: a path is bytes, UTF-8 goes through unchanged.
#include "engine/file_access.h"

#include <fcntl.h>
#include <unistd.h>

void OpenMissingStandardFiles()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1)
            continue;
        int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);  // the lowest free number: fd
        if (opened > 2)
            close(opened);
    }
}

std::FILE* FileOpenUtf8(const char* path, const char* mode) { return std::fopen(path, mode); }

bool FileReplaceUtf8(const char* from, const char* to) { return std::rename(from, to) == 0; }

bool FileRemoveUtf8(const char* path) { return std::remove(path) == 0; }

std::filesystem::file_status FileStatusUtf8(const char* path, std::error_code& error)
{
    return std::filesystem::status(path, error);
}
