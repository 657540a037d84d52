// The serial link's platform half on POSIX terminals (termios): USB-serial
// adapters (FTDI, CP210x, CH340, CDC-ACM), built-in UARTs and pseudo-terminals.
//
// The port is opened exclusively (an advisory flock plus TIOCEXCL), put in raw
// mode 8N1 with XON/XOFF in both directions, DTR and RTS cleared and HUPCL
// cleared so that closing the port does not pulse the lines that reset the
// target. A port that another program marked exclusive (which the superuser's
// open does not refuse) counts as in use, and only our own mark is removed
// on close. The search's probe (ctx->ProbeOnly) leaves DTR and RTS as they
// are and puts the port's settings and modem lines back when it closes a
// port without a boot loader on it. A read sleeps in poll until the first
// byte comes or the wait its caller gives has passed, returns everything
// already received in one read() call, and never spins when the line has
// gone away.
//
// A port that goes away (USB adapter unplugged, or a device that powers its
// own adapter losing power) hangs up: poll reports POLLHUP or POLLERR, reads
// and writes fail with EIO, ENXIO or ENODEV. The port is then marked lost and
// no call waits on it any more. Closing waits for pending output only while
// it moves, then drops the rest: a port whose output is held (an XOFF from a
// device that then went silent) would otherwise hold close() for the
// driver's closing time (30 s).
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/serial.h>
#endif

#include "engine/hooks.h"
#include "engine/isp_context.h"
#include "engine/serial/port_discovery.h"
#include "engine/serial/serial.h"
#include "engine/serial/serial_platform.h"
#include "engine/serial/usb_latency.h"

struct SerialPort {
    int fd = -1;
    bool Lost = false;  // the port went away: no call waits on it any more
    bool OwnExclusiveMark = false;  // TIOCEXCL set by us, cleared again on close
    bool SettingsSaved = false;     // Saved and SavedLines hold the port as found
    termios Saved{};
    int SavedLines = 0;
    bool LinesSaved = false;
};

// The descriptor of the open port, for SerialCloseFromSignal. Whoever swaps
// it to -1 first owns the close, so the port is closed exactly once.
static std::atomic<int> OpenPortFd{-1};
// Whether the open port carries our own exclusive mark, which even a close
// from a signal handler removes (a pseudo-terminal would keep it).
static std::atomic<bool> OpenPortMarked{false};
static_assert(std::atomic<int>::is_always_lock_free, "signal-safe port descriptor");

static int PortFd(IspContext* ctx) { return ctx->SerialHandle ? ctx->SerialHandle->fd : -1; }

// ---------------------------------------------------------------------------
// A port that went away.

// The errors of a terminal whose device is gone (hung up, unplugged).
static bool LossError(int error) { return error == EIO || error == ENXIO || error == ENODEV; }

static void MarkLost(IspContext* ctx, const char* detail)
{
    SerialPort* port = ctx->SerialHandle;
    if (!port || port->Lost)
        return;
    port->Lost = true;
    ReportPortLost(ctx, detail);
}

static bool LocalLost(IspContext* ctx) { return ctx->SerialHandle && ctx->SerialHandle->Lost; }

// Output written but not yet sent by the driver; 0 when the port cannot
// tell (a pseudo-terminal hands every byte on at once; a hung-up port
// answers EIO).
static int PendingOutput(int fd)
{
    int pending = 0;
    return ioctl(fd, TIOCOUTQ, &pending) == 0 && pending > 0 ? pending : 0;
}

// Drops output the driver still holds, so that close() has nothing to wait
// for. Where the driver still reports bytes pending after that (held in a
// UART that does flow control itself), the port's closing wait is switched
// off as well; only the superuser may do that, elsewhere the call fails
// harmlessly. Async-signal-safe (ioctl only).
static void DropPendingOutput(int fd)
{
    if (PendingOutput(fd) == 0)
        return;
    tcflush(fd, TCOFLUSH);
#ifdef __linux__
    serial_struct info;
    if (PendingOutput(fd) > 0 && ioctl(fd, TIOCGSERIAL, &info) == 0 &&
        info.closing_wait != ASYNC_CLOSING_WAIT_NONE) {
        info.closing_wait = ASYNC_CLOSING_WAIT_NONE;
        ioctl(fd, TIOCSSERIAL, &info);
    }
#endif
}

