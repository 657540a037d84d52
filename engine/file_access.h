// Files by name. Every path inside the programs is UTF-8 text; this is the
// one place where a path crosses into the system. On POSIX a path is bytes
// and goes through unchanged (file_access_posix.cpp); on Windows it crosses
// as UTF-16 to the wide-character calls, so that any name a user can have
// opens, not only those of the system's legacy code page
// (file_access_win32.cpp).
#pragma once

#include <cstdio>
#include <filesystem>
#include <system_error>

// fopen with a UTF-8 path; the file is never inherited by a program
// started while it is open (close-on-exec, or not inheritable on Windows).
std::FILE* FileOpenUtf8(const char* path, const char* mode);

// Renames `from` to `to`, replacing `to` when it exists. True on success.
bool FileReplaceUtf8(const char* from, const char* to);

// Removes a file. True on success.
bool FileRemoveUtf8(const char* path);

// std::filesystem::status with a UTF-8 path (a name that is not valid UTF-8
// gives not_found and an error, never an exception).
std::filesystem::file_status FileStatusUtf8(const char* path, std::error_code& error);
