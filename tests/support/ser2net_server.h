// A real ser2net in front of a device path (the simulated boot loader's
// pseudo-terminal), started by a test on 127.0.0.1 with its own YAML
// configuration, on a port of its own, and stopped again.
#pragma once

#include <sys/types.h>

#include <string>

#include "tests/support/loopback_tcp.h"  // FreeTcpPort

class Ser2net {
public:
    enum Kind { Rfc2217, RawTcp };
    // Starts ser2net serving `device` at 115200 8N1 and waits until it
    // accepts connections. Started() is false when that failed (Error says
    // why).
    Ser2net(const std::string& device, Kind kind);
    ~Ser2net();  // stops it
    Ser2net(const Ser2net&) = delete;
    Ser2net& operator=(const Ser2net&) = delete;

    bool Started() const { return pid_ > 0 && port_ > 0; }
    const std::string& Error() const { return error_; }
    int Port() const { return port_; }
    // "rfc2217://127.0.0.1:PORT" or "socket://127.0.0.1:PORT".
    std::string Url() const;
    void Kill();  // SIGKILL, as a server that dies mid-run

private:
    Kind kind_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::string config_;
    std::string error_;
};

// The ser2net program: on PATH or in /usr/sbin; empty when not installed.
std::string Ser2netProgram();
