// What roz4400-gang needs of the system, one file per platform:
// gang_platform_posix.cpp and gang_platform_win32.cpp. Engine processes are
// started from an argument vector (no shell), with pipes for standard
// input, output and error; every call here returns at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct GangChild;

// The program proper (gang_main.cpp), called by the platform's entry with
// the arguments as UTF-8 texts (on Windows from wmain's UTF-16, so that a
// firmware path in any script opens). Returns the exit status.
int GangMain(int argc, char* argv[]);

// Starts args[0] with args. On failure (the program missing or not
// runnable included) returns nullptr with the system's words in *error.
// The child sees the gang's environment and inherits nothing but its three
// pipes. It ends by itself when the gang is gone, whatever ended the gang
// (PR_SET_PDEATHSIG on Linux, a job object closed with the gang on
// Windows): no engine programs unattended.
GangChild* GangSpawn(const std::vector<std::string>& args, std::string* error);

// What the child wrote to standard output (stream 1) or standard error
// (stream 2) since the last call, at most `maximum` bytes: the count, 0
// when nothing is waiting, -1 when the stream has ended.
long GangReadOutput(GangChild* child, int stream, char* buffer, std::size_t maximum);

// Writes a line to the child's standard input. False when it is gone.
bool GangWriteInput(GangChild* child, const char* text);

// True once the child has ended; *status is its exit status, or 128 plus
// the signal that ended it.
bool GangChildEnded(GangChild* child, int* status);

// Ctrl-C for a child: on POSIX the children run in process groups of their
// own and get SIGINT from here; on Windows the child's named stop event
// (ROZ_GANG_STOP) is set, which it takes as a first Ctrl-C. (zozededa, run
// by the gang, stops at a Ctrl-C only while it is still synchronising.)
void GangInterrupt(GangChild* child);

// Ends the child at once (SIGKILL, TerminateProcess).
void GangKill(GangChild* child);

// Releases an ended child's handles and record.
void GangRelease(GangChild* child);

// Calls `handler` (async-signal-safe work only) for every Ctrl-C.
void GangOnInterrupt(void (*handler)());

// Calls `handler` (async-signal-safe work only) when the gang's terminal is
// gone: SIGHUP (a closed terminal or ssh session), or on Windows its console
// window closed (the handler then has a few seconds before the system ends
// the gang).
void GangOnHangUp(void (*handler)());

// A Ctrl-C from inside the gang (the window's Stop): the handler above runs
// as for a Ctrl-C typed, and the children get it through GangInterrupt.
void GangRaiseInterrupt();

uint64_t GangMilliseconds();
void GangSleep(uint32_t milliseconds);

// Sleeps `pause` milliseconds (a Ctrl-C or hang-up cuts it short), then in
// the system until one of `children` writes a stage line (standard error)
// or ends, a Ctrl-C or hang-up comes (the handlers above), or `milliseconds`
// more pass. On POSIX it waits in poll on the children's pipes and a pipe
// the signal handlers write to; a child's log (standard output), which the
// pass that its stage line or end wakes reads as well, wakes it only when
// the gang has not read it for half a second (at once while it comes
// faster than a buffer a pass); a child whose output has
// ended but that has not yet ended is looked at again every few
// milliseconds. When the children wrote nothing during the last pause it
// waits for their output first and sleeps only what is left of the pause
// should they write sooner: it returns at the same moment, woken once
// instead of twice. On Windows the children's pipes cannot be waited on:
// after the pause it sleeps at most 50 ms.
void GangWaitForOutput(const std::vector<GangChild*>& children, uint32_t pause, uint32_t milliseconds);

// True when standard output is a terminal that takes cursor movements
// (in-place status lines).
bool GangStatusInPlace();

// The width of the terminal standard output goes to, in columns; 0 when
// it is not a terminal or does not say. Follows a terminal that changes
// size (SIGWINCH).
int GangTerminalColumns();

// Creates a new file for writing, never one that exists (*exists then
// true), not inherited by the engine processes. nullptr with the system's
// words in *error on failure.
std::FILE* GangCreateFile(const std::string& path, bool* exists, std::string* error);

// The firmware as taken at start, in a file of the gang's own that no one
// else writes: a folder of its own in the temporary folder, the file
// read-only (on Windows also held open against writers). *path is the
// file's path; false with the system's words in *error.
bool GangPrivateCopy(const std::string& bytes, const std::string& name, std::string* path, std::string* error);

// Removes that file and its folder.
void GangRemovePrivateCopy(const std::string& path);

// The folder of the running program (no trailing separator).
std::string GangProgramFolder();

// The console program (zozededa) to run: beside the gang when it is there
// (installed, Windows release), else in the build tree's console/ folder.
std::string GangEngineProgram();

// Creates a folder (its parent exists). True when it exists afterwards.
bool GangMakeFolder(const std::string& path);

// The machine's name (the station's name in the line database by default);
// "station" when the system gives none.
std::string GangHostName();

// The folder where the gang keeps what must outlive it on this machine
// (the line database's spool): $XDG_STATE_HOME/roz4400-gang, else
// ~/.local/state/roz4400-gang (on Windows %LOCALAPPDATA%\roz4400-gang),
// made when missing. Empty when it cannot be made.
std::string GangStateFolder();

// Sets a variable in the gang's own environment, which children inherit.
void GangSetEnvironment(const char* name, const char* value);

// UTC now as ISO 8601 ("2026-12-16T09:21:56Z"), and as a file-name stamp
// ("20261216T092156Z").
std::string GangUtcNow(bool forFileName = false);
