// Helpers for the window tests: a throwaway home folder for the preferences,
// pseudo-terminal ports, an event pump, real mouse and key input through
// xdotool, and the window manager's close request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

class Fl_Group;
class Fl_Widget;
class Fl_Window;

// A fresh HOME (and XDG_CONFIG_HOME) for the length of a test, so the user's
// own preferences are never read or written. Removed afterwards.
class TempHome {
public:
    TempHome();
    ~TempHome();
    const std::string& Path() const { return path_; }
    std::string PrefsPath() const;              // where the toolkit keeps the settings
    void WritePrefs(const std::string& content) const;  // raw file content
    std::string ReadPrefs() const;              // "" when there is no file
    std::string RunLogDir() const;              // where the window keeps run logs (XDG_DATA_HOME)

private:
    std::string path_;
    std::string oldHome_;
    std::string oldXdg_;
    std::string oldXdgData_;
    bool hadHome_ = false;
    bool hadXdg_ = false;
    bool hadXdgData_ = false;
};

// A pseudo-terminal whose slave is a serial port nobody answers on.
class PtyPort {
public:
    PtyPort();
    ~PtyPort();
    const std::string& DevicePath() const { return path_; }  // /dev/pts/N
    std::string Label() const;                                // pts/N

private:
    int master_ = -1;
    std::string path_;
};

// Runs the event loop until done() holds or the limit (a guard against a
// hang, not a timing check) has passed. Returns done().
bool PumpUntil(const std::function<bool()>& done, double limitSeconds = 60.0);
void PumpFor(double seconds);

// The X window behind a shown FLTK window is mapped and viewable.
bool WindowViewable(Fl_Window* window);

// Real input through the X server (XTEST, via xdotool).
void ClickWidget(Fl_Widget* widget);
void PressKeyOver(Fl_Widget* widget, const char* key);  // pointer over it, then the key
void TypeOver(Fl_Widget* widget, const std::string& text);  // pointer over it, then the text typed

// Sends the window manager's close request (WM_DELETE_WINDOW) to a window.
void RequestClose(unsigned long xid);
// Finds a top-level window by its title on the tests' display; 0 if none.
unsigned long FindWindowByTitle(const char* title);

// The whole log text.
std::string LogText();

// Writes bytes as an Intel HEX file loading at address 0.
void WriteHexFile(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> RandomBytes(std::size_t count, uint32_t seed);

// Where screenshots go (the build folder's gui-output).
std::string GuiOutputDir();

// Saves one window's picture as PNG.
bool SaveScreenshot(unsigned long xid, const std::string& path);
// The title the X server holds for a window (_NET_WM_NAME, UTF-8).
std::string WindowTitleOnServer(unsigned long xid);
// The window's picture with a title bar drawn above it from that title.
bool SaveScreenshotWithTitle(unsigned long xid, const std::string& path);

// A shown dialog of this process (a modal window; a tooltip is none), or
// nullptr.
Fl_Window* ModalDialog();

// The first widget in the group (depth first) that matches, or nullptr.
Fl_Widget* FindWidget(Fl_Group* group, const std::function<bool(Fl_Widget*)>& match);
