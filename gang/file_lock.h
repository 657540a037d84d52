// A whole file locked against the other processes that lock it (the line
// database's spool, which several gangs of one station may share), one
// file per platform: file_lock_posix.cpp (flock), file_lock_win32.cpp
// (LockFileEx).
#pragma once

#include <cstdio>

// Waits until this process holds the lock on the open file.
bool LockWholeFile(std::FILE* file);
void UnlockWholeFile(std::FILE* file);

// Cuts the open (locked) file to nothing.
bool EmptyLockedFile(std::FILE* file);
