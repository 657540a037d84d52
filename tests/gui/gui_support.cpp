/*
 * Gives the window tests a sealed-off home, serial ports to choose and ways to work the window as
 * a user would. Input goes out through shell commands that run xdotool, so it only reaches the
 * widgets once the caller runs the event loop again with PumpUntil or PumpFor. Close requests,
 * title lookups and title reads use a second X connection shared by those helpers. The log, the
 * dialogs and the widgets are read straight from this process, so those helpers need the window's
 * globals to exist. Screenshots are left to ImageMagick.
 */
#include "gui_support.h"

#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Window.H>
#include <FL/x.H>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "app/updater_ui.h"

namespace {

void RemoveTree(const std::string& path)
{
    std::string command = "rm -rf '" + path + "'";
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", path.c_str());
}

// A failing command marks the test failed but only leaves this function: the ASSERT macros return
// from it, and the caller carries on.
void Run(const std::string& command)
{
    int status = std::system(command.c_str());
    ASSERT_EQ(status, 0) << command;
}

}  // namespace

TempHome::TempHome()
{
    // ROZ_GUI_HOME (scripts/doc-pictures.sh): a home with the name a
    // technician would see in the pictures, made for the test and removed
    // after it; a folder that is already there is never taken (nor removed).
    const char* named = std::getenv("ROZ_GUI_HOME");
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array that lives
    // until path_ has copied it.
    char pattern[] = "/tmp/roz-gui-home-XXXXXX";
    const char* made = nullptr;
    if (named && *named) {
        if (mkdir(named, 0700) == 0)
            made = named;
        else
            ADD_FAILURE() << "ROZ_GUI_HOME " << named << " cannot be made (it must not exist yet)";
    } else {
        made = mkdtemp(pattern);
        if (!made)
            ADD_FAILURE() << "mkdtemp failed";
    }
    // After a failure the test still runs on, so HOME must not stay at the user's own folder. A
    // path that does not exist takes its place.
    path_ = made ? made : "/nonexistent";
    // The flags tell an unset variable from an empty one, so that the destructor can unset it
    // again. The values are copied because the setenv calls below may invalidate what getenv
    // returned.
    if (const char* home = std::getenv("HOME")) {
        hadHome_ = true;
        oldHome_ = home;
    }
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME")) {
        hadXdg_ = true;
        oldXdg_ = xdg;
    }
    if (const char* data = std::getenv("XDG_DATA_HOME")) {
        hadXdgData_ = true;
        oldXdgData_ = data;
    }
    setenv("HOME", path_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (path_ + "/.config").c_str(), 1);
    setenv("XDG_DATA_HOME", (path_ + "/.local/share").c_str(), 1);
}

TempHome::~TempHome()
{
    if (hadHome_)
        setenv("HOME", oldHome_.c_str(), 1);
    else
        unsetenv("HOME");
    if (hadXdg_)
        setenv("XDG_CONFIG_HOME", oldXdg_.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
    if (hadXdgData_)
        setenv("XDG_DATA_HOME", oldXdgData_.c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
    RemoveTree(path_);
}

std::string TempHome::RunLogDir() const
{
    return path_ + "/.local/share/roz4400/run-logs";
}

std::string TempHome::PrefsPath() const
{
    return path_ + "/.fltk/dudavovu/dudavovu.prefs";
}

// mkdir makes one level at a time, hence two calls; their results are ignored because the folders
// may already be there. The old content is replaced, and writing "" leaves an empty file, which
// ReadPrefs reports just like a missing one.
void TempHome::WritePrefs(const std::string& content) const
{
    mkdir((path_ + "/.fltk").c_str(), 0700);
    mkdir((path_ + "/.fltk/dudavovu").c_str(), 0700);
    std::ofstream out(PrefsPath(), std::ios::binary);
    out << content;
}

std::string TempHome::ReadPrefs() const
{
    std::ifstream in(PrefsPath(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

PtyPort::PtyPort()
{
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    // The slave cannot be opened until grantpt and unlockpt have succeeded. On failure path_ stays
    // empty, and a master that did open is still closed by the destructor.
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        ADD_FAILURE() << "no pseudo-terminal";
        return;
    }
    path_ = ptsname(master_);
}

PtyPort::~PtyPort()
{
    if (master_ >= 0)
        close(master_);
}

std::string PtyPort::Label() const
{
    return path_.compare(0, 5, "/dev/") == 0 ? path_.substr(5) : path_;
}

// The condition is tested before any event is handled, so one that already holds returns at once,
// and it gets a last test after the limit. The short wait lets changes that come without an event
// be noticed too.
bool PumpUntil(const std::function<bool()>& done, double limitSeconds)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(limitSeconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return done();
        Fl::wait(0.02);
    }
    return true;
}

void PumpFor(double seconds)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end)
        Fl::wait(0.02);
}

bool WindowViewable(Fl_Window* window)
{
    if (!window->shown() || !fl_xid(window))
        return false;
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(fl_display, fl_xid(window), &attributes))
        return false;
    // IsViewable means that the window and all its ancestors are mapped; a mapped window inside an
    // unmapped one does not count.
    return attributes.map_state == IsViewable;
}

