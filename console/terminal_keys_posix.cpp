// The terminal's keyboard on POSIX (-term, engine/terminal.cpp): standard
// input in raw mode when it is a terminal (every key as typed, no echo, no
// line editing; Ctrl-C, Ctrl-Q and Ctrl-S arrive as bytes, not as a signal
// or flow control), read without waiting. Output processing stays as it was,
// so the log around the terminal keeps its line ends.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "console/console_platform.h"

namespace {

// Raw is set before the terminal is changed and read by TerminalKeysEnd,
// which a signal handler may call at any moment.
volatile std::sig_atomic_t Raw = 0;
termios Saved;

}  // namespace

void TerminalKeysBegin()
{
    if (Raw || !isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &Saved) != 0)
        return;
    tcflush(STDIN_FILENO, TCIFLUSH);  // keys typed during the update are not for the new code
    termios raw = Saved;
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    Raw = 1;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0)
        Raw = 0;
}

int TerminalKeysRead(unsigned char* buffer, int maximum)
{
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int ready = poll(&p, 1, 0);
    if (ready < 0)
        return errno == EINTR ? 0 : -1;
    if (ready == 0)
        return 0;
    if (p.revents & POLLNVAL)
        return -1;
    ssize_t count = read(STDIN_FILENO, buffer, static_cast<std::size_t>(maximum));
    if (count > 0)
        return static_cast<int>(count);
    if (count < 0 && (errno == EINTR || errno == EAGAIN))
        return 0;
    return -1;  // end of input, or input that cannot be read
}

// Async-signal-safe (tcsetattr only): the console's signal handlers call it.
void TerminalKeysEnd()
{
    if (!Raw)
        return;
    tcsetattr(STDIN_FILENO, TCSANOW, &Saved);
    Raw = 0;
}
