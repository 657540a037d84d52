// The line database (gang/line_db.*) on a real SQLite file and a real
// PostgreSQL server of the test's own: tables created once by stations that
// start together, numbers bound to unique IDs without gaps across stations,
// runs written once, the spool, and the database lost and back.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "gang/line_db.h"
#include "support/firmware_files.h"
#include "support/line_db_query.h"
#include "support/postgres_server.h"

namespace {

// One server for the whole program (initdb and a start take seconds).
PostgresServer* Server()
{
    static std::unique_ptr<PostgresServer> server(new PostgresServer());  // stopped at exit
    return server.get();
}

struct Backend {
    const char* name;
    bool postgres;
};
const Backend Backends[] = {{"sqlite", false}, {"postgresql", true}};

// A fresh, empty database of the kind: a new file, or a new database on the
// test's server. Empty when it cannot be had (the reason in *skip).
std::string FreshDatabase(const Backend& backend, const std::string& name, std::string* skip)
{
    if (!backend.postgres) {
        std::string path = TempPath(name + ".sqlite");
        for (const char* tail : {"", "-wal", "-shm"})
            std::remove((path + tail).c_str());
        return "sqlite:" + path;
    }
    if (!Server()->Installed() || !Server()->Started()) {
        *skip = Server()->Error();
        return "";
    }
    if (!Server()->CreateDatabase(name)) {
        *skip = Server()->Error();
        return "";
    }
    return Server()->Url(name);
}

RunRecord Row(const std::string& port, const std::string& started, const std::string& station)
{
    RunRecord r;
    r.Port = port;
    r.Started = started;
    r.Finished = started;
    r.Firmware = "fw.hex";
    r.Bytes = 4096;
    r.Seconds = 9.26;
    r.Exit = 0;
    r.Code = 0;
    r.Verified = 1;
    r.Station = station;
    return r;
}

std::string FileText(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

TEST(LineDbUrl, WhatItTakes)
{
    const struct {
        const char* url;
        const char* problem;  // part of it; "" when taken
    } cases[] = {
        {"sqlite:/var/lib/line.db", ""},
        {"sqlite:line.db", ""},
        {"postgresql://mes.example/line1", ""},
        {"postgres://roz@10.0.0.5:5432/line1?sslmode=require", ""},
        {"postgresql:///line1?host=/run/postgresql", ""},
        {"sqlite:", "needs the database file's path"},
        {"mysql://h/db", "--line-db needs sqlite:PATH, postgresql://... or postgres://..."},
        {"line.db", "--line-db needs sqlite:PATH"},
        {"postgresql://roz:secret@mes/line1", "takes no password: give it in PGPASSWORD or ~/.pgpass"},
        {"postgresql://mes/line1?sslmode=require&password=secret", "takes no password"},
        {"postgresql://mes/line1?password=secret", "takes no password"},
        // A colon after the user is a password; one after the host a port.
        {"postgresql://roz@mes:5432/line1", ""},
    };
    for (const auto& c : cases) {
        std::string problem = LineDbUrlProblem(c.url);
        if (*c.problem)
            EXPECT_NE(problem.find(c.problem), std::string::npos) << c.url << ": " << problem;
        else
            EXPECT_EQ(problem, "") << c.url;
    }
}

// Both kinds: the tables made once by stations starting together (no error
// shown), numbers from the first on without gaps across stations, a device
// known by its unique ID keeps its number, the range runs out, and a run
// written twice is one row.
TEST(LineDb, NumbersAndRunsOnBothKinds)
{
    for (const Backend& backend : Backends) {
        SCOPED_TRACE(backend.name);
        std::string skip;
        std::string url = FreshDatabase(backend, "numbers", &skip);
        if (url.empty()) {
            ADD_FAILURE() << "no " << backend.name << " database: " << skip;
            continue;
        }
        // Four stations connect to the empty database at the same moment,
        // then each gives numbers to devices of its own, all at once.
        const int stations = 4, devices = 10;
        std::atomic<int> failures{0};
        std::vector<std::vector<uint64_t>> numbers(stations);
        std::vector<std::thread> threads;
        for (int s = 0; s < stations; ++s)
            threads.emplace_back([&, s] {
                LineDb db(url, "station-" + std::to_string(s), TempPath("unused.spool"));
                std::string error;
                if (!db.Connect(&error)) {
                    ADD_FAILURE() << error;
                    ++failures;
                    return;
                }
                for (int d = 0; d < devices; ++d) {
                    uint64_t serial = 0;
                    if (db.GiveNumber("0x" + std::to_string(s) + " 0x" + std::to_string(d), 1000, 1999, &serial,
                                      &error) != LineDb::Given) {
                        ADD_FAILURE() << error;
                        ++failures;
                    }
                    numbers[static_cast<std::size_t>(s)].push_back(serial);
                }
            });
        for (std::thread& t : threads)
            t.join();
        ASSERT_EQ(failures.load(), 0);
        std::set<uint64_t> given;
        for (const auto& list : numbers)
            given.insert(list.begin(), list.end());
        ASSERT_EQ(given.size(), static_cast<std::size_t>(stations * devices)) << "no number twice";
        EXPECT_EQ(*given.begin(), 1000u);
        EXPECT_EQ(*given.rbegin(), 1000u + stations * devices - 1) << "no gaps";

        LineDb db(url, "rework", TempPath("unused.spool"));
        std::string error;
        uint64_t serial = 0;
        // A device the database knows gets its own number on any station.
        ASSERT_EQ(db.GiveNumber("0x2 0x7", 1000, 1999, &serial, &error), LineDb::Given) << error;
        EXPECT_EQ(serial, numbers[2][7]);
        // A range of its own starts at its first number; its end is kept.
        ASSERT_EQ(db.GiveNumber("new-1", 5000, 5001, &serial, &error), LineDb::Given) << error;
        EXPECT_EQ(serial, 5000u);
        ASSERT_EQ(db.GiveNumber("new-2", 5000, 5001, &serial, &error), LineDb::Given) << error;
        EXPECT_EQ(serial, 5001u);
        EXPECT_EQ(db.GiveNumber("new-3", 5000, 5001, &serial, &error), LineDb::RunOut);
        ASSERT_EQ(db.GiveNumber("new-1", 5000, 5001, &serial, &error), LineDb::Given) << "known: not a new number";
        EXPECT_EQ(serial, 5000u);
        uint64_t next = 0;
        ASSERT_TRUE(db.NextNumber(1000, 1999, &next, &error)) << error;
        EXPECT_EQ(next, 1040u);
        ASSERT_TRUE(db.NextNumber(5000, 5001, &next, &error)) << error;
        EXPECT_EQ(next, 5002u) << "past the last: run out";
        DbRows device = LineDbQuery(url, "SELECT serial, station FROM roz4400_devices WHERE uid = 'new-2'");
        ASSERT_EQ(device.size(), 1u);
        EXPECT_EQ(*device[0][0], "5001");
        EXPECT_EQ(*device[0][1], "rework");

        // Devices that reach their hold together get their numbers in one
        // transaction: a known one keeps its own, new ones follow, the
        // range's end holds.
        std::vector<LineDb::Answer> answers;
        std::vector<uint64_t> serials;
        ASSERT_EQ(db.GiveNumbers({"batch-1", "new-1", "batch-2", "batch-3"}, 7000, 7001, &answers, &serials, &error),
                  LineDb::Given)
            << error;
        EXPECT_EQ(answers, (std::vector<LineDb::Answer>{LineDb::Given, LineDb::Given, LineDb::Given, LineDb::RunOut}));
        EXPECT_EQ(serials[0], 7000u);
        EXPECT_EQ(serials[1], 5000u);
        EXPECT_EQ(serials[2], 7001u);

        // A run is written once, keyed by station, port and start.
        RunRecord r = Row("/dev/ttyUSB0", "2026-12-17T10:00:00Z", "rework");
        r.Serial = "5001";
        r.Uid = "new-2";
        r.Reason = "quote ' and \"; DROP TABLE roz4400_runs; --";
        ASSERT_TRUE(db.WriteRun(r, &error)) << error;
        ASSERT_TRUE(db.WriteRun(r, &error)) << error;
        RunRecord other = r;
        other.Station = "another";
        ASSERT_TRUE(db.WriteRun(other, &error)) << error;
        DbRows runs = LineDbQuery(url, "SELECT station, serial, reason, seconds, verified, exit, part FROM roz4400_runs "
                                 "ORDER BY station");
        ASSERT_EQ(runs.size(), 2u);
        EXPECT_EQ(*runs[1][0], "rework");
        EXPECT_EQ(*runs[1][1], "5001");
        EXPECT_EQ(*runs[1][2], r.Reason);
        EXPECT_EQ(std::stod(*runs[1][3]), 9.3) << "seconds as the record has them";
        EXPECT_TRUE(*runs[1][4] == "1" || *runs[1][4] == "t") << *runs[1][4];
        EXPECT_EQ(*runs[1][5], "0");
        EXPECT_FALSE(runs[1][6]) << "null stays null";
    }
}

// The spool: rows kept while the database is away are written once, any
// text in them intact, a line cut short by a crash left out, and the file
// emptied.
TEST(LineDb, TheSpoolIsWrittenOnceAndEmptied)
{
    std::string skip;
    std::string url = FreshDatabase(Backends[0], "spool", &skip);
    std::string spool = TempPath("line.spool");
    std::remove(spool.c_str());
    LineDb db(url, "st", spool);
    std::string error;
    for (int i = 0; i < 3; ++i) {
        RunRecord r = Row("p" + std::to_string(i), "2026-12-17T10:00:0" + std::to_string(i) + "Z", "st");
        r.Reason = "tab\there, line\nfeed, back\\slash \\N";
        ASSERT_TRUE(db.SpoolRun(r, &error)) << error;
    }
    std::ofstream(spool, std::ios::app) << "p9\t2026-12-17";  // cut short
    int written = -1;
    ASSERT_TRUE(db.WriteSpool(&written, &error)) << error;
    EXPECT_EQ(written, 3);
    EXPECT_EQ(FileText(spool), "");
    DbRows rows = LineDbQuery(url, "SELECT reason FROM roz4400_runs");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(*rows[0][0], "tab\there, line\nfeed, back\\slash \\N");
    ASSERT_TRUE(db.WriteSpool(&written, &error));
    EXPECT_EQ(written, 0);
    std::remove(spool.c_str());
}

// A second gang on the same SQLite file waits for the write lock rather
// than failing: one holds a write transaction for a second while the other
// gives a number.
TEST(LineDb, SqliteWaitsForAnotherGangsLock)
{
    std::string skip;
    std::string url = FreshDatabase(Backends[0], "locked", &skip);
    LineDb first(url, "a", TempPath("unused.spool"));
    std::string error;
    ASSERT_TRUE(first.Connect(&error)) << error;
    std::unique_ptr<LineDbBackend> holder(OpenSqliteBackend(url.substr(7), &error));
    ASSERT_TRUE(holder && holder->BeginExclusive(&error)) << error;
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        DbRows rows;
        std::string e;
        holder->Execute("COMMIT", {}, &rows, &e);
    });
    uint64_t serial = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(first.GiveNumber("u", 1, 10, &serial, &error), LineDb::Given) << error;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900)) << "it waited";
    release.join();
    EXPECT_EQ(serial, 1u);
    DbRows mode = LineDbQuery(url, "PRAGMA journal_mode");
    ASSERT_EQ(mode.size(), 1u);
    EXPECT_EQ(*mode[0][0], "wal");
}

