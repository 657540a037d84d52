/*
 * Takes, drops and empties under flock, through the stream's descriptor.
 */
#include "gang/file_lock.h"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

bool LockWholeFile(std::FILE* file)
{
    int result;
    // A signal interrupting the wait restarts it.
    while ((result = flock(fileno(file), LOCK_EX)) != 0 && errno == EINTR) {
    }
    return result == 0;
}

void UnlockWholeFile(std::FILE* file) { flock(fileno(file), LOCK_UN); }

bool EmptyLockedFile(std::FILE* file)
{
    // Otherwise buffered text could land after the cut.
    std::fflush(file);
    return ftruncate(fileno(file), 0) == 0;
}
