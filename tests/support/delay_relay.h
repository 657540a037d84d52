// A TCP relay on 127.0.0.1 that holds every chunk it receives for a fixed
// time in each direction before passing it on: a slow network (a site
// network, a VPN, a cellular link) in front of a real server, for tests and
// benchmarks, since the machine's kernel has no netem. One thread per
// direction; connections are taken one after another.
#pragma once

#include <atomic>
#include <string>
#include <thread>

class DelayRelay {
public:
    // Relays 127.0.0.1:Port() to 127.0.0.1:targetPort, each chunk held
    // `holdMs` milliseconds on its way in either direction.
    DelayRelay(int targetPort, int holdMs);
    ~DelayRelay();  // ends the connection in hand and stops listening
    DelayRelay(const DelayRelay&) = delete;
    DelayRelay& operator=(const DelayRelay&) = delete;

    bool Started() const { return port_ > 0; }
    int Port() const { return port_; }
    // The target's URL with this relay's port: "rfc2217://127.0.0.1:PORT"
    // for "rfc2217://127.0.0.1:TARGET".
    std::string Url(const std::string& targetUrl) const;

private:
    void Serve();
    int targetPort_;
    int holdMs_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread server_;
};
