// A real PostgreSQL server of a test's own: initialised with initdb into a
// temporary folder as an unprivileged user (PostgreSQL will not run as
// root: under root the folder is given to "nobody" and every program runs
// through runuser), listening on 127.0.0.1 on a free port, stopped and
// removed at the end. Never a system cluster.
#pragma once

#include <string>

class PostgresServer {
public:
    // Initialises and starts it; Started() is false when that failed (Error
    // says why; Installed() is false when PostgreSQL's programs are missing).
    PostgresServer();
    ~PostgresServer();  // stops it and removes its folder
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    bool Installed() const { return !bin_.empty(); }
    bool Started() const { return started_; }
    const std::string& Error() const { return error_; }
    // "postgresql://roz@127.0.0.1:PORT/DATABASE" (trust authentication: no password).
    std::string Url(const std::string& database = "postgres") const;
    // A new, empty database; false with the reason in Error().
    bool CreateDatabase(const std::string& name);
    // Stops the server (fast shutdown: connections are cut) and starts it
    // again on the same port, as a restarted server.
    bool Stop();
    bool Start();

private:
    bool Run(const std::string& program, const std::string& arguments);
    std::string bin_, folder_, user_;
    int port_ = 0;
    bool started_ = false;
    std::string error_;
};
