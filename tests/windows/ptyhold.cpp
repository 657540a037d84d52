// ptyhold LINK [--hold]: makes a pseudo-terminal, points the symbolic link
// LINK at its device, prints the device path and waits until terminated.
// With --hold it also keeps the device itself open, as another program
// using the port would. The Windows tests map COM ports with it.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static volatile sig_atomic_t Stop = 0;
static void OnSignal(int) { Stop = 1; }

int main(int argc, char* argv[])
{
    if (argc < 2) {
        fprintf(stderr, "usage: ptyhold LINK [--hold]\n");
        return 2;
    }
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        perror("ptyhold: pseudo-terminal");
        return 1;
    }
    const char* device = ptsname(master);
    if (!device) {
        perror("ptyhold: ptsname");
        return 1;
    }
    int held = -1;
    if (argc > 2 && strcmp(argv[2], "--hold") == 0)
        held = open(device, O_RDWR | O_NOCTTY);
    unlink(argv[1]);
    if (symlink(device, argv[1]) != 0) {
        perror("ptyhold: symlink");
        return 1;
    }
    signal(SIGTERM, OnSignal);
    signal(SIGINT, OnSignal);
    printf("%s\n", device);
    fflush(stdout);
    // Drain whatever a prober writes so the line never blocks.
    char buffer[256];
    fcntl(master, F_SETFL, O_NONBLOCK);
    while (!Stop) {
        while (read(master, buffer, sizeof buffer) > 0) {
        }
        usleep(20000);
    }
    unlink(argv[1]);
    if (held >= 0)
        close(held);
    close(master);
    return 0;
}