// Lets output already written go out before the port closes (the last
// command of a run must reach the device), for as long as it moves; what a
// port held by XOFF, or gone, still holds is then dropped.
static uint32_t PendingOutputOf(const void* port)
{
    return static_cast<uint32_t>(PendingOutput(static_cast<const SerialPort*>(port)->fd));
}

static void DrainBeforeClose(SerialPort* port)
{
    WaitWhileOutputMoves(PendingOutputOf, port, &port->Lost);
    DropPendingOutput(port->fd);
}

// ---------------------------------------------------------------------------
// Baud rates.

struct StandardRate {
    long Rate;
    speed_t Code;
};

static const StandardRate StandardRates[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},
    {150, B150},       {200, B200},       {300, B300},       {600, B600},
    {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
    {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
    {115200, B115200}, {230400, B230400},
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B500000
    {500000, B500000},
#endif
#ifdef B576000
    {576000, B576000},
#endif
#ifdef B921600
    {921600, B921600},
#endif
#ifdef B1000000
    {1000000, B1000000},
#endif
#ifdef B1500000
    {1500000, B1500000},
#endif
#ifdef B2000000
    {2000000, B2000000},
#endif
#ifdef B3000000
    {3000000, B3000000},
#endif
};

static bool FindStandardRate(long rate, speed_t* code)
{
    for (const StandardRate& entry : StandardRates) {
        if (entry.Rate == rate) {
            *code = entry.Code;
            return true;
        }
    }
    return false;
}

// Any other rate goes through the kernel's termios2 interface (BOTHER). Its
// header <asm/termbits.h> cannot live beside <termios.h>, so the layout and
// request numbers are declared here for the architectures whose kernel uses
// the generic layout; elsewhere only the standard rates are offered.
#if defined(__linux__) && (defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || \
                           defined(__arm__) || defined(__riscv))
struct KernelTermios2 {
    tcflag_t c_iflag;
    tcflag_t c_oflag;
    tcflag_t c_cflag;
    tcflag_t c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    speed_t c_ispeed;
    speed_t c_ospeed;
};
static const tcflag_t KernelCbaud = 0010017;
static const tcflag_t KernelBother = 0010000;
static const int KernelIbshift = 16;

static int SetCustomRate(int fd, long rate)
{
    KernelTermios2 settings;
    if (ioctl(fd, _IOR('T', 0x2A, KernelTermios2), &settings) != 0)
        return -1;
    settings.c_cflag &= ~(KernelCbaud | (KernelCbaud << KernelIbshift));
    settings.c_cflag |= KernelBother | (KernelBother << KernelIbshift);
    settings.c_ispeed = static_cast<speed_t>(rate);
    settings.c_ospeed = static_cast<speed_t>(rate);
    return ioctl(fd, _IOW('T', 0x2B, KernelTermios2), &settings);
}
#else
static int SetCustomRate(int, long)
{
    errno = EINVAL;
    return -1;
}
#endif

// Raw 8N1, XON/XOFF both ways, no modem-line flow control, no hang-up on
// close, reads that never block (VMIN 0, VTIME 0; waiting is done by poll).
// Returns 0, or -1 with errno set.
static int ConfigureLine(int fd, const char* rateText)
{
    long rate = rateText ? std::atol(rateText) : 0;
    if (rate <= 0 || rate > INT_MAX) {
        errno = EINVAL;
        return -1;
    }
    termios settings;
    if (tcgetattr(fd, &settings) != 0)
        return -1;
    settings.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                               ICRNL | IXANY | INPCK | IGNPAR);
