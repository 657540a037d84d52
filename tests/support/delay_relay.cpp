/*
 * Accepts TCP connections on a loopback port and forwards them to a target port, holding each
 * received chunk for a fixed time in either direction. The constructor opens the listener and
 * starts a thread running Serve, which handles one connection at a time with two Pass threads, one
 * per direction. The hold delays chunks without limiting the rate, since several can be in the
 * queue at once. The stop flag is shared by all these threads, and each looks at it between short
 * waits.
 */
#include "support/delay_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Held {
    Clock::time_point due;
    std::vector<char> bytes;
};

// One direction: what `from` sends goes to `to` `holdMs` after it came.
// When `from` closes, what is held still goes out, then `to` is told.
void Pass(int from, int to, int holdMs, const std::atomic<bool>* stop)
{
    // Ordered by due time without sorting, because the hold is the same for every chunk; looking
    // at the front is enough.
    std::deque<Held> queue;
    bool open = true;
    while (!stop->load() && (open || !queue.empty())) {
        int wait = 50;
        if (!queue.empty()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(queue.front().due - Clock::now());
            // At most 50 ms, so that the stop flag is noticed. A chunk due in 120 ms is waited for
            // in steps of about 50, 50 and 20 ms.
            wait = left.count() < 0 ? 0 : static_cast<int>(left.count() < 50 ? left.count() : 50);
        }
        pollfd p{from, POLLIN, 0};
        // After the end of input poll would report the socket ready at once, so the remaining wait
        // is slept instead.
        int ready = open ? poll(&p, 1, wait) : (usleep(static_cast<useconds_t>(wait) * 1000), 0);
        if (ready > 0) {
            char buffer[65536];
            ssize_t n = recv(from, buffer, sizeof buffer, 0);
            if (n > 0)
                queue.push_back({Clock::now() + std::chrono::milliseconds(holdMs), std::vector<char>(buffer, buffer + n)});
            else
                open = false;
        }
        while (!queue.empty() && queue.front().due <= Clock::now()) {
            const std::vector<char>& bytes = queue.front().bytes;
            std::size_t at = 0;
            while (at < bytes.size()) {
                ssize_t n = send(to, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
                if (n <= 0) {
                    open = false;
                    // Ends the outer loop too. It also destroys the chunk `bytes` refers to, so
                    // the loop must be left at once.
                    queue.clear();
                    break;
                }
                at += static_cast<std::size_t>(n);
            }
            if (!queue.empty())
                queue.pop_front();
        }
    }
    // Closes only the sending half: the opposite direction can still deliver.
    shutdown(to, SHUT_WR);
}

int ConnectTo(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    // Without this, small writes could be held back by TCP itself, adding to the chosen delay.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace

DelayRelay::DelayRelay(int targetPort, int holdMs) : targetPort_(targetPort), holdMs_(holdMs)
{
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // Port 0 lets the system pick a free port; getsockname then tells which.
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        close(listener_);
        listener_ = -1;
        return;
    }
    port_ = ntohs(address.sin_port);
    server_ = std::thread(&DelayRelay::Serve, this);
}

DelayRelay::~DelayRelay()
{
    stop_.store(true);
    if (listener_ >= 0)
        shutdown(listener_, SHUT_RDWR);
    // The listener is closed only after the join, as Serve still polls it until then.
    if (server_.joinable())
        server_.join();
    if (listener_ >= 0)
        close(listener_);
}

std::string DelayRelay::Url(const std::string& targetUrl) const
{
    std::size_t colon = targetUrl.rfind(':');
    return targetUrl.substr(0, colon + 1) + std::to_string(port_);
}

void DelayRelay::Serve()
{
    while (!stop_.load()) {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        int client = accept(listener_, nullptr, nullptr);
        if (client < 0)
            continue;
        int one = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int server = ConnectTo(targetPort_);
        if (server < 0) {
            close(client);
            continue;
        }
        std::thread up(Pass, client, server, holdMs_, &stop_);
        std::thread down(Pass, server, client, holdMs_, &stop_);
        up.join();
        // The engine went away: whatever the server still sends has its
        // time to pass, then the server's side is ended as well.
        std::this_thread::sleep_for(std::chrono::milliseconds(holdMs_ + 300));
        // Makes the recv in `down` report the end, so that it sends what is held and returns.
        shutdown(server, SHUT_RD);
        down.join();
        close(client);
        close(server);
    }
}
