// ESC during synchronisation on POSIX ("Synchronizing (ESC to abort)"):
// while the engine synchronises, a terminal on standard input gives its keys
// one by one without echo (Ctrl-C stays a signal, handled as always) and
// ESC asks the run to stop at its next attempt, as Escape does in the
// window. Standard input that is not a terminal (a pipe: the gang's
// channel) is left alone.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "console/console_platform.h"
#include "engine/hooks.h"

namespace {

std::atomic<bool> Watching{false};
std::thread Watcher;
bool Changed = false;
termios Saved;

void Watch()
{
    while (Watching.load()) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN))
            continue;
        unsigned char key[64];
        ssize_t count = read(STDIN_FILENO, key, sizeof key);
        if (count <= 0)
            return;  // the terminal is gone
        for (ssize_t i = 0; i < count; ++i)
            if (key[i] == 0x1B)
                AbortPending = true;
    }
}

}  // namespace

void SyncKeysBegin()
{
    // Only in the terminal's foreground: a job in the background (started
    // with &) would be stopped by the terminal for touching it.
    if (Watching.load() || !isatty(STDIN_FILENO) || tcgetpgrp(STDIN_FILENO) != getpgrp() ||
        tcgetattr(STDIN_FILENO, &Saved) != 0)
        return;
    termios keys = Saved;
    keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    Changed = tcsetattr(STDIN_FILENO, TCSANOW, &keys) == 0;
    Watching = true;
    Watcher = std::thread(Watch);
}

void SyncKeysEnd()
{
    if (!Watching.exchange(false))
        return;
    Watcher.join();
    if (Changed)
        tcsetattr(STDIN_FILENO, TCSANOW, &Saved);
    Changed = false;
}

void SyncKeysEndFromSignal()
{
    if (Changed)
        tcsetattr(STDIN_FILENO, TCSANOW, &Saved);
}