// The gang's end while the database does not answer (another gang holds the
// SQLite file's lock): the worker is left inside its call after a few
// seconds, and the row it was writing waits in the spool.
TEST(LineDb, TheEndDoesNotWaitForADatabaseThatDoesNotAnswer)
{
    std::string skip;
    std::string url = FreshDatabase(Backends[0], "stuck", &skip);
    std::string spool = TempPath("stuck.spool");
    std::remove(spool.c_str());
    std::string error;
    std::unique_ptr<LineDbWorker> worker = LineDbWorker::Start(url, "st", spool, 1, 100, &error);
    ASSERT_TRUE(worker) << error;
    std::unique_ptr<LineDbBackend> holder(OpenSqliteBackend(url.substr(7), &error));
    ASSERT_TRUE(holder && holder->BeginExclusive(&error)) << error;
    worker->Write(Row("p1", "2026-12-17T12:00:00Z", "st"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto start = std::chrono::steady_clock::now();
    worker.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_NE(FileText(spool).find("p1\t2026-12-17T12:00:00Z"), std::string::npos) << FileText(spool);
    DbRows rows;
    holder->Execute("COMMIT", {}, &rows, &error);
    std::remove(spool.c_str());
}

// The worker wakes whoever waits for a number when it has answered: the
// gang sleeps until then instead of looking on a timer, so an answer that
// came without a wake would hold the device back.
TEST(LineDb, AnAnswerWakesTheGang)
{
    std::string skip;
    std::string url = FreshDatabase(Backends[0], "wake", &skip);
    std::string spool = TempPath("wake.spool");
    std::remove(spool.c_str());
    std::string error;
    std::unique_ptr<LineDbWorker> worker = LineDbWorker::Start(url, "st", spool, 7, 100, &error);
    ASSERT_TRUE(worker) << error;
    std::mutex mutex;
    std::condition_variable woken;
    int wakes = 0;
    worker->OnChange([&] {
        std::lock_guard<std::mutex> hold(mutex);
        ++wakes;
        woken.notify_all();
    });
    for (int ticket = 1; ticket <= 2; ++ticket) {
        int before;
        {
            std::lock_guard<std::mutex> hold(mutex);
            before = wakes;
        }
        worker->Ask(ticket, "uid-" + std::to_string(ticket));
        std::unique_lock<std::mutex> hold(mutex);
        ASSERT_TRUE(woken.wait_for(hold, std::chrono::seconds(20), [&] { return wakes > before; }))
            << "no wake for ticket " << ticket;
        hold.unlock();
        LineDbWorker::Reply reply;
        ASSERT_TRUE(worker->Answered(ticket, &reply)) << "woken before the answer was there";
        EXPECT_EQ(reply.serial, 6u + ticket);
    }
    worker.reset();
    std::remove(spool.c_str());
}

// The worker while the server is stopped and started again: the question
// waits with the server's own words as the trouble, rows go to the spool,
// and everything is answered and written once when it is back. A server
// that cannot be reached at start is refused with libpq's words.
TEST(LineDb, TheServerLostAndBack)
{
    std::string skip;
    std::string url = FreshDatabase(Backends[1], "lost", &skip);
    if (url.empty())
        GTEST_SKIP() << skip;
    std::string spool = TempPath("lost.spool");
    std::remove(spool.c_str());
    std::string error;
    std::unique_ptr<LineDbWorker> worker = LineDbWorker::Start(url, "st", spool, 1, 100, &error);
    ASSERT_TRUE(worker) << error;
    EXPECT_EQ(worker->Next(), 1u);
    worker->Ask(1, "uid-1");
    LineDbWorker::Reply reply;
    for (int i = 0; i < 500 && !worker->Answered(1, &reply); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(reply.answer, LineDb::Given);
    EXPECT_EQ(reply.serial, 1u);

    ASSERT_TRUE(Server()->Stop()) << Server()->Error();
    worker->Write(Row("p1", "2026-12-17T11:00:00Z", "st"));
    worker->Ask(2, "uid-2");
    std::string trouble;
    for (int i = 0; i < 1000 && (trouble = worker->Trouble()).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(trouble.empty());
    for (int i = 0; i < 1000 && FileText(spool).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(FileText(spool), "") << "the row waits in the spool";
    EXPECT_FALSE(worker->Answered(2, &reply));
    worker->Write(Row("p2", "2026-12-17T11:00:01Z", "st"));

    std::string refused;
    EXPECT_FALSE(LineDbWorker::Start(url, "other", TempPath("other.spool"), 1, 100, &refused));
    EXPECT_NE(refused.find("127.0.0.1"), std::string::npos) << refused;

    ASSERT_TRUE(Server()->Start()) << Server()->Error();
    bool answered = false;
    for (int i = 0; i < 1500 && !(answered = worker->Answered(2, &reply)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(answered);
    EXPECT_EQ(reply.serial, 2u);
    for (int i = 0; i < 1500 && (worker->Waiting() > 0 || !worker->Trouble().empty()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(worker->Trouble(), "");
    worker.reset();
    DbRows runs = LineDbQuery(url, "SELECT port FROM roz4400_runs ORDER BY port");
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(*runs[0][0], "p1");
    EXPECT_EQ(*runs[1][0], "p2");
    EXPECT_EQ(FileText(spool), "");
    std::remove(spool.c_str());
}

}  // namespace
