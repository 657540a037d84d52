// The Linux side of running the Windows programs under Wine, shared by the
// Wine tests (tests/windows/) and the Wine benchmark (bench/wine_window_bench):
// processes, the prefix's paths and COM devices, the window's settings file
// in the prefix, and the window driven through the X server as a person
// would (xdotool clicks and keys, the log read through the clipboard with
// xclip). No test framework here, so a benchmark can use it as it is.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

std::string Env(const char* name);

// $WINEPREFIX/dosdevices/NAME: where Wine looks up a DOS device such as com3.
std::string DosDevice(const std::string& name);

// Z:\ path of a Unix file, as a Windows program sees it under Wine.
std::string WindowsPath(const std::string& unixPath);

// Runs a shell command; returns its standard output (and its status).
std::string Shell(const std::string& command, int* status = nullptr);

// A file's whole content ("" when it cannot be read).
std::string ReadText(const std::string& path);

// An argument vector for exec/spawn: pointers into words (which must outlive
// it), ending in nullptr.
std::vector<char*> ArgvOf(const std::vector<std::string>& words);

// A background process, its standard output and error in a file (or
// nowhere); ended by its id when its owner is done with it.
class Child {
public:
    explicit Child(const std::vector<std::string>& args, const std::string& outputFile = "");
    ~Child() { Stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Started and not yet seen to end.
    bool Running() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }
    // Waits up to `milliseconds` for the process to end by itself; its exit
    // status (128 + the signal's number after a signal), also on every later
    // call; -1 while it runs (or when it never started).
    int Wait(int milliseconds);
    // User and system time of the ended process and its threads.
    double CpuSeconds() const { return cpuSeconds_; }
    void Stop();

private:
    void Reaped(int status, double cpuSeconds);

    pid_t pid_ = -1;
    int status_ = -1;
    double cpuSeconds_ = 0;
};

// --- the window's settings in the prefix ------------------------------------

// The folder of the prefix's per-user application data (%APPDATA%); "" when
// the prefix has none yet.
std::string AppDataDir();
// %APPDATA%\dudavovu\dudavovu.prefs, where the window keeps its settings.
std::string PrefsPath();
// The preferences file's spelling of a value: backslashes doubled, line
// ends as \n and \r, every other control byte and every byte from 0x7F on
// (UTF-8 text among them) as three octal digits (the toolkit's encoding).
std::string PrefsEncoded(const std::string& value);
// Writes a preferences file with the three keys, as the window would, in
// `appDataDir` (the prefix's AppDataDir() when empty); false when there is
// no such folder or the file cannot be written.
bool WritePrefs(const std::string& file, const std::string& folder, const std::string& port,
                const std::string& appDataDir = "");
// The value of one key in the preferences file's text, decoded ("" when
// absent): \\, \n, \r and the three octal digits.
std::string PrefsValue(const std::string& prefs, const std::string& key);

// --- the window on the X display ---------------------------------------------

// The visible top-level window titled exactly `title`; 0 when there is none.
unsigned long FindShownWindow(const std::string& title);
// A click at a point in the window's own (client) coordinates. Without
// xdotool's --sync: it waits for a motion event, which never comes when the
// pointer is already there.
void ClickInWindow(unsigned long xid, int x, int y);
// Keys as xdotool names them ("ctrl+a ctrl+c", "Return").
void PressKeys(const std::string& keys);
// The whole text of a text pane: a click into it at (x, y), Ctrl+A and
// Ctrl+C, then the clipboard (xclip), carriage returns removed.
std::string TextThroughClipboard(unsigned long xid, int x, int y);

void SleepMs(int milliseconds);
