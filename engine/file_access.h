// Files by name. Every path inside the programs is UTF-8 text; this is the
// one place where a path crosses into the system. On POSIX a path is bytes
// and goes through unchanged (file_access_posix.cpp); on Windows it crosses
// as UTF-16 to the wide-character calls, so that any name a user can have
// opens, not only those of the system's legacy code page
// (file_access_win32.cpp).
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

// Opens the null device on each of standard input, output and error that
// the program was started without, so that no file or port opened later
// takes their place (a closed standard output would make the serial port
// the log's destination). Called first thing by every program. Does nothing
// on Windows, whose handles are not numbered from 0.
void OpenMissingStandardFiles();

// fopen with a UTF-8 path; the file is never inherited by a program
// started while it is open (close-on-exec, or not inheritable on Windows).
std::FILE* FileOpenUtf8(const char* path, const char* mode);

// Renames `from` to `to`, replacing `to` when it exists. True on success.
bool FileReplaceUtf8(const char* from, const char* to);

// Removes a file. True on success.
bool FileRemoveUtf8(const char* path);

// A file that receives a result whole or not at all (the read-back file of
// -readflash). "-" is standard output; a symbolic link is followed to its
// target; a FIFO or a character device is written directly; a regular file,
// or a name not there yet, is written under a temporary name made by
// mkstemp in the target's folder and renamed over it only when complete.
// Nothing that is not a regular file is ever renamed over.
struct OutputFile {
    std::FILE* File = nullptr;
    std::string Target;     // where the result lands (a link's target)
    std::string Temporary;  // "" when written directly
    bool Standard = false;  // standard output: flushed, never closed
};

// Opens the output for `path`. False, with `why` in a few words ("no such
// folder", "it is a folder"), when it cannot be written.
bool OutputFileOpen(const char* path, OutputFile* out, std::string* why);

// Checks that `path` can be opened as an output without creating or
// changing anything there for good (a FIFO is not opened, since that waits
// for its reader). False with `why` when it cannot.
bool OutputFileCheck(const char* path, std::string* why);

// Completes the output: closes it and renames the temporary file over the
// target. False when any write failed; the temporary file is then removed.
bool OutputFileCommit(OutputFile* out);

// Gives up the output: closes it and removes the temporary file.
void OutputFileDiscard(OutputFile* out);

// std::filesystem::status with a UTF-8 path (a name that is not valid UTF-8
// gives not_found and an error, never an exception).
std::filesystem::file_status FileStatusUtf8(const char* path, std::error_code& error);