#ifdef IUCLC
    settings.c_iflag &= ~static_cast<tcflag_t>(IUCLC);
#endif
    settings.c_iflag |= IXON | IXOFF;
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | HUPCL);
#ifdef CRTSCTS
    settings.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
#endif
#ifdef CMSPAR
    settings.c_cflag &= ~static_cast<tcflag_t>(CMSPAR);
#endif
    settings.c_cflag |= CS8 | CREAD | CLOCAL;
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;

    speed_t code;
    bool standard = FindStandardRate(rate, &code);
    if (standard) {
        cfsetispeed(&settings, code);
        cfsetospeed(&settings, code);
    }
    if (tcsetattr(fd, TCSANOW, &settings) != 0)
        return -1;
    if (!standard && SetCustomRate(fd, rate) != 0)
        return -1;
    return 0;
}

// ---------------------------------------------------------------------------
// Port access.

// One line after the open failure that says what the user can do about it.
static void PrintOpenHint(const char* name, int error)
{
    if (error == EACCES || error == EPERM) {
        struct stat info;
        const group* owner = stat(name, &info) == 0 ? getgrgid(info.st_gid) : nullptr;
        if (owner && owner->gr_name)
            DiagPrintf(1,
                       "No permission to open %s: add your user to the group '%s' that owns it "
                       "(sudo usermod -aG %s $USER), then log out and in again.\n",
                       name, owner->gr_name, owner->gr_name);
        else
            DiagPrintf(1,
                       "No permission to open %s: add your user to the group that owns it "
                       "(often dialout), then log out and in again.\n",
                       name);
    } else if (error == EBUSY || error == EWOULDBLOCK) {
        DiagPrintf(1,
                   "%s is in use by another program (a terminal program, ModemManager or another "
                   "update): close it and try again.\n",
                   name);
    } else if (error == ENOENT || error == ENXIO || error == ENODEV) {
        std::string present = PresentPortNames();
        if (present.empty())
            DiagPrintf(1,
                       "There is no serial port %s. No serial port is present: a USB adapter "
                       "appears as /dev/ttyUSB0 or /dev/ttyACM0 once it is plugged in.\n",
                       name);
        else
            DiagPrintf(1,
                       "There is no serial port %s. Ports present: %s. A USB adapter appears as "
                       "/dev/ttyUSB0 or /dev/ttyACM0 once it is plugged in.\n",
                       name, present.c_str());
    }
}

static void LocalOpen(IspContext* ctx)
{
    const char* name = ctx->SerialPortName ? ctx->SerialPortName : "";
    // O_NONBLOCK for the open, so a modem port without carrier does not hold
    // it up, and for the writes, which wait with a deadline in poll (an XOFF
    // from the far side must not block a write for ever).
    int fd = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        close(fd);
        fd = -1;
        errno = error;
    }
    int marked = 0;
    if (fd >= 0 && ioctl(fd, TIOCGEXCL, &marked) == 0 && marked) {
        close(fd);  // another program's exclusive mark: in use, left as it is
        fd = -1;
        errno = EBUSY;
    }
    if (fd < 0) {
        int error = errno;
        DiagPrintf(1, "Can't open COM-Port %s ! - Error: %ld\n", name, static_cast<long>(error));
        PrintOpenHint(name, error);
        FailRun(2);
    }
    // Other openers are refused by the kernel too (privileged ones excepted);
    // pseudo-terminal masters and some drivers may not support it.
    SerialPort* port = new SerialPort;
    port->fd = fd;
    port->OwnExclusiveMark = ioctl(fd, TIOCEXCL) == 0;
    OpenPortMarked.store(port->OwnExclusiveMark);
    if (ctx->ProbeOnly) {
        port->SettingsSaved = tcgetattr(fd, &port->Saved) == 0;
        port->LinesSaved = ioctl(fd, TIOCMGET, &port->SavedLines) == 0;  // none on a pseudo-terminal
    }

    ctx->SerialHandle = port;
    OpenPortFd.store(fd);
    DiagPrintf(3, "COM-Port %s opened...\n", name);

    if (ConfigureLine(fd, ctx->BaudRate) != 0) {
        long error = errno;
        DiagPrintf(1, "Can't set baudrate %s ! - Error: %ld", ctx->BaudRate ? ctx->BaudRate : "",
                   error);
        SerialClose(ctx);
        FailRun(3);
    }
    // Both control lines clear until SetControlLines changes them (not in a
    // probe, which moves neither). Fails on pseudo-terminals, which have no
    // modem lines.
    int lines = TIOCM_DTR | TIOCM_RTS;
    if (!ctx->ProbeOnly)
        ioctl(fd, TIOCMBIC, &lines);
    UsbLatencyOpened(name, fd);
}

