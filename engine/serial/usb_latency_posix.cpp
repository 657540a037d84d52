// Low latency for USB serial adapters on Linux (see usb_latency.h).
//
// Two settings, both put back when the port closes:
// - the driver's low-latency flag (TIOCGSERIAL/TIOCSSERIAL with
//   ASYNC_LOW_LATENCY), which the FTDI driver turns into a 1 ms latency timer
//   and other drivers into prompt delivery of received bytes;
// - the adapter's latency_timer in sysfs (FTDI adapters:
//   /sys/class/tty/ttyUSB0/device/latency_timer), set to 1 ms where it is
//   writable and above 1.
// A port that has neither (a pseudo-terminal, a built-in UART, another
// system) is used as it is; one line at level 3 says what was done.
#include "engine/serial/usb_latency.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/serial.h>
#endif

#include "engine/hooks.h"

namespace {

// What the open changed, for the close to put back. One port at a time.
struct LatencyChanges {
    bool LowLatencySet = false;
    std::string TimerPath;  // empty: the timer was not changed
    int OldTimer = 0;
};
LatencyChanges Changes;

std::string SysfsRoot = "/sys";

#if defined(__linux__)
// Sets (or clears) the low-latency flag; true when the driver took it.
// *wasSet tells whether it was set before.
bool SetLowLatencyFlag(int fd, bool on, bool* wasSet)
{
    serial_struct settings;
    std::memset(&settings, 0, sizeof settings);
    if (ioctl(fd, TIOCGSERIAL, &settings) != 0)
        return false;
    if (wasSet)
        *wasSet = (settings.flags & ASYNC_LOW_LATENCY) != 0;
    if (on)
        settings.flags |= ASYNC_LOW_LATENCY;
    else
        settings.flags &= ~ASYNC_LOW_LATENCY;
    return ioctl(fd, TIOCSSERIAL, &settings) == 0;
}
#else
bool SetLowLatencyFlag(int, bool, bool*) { return false; }
#endif

// The sysfs latency_timer of the tty that portName leads to (a link such as
// /dev/serial/by-id/... is followed).
std::string TimerPathFor(const char* portName)
{
    char real[PATH_MAX];
    const char* path = realpath(portName, real) ? real : portName;
    const char* slash = std::strrchr(path, '/');
    std::string tty = slash ? slash + 1 : path;
    return SysfsRoot + "/class/tty/" + tty + "/device/latency_timer";
}

bool ReadTimer(const std::string& path, int* value)
{
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file)
        return false;
    bool ok = std::fscanf(file, "%d", value) == 1;
    std::fclose(file);
    return ok;
}

bool WriteTimer(const std::string& path, int value)
{
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);  // as a shell's ">" does
    if (fd < 0)
        return false;
    char text[16];
    int length = std::snprintf(text, sizeof text, "%d\n", value);
    bool ok = write(fd, text, static_cast<size_t>(length)) == length;
    return close(fd) == 0 && ok;
}

}  // namespace

void UsbLatencyOpened(const char* portName, std::intptr_t port)
{
    int fd = static_cast<int>(port);
    Changes = LatencyChanges();
    bool wasSet = false;
    bool flag = SetLowLatencyFlag(fd, true, &wasSet);
    Changes.LowLatencySet = flag && !wasSet;

    std::string timerPath = TimerPathFor(portName ? portName : "");
    int timer = 0;
    bool haveTimer = ReadTimer(timerPath, &timer);
    bool timerLowered = haveTimer && timer > 1 && WriteTimer(timerPath, 1);
    if (timerLowered) {
        Changes.TimerPath = timerPath;
        Changes.OldTimer = timer;
    }

    char flagText[64];
    std::snprintf(flagText, sizeof flagText, "%s",
                  !flag ? "refused" : wasSet ? "already on" : "on");
    char timerText[96];
    if (timerLowered)
        std::snprintf(timerText, sizeof timerText, "latency timer %d -> 1 ms", timer);
    else if (haveTimer)
        std::snprintf(timerText, sizeof timerText, "latency timer %d ms%s", timer,
                      timer > 1 ? " (not writable)" : "");
    else
        std::snprintf(timerText, sizeof timerText, "no latency timer");
    DiagPrintf(3, "Low latency: driver flag %s, %s%s\n", flagText, timerText,
               !flag && !haveTimer ? " (not a USB serial adapter; the port is used as it is)" : "");
}

void UsbLatencyClosing(std::intptr_t port)
{
    int fd = static_cast<int>(port);
    if (Changes.LowLatencySet)
        SetLowLatencyFlag(fd, false, nullptr);
    if (!Changes.TimerPath.empty())
        WriteTimer(Changes.TimerPath, Changes.OldTimer);
    if (Changes.LowLatencySet || !Changes.TimerPath.empty())
        DiagPrintf(3, "Low latency: settings put back\n");
    Changes = LatencyChanges();
}

void SetUsbLatencyRootForTest(const char* root) { SysfsRoot = root ? root : "/sys"; }
