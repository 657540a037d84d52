/*
 * Locks, empties and unlocks an open stdio file through the descriptor beneath it.
 */
#include "gang/file_lock.h"

#include <io.h>
#include <windows.h>

static HANDLE FileHandle(std::FILE* file) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))); }

bool LockWholeFile(std::FILE* file)
{
    OVERLAPPED at = {};
    // Waits while another handle holds a lock.
    return LockFileEx(FileHandle(file), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &at) != 0;
}

void UnlockWholeFile(std::FILE* file)
{
    OVERLAPPED at = {};
    UnlockFileEx(FileHandle(file), 0, MAXDWORD, MAXDWORD, &at);
}

bool EmptyLockedFile(std::FILE* file)
{
    // Bytes still buffered would otherwise reach the file after the cut.
    std::fflush(file);
    return _chsize_s(_fileno(file), 0) == 0;
}
