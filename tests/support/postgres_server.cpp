/*
 * Runs a private PostgreSQL cluster through its own command-line programs. The constructor finds
 * the programs, makes the folder, picks a user and a port, then runs initdb and Start; each step
 * needs the ones before it, and a failure leaves its reason in error_. Every program goes through
 * Run, which builds one shell command and judges it by its exit status. The destructor stops the
 * server before it deletes the folder holding its data.
 */
#include "tests/support/postgres_server.h"

#include <glob.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/support/loopback_tcp.h"

namespace {

// The newest PostgreSQL's programs: /usr/lib/postgresql/N/bin.
std::string PostgresBin()
{
    glob_t found;
    std::string best;
    if (glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &found) == 0) {
        int bestVersion = -1;
        for (std::size_t i = 0; i < found.gl_pathc; ++i) {
            std::string path = found.gl_pathv[i];
            // atoi stops at the slash after the number, so a path with 16 gives 16. Comparing
            // numbers puts 10 above 9, which the text order of glob would not.
            int version = std::atoi(path.c_str() + std::strlen("/usr/lib/postgresql/"));
            if (version > bestVersion && access(path.c_str(), X_OK) == 0) {
                bestVersion = version;
                best = path.substr(0, path.size() - std::strlen("/initdb"));
            }
        }
    }
    globfree(&found);
    return best;
}

}  // namespace

PostgresServer::PostgresServer()
{
    bin_ = PostgresBin();
    if (bin_.empty()) {
        error_ = "PostgreSQL is not installed (scripts/setup.sh installs postgresql)";
        return;
    }
    // A writable array, since mkdtemp replaces the X characters in place.
    char folder[] = "/tmp/roz-postgres-XXXXXX";
    if (!mkdtemp(folder)) {
        error_ = "no temporary folder for the server";
        return;
    }
    // Set only once the folder exists, so the destructor's rm -rf runs only on a folder made here.
    folder_ = folder;
    if (getuid() == 0) {
        // PostgreSQL refuses to run as root: the unprivileged "nobody"
        // owns the folder and runs the programs.
        const passwd* nobody = getpwnam("nobody");
        if (!nobody || chown(folder, nobody->pw_uid, nobody->pw_gid) != 0) {
            error_ = "running as root, and no user \"nobody\" to run PostgreSQL as";
            return;
        }
        user_ = "nobody";
    }
    // Kept for the object's life, so that Start after Stop returns to the port already given out
    // by Url.
    port_ = FreeTcpPort();
    if (!Run("initdb", "-D '" + folder_ + "/data' -U roz --auth=trust -E UTF8 --locale=C --no-sync") ||
        !Start())
        return;
}

PostgresServer::~PostgresServer()
{
    if (started_)
        Stop();
    if (!folder_.empty())
        std::system(("rm -rf '" + folder_ + "'").c_str());
}

bool PostgresServer::Run(const std::string& program, const std::string& arguments)
{
    // The cd is there because the unprivileged user may have no access to the current folder. The
    // calling shell, not runuser, opens programs.log, and appending keeps the output of earlier
    // programs.
    std::string command = "cd /tmp && " + (user_.empty() ? std::string() : "runuser -u " + user_ + " -- ") + bin_ + "/" + program + " " +
                          arguments + " >>'" + folder_ + "/programs.log' 2>&1";
    if (std::system(command.c_str()) != 0) {
        error_ = program + " failed: see " + folder_ + "/programs.log";
        return false;
    }
    return true;
}

bool PostgresServer::Start()
{
    // Only TCP on 127.0.0.1 (the socket file in the test's own folder), no
    // fsync: a test's data need not survive the machine.
    started_ = Run("pg_ctl", "-D '" + folder_ + "/data' -l '" + folder_ + "/server.log' -w -t 60 -o \"-p " +
                                 std::to_string(port_) + " -c listen_addresses=127.0.0.1 -c unix_socket_directories='" +
                                 folder_ + "' -c fsync=off -c full_page_writes=off\" start");
    return started_;
}

bool PostgresServer::Stop()
{
    bool stopped = Run("pg_ctl", "-D '" + folder_ + "/data' -m fast -w -t 60 stop");
    // A failed stop leaves started_ true, so the destructor tries again.
    started_ = started_ && !stopped;
    return stopped;
}

std::string PostgresServer::Url(const std::string& database) const
{
    return "postgresql://roz@127.0.0.1:" + std::to_string(port_) + "/" + database;
}

bool PostgresServer::CreateDatabase(const std::string& name)
{
    // CREATE DATABASE needs a connection to an existing database, hence postgres. The name goes in
    // unquoted and PostgreSQL folds it to lower case, so pass a plain lower-case identifier to
    // have it match Url.
    return Run("psql", "-X -q -h 127.0.0.1 -p " + std::to_string(port_) + " -U roz -d postgres -c 'CREATE DATABASE " +
                           name + "'");
}