// A widget's x() and y() count from its enclosing window, while a window's own position is already
// in x_root() and y_root(), so its offset is 0. Example: in a window at 100,50, a button at 20,30
// sized 80x20 has its centre at 160,90.
static void RootCentre(Fl_Widget* widget, int* x, int* y)
{
    Fl_Window* window = widget->as_window() ? widget->as_window() : widget->window();
    int wx = widget->as_window() ? 0 : widget->x();
    int wy = widget->as_window() ? 0 : widget->y();
    *x = window->x_root() + wx + widget->w() / 2;
    *y = window->y_root() + wy + widget->h() / 2;
}

void ClickWidget(Fl_Widget* widget)
{
    int x, y;
    RootCentre(widget, &x, &y);
    Run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1");
}

// The key text goes to the shell unquoted, so "ctrl+a BackSpace" becomes two arguments and the
// keys are pressed in that order.
void PressKeyOver(Fl_Widget* widget, const char* key)
{
    int x, y;
    RootCentre(widget, &x, &y);
    Run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " key " + key);
}

void TypeOver(Fl_Widget* widget, const std::string& text)
{
    int x, y;
    RootCentre(widget, &x, &y);
    std::string quoted;
    // A single quote cannot stand inside a single-quoted shell string, so each one closes the
    // string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    Run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " type --delay 10 '" + quoted + "'");
}

// The test's own connection to the X server, never the toolkit's: a call
// on the toolkit's connection from the test's thread can read the program's
// events into that connection's queue while its GUI thread sleeps in
// select on the socket, and an event queued so waits until something else
// wakes it (a close request unseen for good when nothing does).
static Display* TestDisplay()
{
    // Opened on the first call and kept for the life of the process. A failed open is kept as
    // well, so callers check for null.
    static Display* own = XOpenDisplay(nullptr);
    return own;
}

void RequestClose(unsigned long xid)
{
    Display* display = TestDisplay();
    ASSERT_NE(display, nullptr);
    XEvent event;
    std::memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = xid;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window, which may be another process.
    XSendEvent(display, xid, False, NoEventMask, &event);
    // Xlib buffers requests, and nothing after this would push the event out, so without the flush
    // it could stay unsent.
    XFlush(display);
}

unsigned long FindWindowByTitle(const char* title)
{
    Display* display = TestDisplay();
    if (!display)
        return 0;
    Window root, parent, *children = nullptr;
    unsigned int count = 0;
    unsigned long found = 0;
    // Only direct children of the root are looked at, which suffices while no window manager wraps
    // windows in frames of its own.
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count && !found; ++i) {
            char* name = nullptr;
            if (XFetchName(display, children[i], &name) && name) {
                if (std::strcmp(name, title) == 0)
                    found = children[i];
                XFree(name);
            }
        }
        if (children)
            XFree(children);
    }
    return found;
}

std::string LogText()
{
    // text() hands back a malloc'd copy of the buffer, which the caller must free.
    char* text = LogBuffer->text();
    std::string copy = text;
    free(text);
    return copy;
}

