// TCP connections on POSIX: getaddrinfo, a non-blocking connect that waits
// in poll, non-blocking sends and receives that wait in poll.
#include "engine/serial/net_socket.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/serial/serial_platform.h"

static int Fd(NetSocket socket) { return static_cast<int>(socket); }

// Waits at most `wait` milliseconds for `events`: true when ready (or in
// error, which the next call reports).
static bool WaitFor(int fd, short events, uint32_t wait)
{
    uint32_t start = PortMilliseconds();
    for (;;) {
        uint32_t spent = PortMilliseconds() - start;
        int left = spent >= wait ? 0 : static_cast<int>(wait - spent);
        pollfd one = {fd, events, 0};
        int ready = poll(&one, 1, left);
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR || left == 0)
            return false;
    }
}

// One address: a non-blocking connect that is given `wait` milliseconds.
static int ConnectOne(const addrinfo* address, uint32_t wait, int* error)
{
    int fd = socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                    address->ai_protocol);
    if (fd < 0) {
        *error = errno;
        return -1;
    }
    if (connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            *error = errno;
            close(fd);
            return -1;
        }
        if (!WaitFor(fd, POLLOUT, wait)) {
            *error = ETIMEDOUT;
            close(fd);
            return -1;
        }
        int result = 0;
        socklen_t size = sizeof result;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &size) != 0 || result != 0) {
            *error = result ? result : errno;
            close(fd);
            return -1;
        }
    }
    // Commands and their answers are small: send each at once.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

NetSocket NetConnect(const char* host, const char* port, uint32_t timeout, int* failure, char* detail,
                     std::size_t detailSize)
{
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // An address written as such (127.0.0.1, [::1]) is meant as written:
    // AI_ADDRCONFIG would drop ::1 on a host without another IPv6 address.
    // Only names are resolved to the address families the host has.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* list = nullptr;
    int status = getaddrinfo(host, port, &hints, &list);
    if (status == EAI_NONAME) {
        hints.ai_flags = AI_ADDRCONFIG;
        status = getaddrinfo(host, port, &hints, &list);
    }
    if (status != 0) {
        *failure = status == EAI_NONAME || status == EAI_FAIL
#ifdef EAI_NODATA
                           || status == EAI_NODATA
#endif
                       ? NetNotResolved
                       : NetOtherFailure;
        std::snprintf(detail, detailSize, "%s", gai_strerror(status));
        return NoSocket;
    }
    // One bound for all the name's addresses together, not one each.
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long deadline = now.tv_sec * 1000ll + now.tv_nsec / 1000000 + timeout;
    int error = ETIMEDOUT;
    int fd = -1;
    for (addrinfo* address = list; address && fd < 0; address = address->ai_next) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long left = deadline - (now.tv_sec * 1000ll + now.tv_nsec / 1000000);
        if (left <= 0) {
            error = ETIMEDOUT;
            break;
        }
        fd = ConnectOne(address, static_cast<uint32_t>(left), &error);
    }
    freeaddrinfo(list);
    if (fd >= 0)
        return fd;
    *failure = error == ECONNREFUSED ? NetRefused : error == ETIMEDOUT ? NetTimedOut : NetOtherFailure;
    std::snprintf(detail, detailSize, "%s", std::strerror(error));
    return NoSocket;
}

long NetSend(NetSocket socket, const void* data, std::size_t length, uint32_t wait)
{
    int fd = Fd(socket);
    for (;;) {
        ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
        if (n >= 0)
            return static_cast<long>(n);
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        if (wait == 0 || !WaitFor(fd, POLLOUT, wait))
            return 0;
        wait = 0;  // one wait, then whatever the connection takes
    }
}

long NetReceive(NetSocket socket, void* buffer, std::size_t maximum, uint32_t wait)
{
    int fd = Fd(socket);
    // A read that may wait asks poll first: most of the engine's reads come
    // while the answer is still on its way, and a receive tried before the
    // wait would fail with EAGAIN nearly every time (a quarter of the
    // engine's system calls on a network port, CPU time that N ports share).
    if (wait > 0) {
        if (!WaitFor(fd, POLLIN, wait))
            return 0;
        wait = 0;
    }
    for (;;) {
        ssize_t n = recv(fd, buffer, maximum, 0);
        if (n > 0) {
            // Acknowledge at once: a server that sends small pieces with
            // Nagle's algorithm on waits for each acknowledgement before it
            // sends the next, and a delayed one costs up to 40 ms per
            // answer. Linux drops the setting after a while, so it is set
            // again after every read.
#ifdef TCP_QUICKACK
            int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#endif
            return static_cast<long>(n);
        }
        if (n == 0)
            return -1;  // orderly close by the far side
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        if (wait == 0 || !WaitFor(fd, POLLIN, wait))
            return 0;
        wait = 0;
    }
}

void NetClose(NetSocket socket) { close(Fd(socket)); }

void NetCloseFromSignal(NetSocket socket) { close(Fd(socket)); }