static void LocalClose(IspContext* ctx)
{
    SerialPort* port = ctx->SerialHandle;
    if (!port)
        return;
    ctx->SerialHandle = nullptr;
    UsbLatencyClosing(port->fd);
    int expected = port->fd;
    // Closed already when SerialCloseFromSignal got there first. The
    // exclusive mark is dropped first: a pseudo-terminal keeps it while its
    // master side lives, and it would refuse the next unprivileged opener.
    // Output still pending goes out first, or is dropped when it does not
    // move, so that close() returns at once.
    if (OpenPortFd.compare_exchange_strong(expected, -1)) {
        DrainBeforeClose(port);
        if (ctx->ProbeOnly && port->SettingsSaved && !port->Lost) {
            // A probed port without a boot loader: as its owner left it.
            tcsetattr(port->fd, TCSANOW, &port->Saved);
            if (port->LinesSaved)
                ioctl(port->fd, TIOCMSET, &port->SavedLines);
        }
        if (port->OwnExclusiveMark)
            ioctl(port->fd, TIOCNXCL);
        close(port->fd);
    }
    delete port;
}

static void LocalCloseFromSignal()
{
    int fd = OpenPortFd.exchange(-1);
    if (fd >= 0) {
        DropPendingOutput(fd);
        if (OpenPortMarked.load())
            ioctl(fd, TIOCNXCL);
        close(fd);
    }
}

static void LocalSetXonXoff(IspContext* ctx, int on)
{
    int fd = PortFd(ctx);
    termios settings;
    int result = -1;
    if (fd < 0)
        errno = EBADF;
    else if (tcgetattr(fd, &settings) == 0) {
        if (on)
            settings.c_iflag |= IXON | IXOFF;
        else
            settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
        result = tcsetattr(fd, TCSANOW, &settings);
    }
    if (result != 0) {
        DiagPrintf(1, "Can't set XonXoff ! - Error: %ld", static_cast<long>(errno));
        FailRun(3);
    }
}

static void LocalPurge(IspContext* ctx)
{
    int fd = PortFd(ctx);
    if (fd >= 0)
        tcflush(fd, TCIOFLUSH);
}

// ---------------------------------------------------------------------------
// The calls of serial_platform.h.

static void LocalSetLines(IspContext* ctx, int dtr, int rts)
{
    int fd = PortFd(ctx);
    if (fd < 0)
        return;
    int line = TIOCM_DTR;
    ioctl(fd, dtr ? TIOCMBIS : TIOCMBIC, &line);
    line = TIOCM_RTS;
    ioctl(fd, rts ? TIOCMBIS : TIOCMBIC, &line);
}