// The address field has four hex digits and no extended address records are written, so the bytes
// must fit in 64 KiB. Empty input gives just the end record.
void WriteHexFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path);
    for (std::size_t offset = 0; offset < bytes.size(); offset += 16) {
        std::size_t count = std::min<std::size_t>(16, bytes.size() - offset);
        unsigned sum = static_cast<unsigned>(count) + ((offset >> 8) & 0xFF) + (offset & 0xFF);
        char line[64];
        std::snprintf(line, sizeof line, ":%02X%04X00", static_cast<unsigned>(count),
                      static_cast<unsigned>(offset));
        out << line;
        for (std::size_t i = 0; i < count; ++i) {
            std::snprintf(line, sizeof line, "%02X", bytes[offset + i]);
            out << line;
            sum += bytes[offset + i];
        }
        // The checksum brings the sum of all bytes in the record to 0 modulo 256. One byte 01 at
        // address 0 sums to 01+00+00+01 = 02, giving FE and the line :0100000001FE. The outer mask
        // turns 0x100 into 00 when the sum is already a multiple of 256.
        std::snprintf(line, sizeof line, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
        out << line;
    }
    out << ":00000001FF\n";
}

std::vector<uint8_t> RandomBytes(std::size_t count, uint32_t seed)
{
    // The standard fixes this generator's sequence, so a seed gives the same bytes on every run
    // and a failure can be repeated.
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(count);
    for (uint8_t& b : bytes)
        b = static_cast<uint8_t>(random());
    return bytes;
}

std::string GuiOutputDir()
{
    std::string dir = ROZ_GUI_OUTPUT_DIR;
    mkdir(dir.c_str(), 0755);
    return dir;
}

bool SaveScreenshot(unsigned long xid, const std::string& path)
{
    std::string command = "import -window " + std::to_string(xid) + " '" + path + "'";
    return std::system(command.c_str()) == 0;
}

std::string WindowTitleOnServer(unsigned long xid)
{
    Display* display = TestDisplay();
    if (!display)
        return "";
    Atom name = XInternAtom(display, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    // The length 1024 counts 32-bit units, so up to 4096 bytes of title are read. A missing
    // property or one of another type leaves the title empty.
    if (XGetWindowProperty(display, xid, name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    return title;
}

bool SaveScreenshotWithTitle(unsigned long xid, const std::string& path)
{
    // No window manager runs under Xvfb, so nothing draws a title bar: draw
    // one above the window's picture from the title the X server holds for
    // the window (_NET_WM_NAME, what a window manager shows).
    std::string title = WindowTitleOnServer(xid);
    std::string quoted;
    for (char c : title)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    std::string body = path + ".body.png";
    // The && skips convert when the window could not be captured. -append stacks the 24-pixel
    // strip on top of the picture, so the result is that much taller than the window.
    std::string command = "import -window " + std::to_string(xid) + " '" + body + "' && " +
                          "convert -size 481x24 xc:'#c8c8d0' -font DejaVu-Sans -pointsize 13 -fill black "
                          "-annotate +8+17 '" + quoted + "' '" + body + "' -append '" + path + "'";
    bool saved = std::system(command.c_str()) == 0;
    // The intermediate picture is removed whether or not the commands worked.
    std::remove(body.c_str());
    return saved;
}

Fl_Window* ModalDialog()
{
    for (Fl_Window* window = Fl::first_window(); window; window = Fl::next_window(window))
        if (window != TheUi->MainWindow && window->modal() && window->shown() && window->visible())
            return window;
    return nullptr;
}

// The group itself is not tested. A child is tested before its own children, so a matching group
// wins over anything inside it, and siblings are taken in child order.
Fl_Widget* FindWidget(Fl_Group* group, const std::function<bool(Fl_Widget*)>& match)
{
    for (int i = 0; i < group->children(); ++i) {
        Fl_Widget* child = group->child(i);
        if (match(child))
            return child;
        if (Fl_Group* inner = child->as_group())
            if (Fl_Widget* found = FindWidget(inner, match))
                return found;
    }
    return nullptr;
}
