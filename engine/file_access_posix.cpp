// Files by name on POSIX: a path is bytes, UTF-8 goes through unchanged.
#include "engine/file_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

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

namespace {

std::string FolderOf(const std::string& path)
{
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Follows a chain of symbolic links to the name it ends at (which need not
// exist yet). False when the chain is too long.
bool FollowLinks(std::string* path)
{
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info;
        if (lstat(path->c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            return true;
        std::string target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 4096) + 1, '\0');
        ssize_t length = readlink(path->c_str(), &target[0], target.size());
        if (length < 0)
            return false;
        target.resize(static_cast<std::size_t>(length));
        *path = !target.empty() && target[0] == '/' ? target : FolderOf(*path) + "/" + target;
    }
    return false;
}

enum OutputKind { OutputRegular, OutputDirect, OutputStandard };

// Where `path` leads and how to write it; false with `why` for a folder, a
// block device, a socket, a link loop.
bool ResolveOutput(const char* path, std::string* target, OutputKind* kind, mode_t* mode, std::string* why)
{
    if (std::strcmp(path, "-") == 0) {
        *kind = OutputStandard;
        return true;
    }
    *target = path;
    if (!FollowLinks(target)) {
        *why = "too many symbolic links";
        return false;
    }
    struct stat info;
    if (stat(target->c_str(), &info) != 0) {
        if (errno != ENOENT) {
            *why = std::strerror(errno);
            return false;
        }
        mode_t mask = umask(022);
        umask(mask);
        *mode = 0666 & ~mask;
        *kind = OutputRegular;
        return true;
    }
    if (S_ISREG(info.st_mode)) {
        *mode = info.st_mode & 07777;
        *kind = OutputRegular;
        return true;
    }
    if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode)) {
        *kind = OutputDirect;
        return true;
    }
    *why = S_ISDIR(info.st_mode) ? "it is a folder" : "it is not a file, a FIFO or a character device";
    return false;
}

// A new, empty temporary file beside `target`; -1 with `why` when the
// folder cannot take one.
int MakeTemporary(const std::string& target, std::string* temporary, std::string* why)
{
    *temporary = target + ".XXXXXX";
    int fd = mkstemp(&(*temporary)[0]);
    if (fd < 0) {
        *why = errno == ENOENT ? "no such folder" : std::strerror(errno);
        temporary->clear();
    }
    return fd;
}

}  // namespace

bool OutputFileOpen(const char* path, OutputFile* out, std::string* why)
{
    *out = OutputFile();
    OutputKind kind;
    mode_t mode = 0644;
    if (!ResolveOutput(path, &out->Target, &kind, &mode, why))
        return false;
    if (kind == OutputStandard) {
        out->File = stdout;
        out->Standard = true;
        return true;
    }
    if (kind == OutputDirect) {
        out->File = std::fopen(out->Target.c_str(), "wb");
        if (!out->File)
            *why = std::strerror(errno);
        return out->File != nullptr;
    }
    int fd = MakeTemporary(out->Target, &out->Temporary, why);
    if (fd < 0)
        return false;
    fchmod(fd, mode);
    out->File = fdopen(fd, "wb");
    if (!out->File) {
        *why = std::strerror(errno);
        close(fd);
        unlink(out->Temporary.c_str());
        out->Temporary.clear();
        return false;
    }
    return true;
}

bool OutputFileCheck(const char* path, std::string* why)
{
    std::string target;
    OutputKind kind;
    mode_t mode = 0644;
    if (!ResolveOutput(path, &target, &kind, &mode, why))
        return false;
    if (kind != OutputRegular)
        return true;
    std::string temporary;
    int fd = MakeTemporary(target, &temporary, why);
    if (fd < 0)
        return false;
    close(fd);
    unlink(temporary.c_str());
    return true;
}