static std::size_t LocalWrite(IspContext* ctx, const void* data, std::size_t length)
{
    int fd = PortFd(ctx);
    if (fd < 0 || PortLost(ctx))
        return 0;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    std::size_t written = 0;
    // The deadline counts from the last byte the port took, so a long write
    // at a low rate is never cut while the line is moving.
    uint32_t lastProgress = PortMilliseconds();
    while (written < length) {
        ssize_t n = write(fd, bytes + written, length - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            lastProgress = PortMilliseconds();
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            if (AbortPending.load() || PortMilliseconds() - lastProgress >= WriteStallMilliseconds)
                return PortWriteStalled;
            pollfd wait = {fd, POLLOUT, 0};
            // Short slices: an abort request is seen at once.
            if (poll(&wait, 1, 10) > 0 && (wait.revents & (POLLHUP | POLLERR | POLLNVAL))) {
                MarkLost(ctx, "hang-up");
                break;
            }
        } else {
            if (n < 0 && LossError(errno))
                MarkLost(ctx, std::strerror(errno));
            break;  // the rest is lost, as with any failed write
        }
    }
    return written;
}

static bool LocalOutputHeld(IspContext* ctx)
{
    int fd = PortFd(ctx);
    if (fd < 0)
        return false;
    // A pseudo-terminal stopped by XOFF offers no room to write; a UART
    // driver takes bytes into its buffer but does not send them.
    pollfd probe = {fd, POLLOUT, 0};
    if (poll(&probe, 1, 0) == 0)
        return true;
    int pending = 0;
    return ioctl(fd, TIOCOUTQ, &pending) == 0 && pending > 0;
}

static void LocalRestartOutput(IspContext* ctx)
{
    int fd = PortFd(ctx);
    if (fd < 0)
        return;
    // TCOON alone only undoes TCOOFF on Linux; output stopped by a received
    // XOFF is restarted when TCOON follows a TCOOFF.
    tcflow(fd, TCOOFF);
    tcflow(fd, TCOON);
}

static std::size_t LocalRead(IspContext* ctx, void* destination, std::size_t maximum, uint32_t wait)
{
    int fd = PortFd(ctx);
    if (fd < 0) {
        PortSleep(wait);
        return 0;
    }
    if (maximum == 0 || PortLost(ctx))
        return 0;
    // What came already is taken without a poll: while data flows (a
    // block's echo after its pause, the rest of an answer) it is
    // nearly always there, and the poll would only cost a system call.
    // Nothing there, an end of file or an error: the poll below waits and
    // tells which.
    ssize_t early = read(fd, destination, maximum);
    if (early > 0)
        return static_cast<std::size_t>(early);
    pollfd ready = {fd, POLLIN, 0};
    int count = poll(&ready, 1, wait > INT_MAX ? INT_MAX : static_cast<int>(wait));
    if (count <= 0)
        return 0;  // nothing within the wait, or a signal
    if (ready.revents & POLLIN) {
        // A hung-up terminal reports POLLIN too; what it still holds is read
        // first, and its end of file then tells the hang-up.
        ssize_t n = read(fd, destination, maximum);
        if (n > 0)
            return static_cast<std::size_t>(n);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return 0;
        if (n < 0 && LossError(errno)) {
            MarkLost(ctx, std::strerror(errno));
            return 0;
        }
    }
    if (ready.revents & (POLLHUP | POLLERR | POLLNVAL)) {
        MarkLost(ctx, "hang-up");
        return 0;
    }
    // End of file without a hang-up, or another read error: a short pause,
    // so that a caller's loop does not spin.
    PortSleep(wait < 1 ? wait : 1);
    return 0;
}

uint32_t PortMilliseconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

static void SleepFor(timespec remaining)
{
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

void PortSleep(uint32_t milliseconds)
{
    SleepFor({static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L});
}

void PortSleepMicroseconds(uint32_t microseconds)
{
    SleepFor({static_cast<time_t>(microseconds / 1000000), static_cast<long>(microseconds % 1000000) * 1000L});
}

const PortBackend LocalPortBackend = {
    LocalOpen,     LocalClose, LocalCloseFromSignal, LocalSetXonXoff,    LocalPurge,
    LocalSetLines, LocalWrite, LocalOutputHeld,      LocalRestartOutput, LocalRead,
    LocalLost,     nullptr,    nullptr,
};
