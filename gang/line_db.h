// The line's database (--line-db): every run a row in roz4400_runs, and
// serial numbers bound to the devices' unique IDs in roz4400_devices,
// shared by every port of every station on one database.
//
// One thin interface to the database (LineDbBackend), one file per kind:
// line_db_sqlite.cpp (sqlite:PATH), line_db_postgres.cpp (postgresql://...,
// postgres://...), line_db_none.cpp (a build without SQLite and libpq).
// On POSIX each kind is a module of its own (line_db_module.cpp), loaded
// by its first connection.
// The schema, the numbering, the spool and the worker thread that keeps the
// gang's loop from waiting on the database are in line_db.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gang/run_record.h"

// A bound parameter: every value reaches the database as a parameter, never
// inside the statement's text.
struct DbValue {
    enum Kind { Null, Integer, Real, Text, Boolean } kind = Null;
    long long integer = 0;
    double real = 0;
    std::string text;
    static DbValue Int(long long v)
    {
        DbValue value;
        value.kind = Integer;
        value.integer = v;
        return value;
    }
    static DbValue Str(const std::string& v)  // empty text: null
    {
        DbValue value;
        value.kind = v.empty() ? Null : Text;
        value.text = v;
        return value;
    }
};

// Result rows, each value as text (nullopt: null).
using DbRows = std::vector<std::vector<std::optional<std::string>>>;

class LineDbBackend {
public:
    virtual ~LineDbBackend() = default;
    // One statement with "?" placeholders, the parameters bound in order.
    // False with the database's own words in *error.
    virtual bool Execute(const std::string& sql, const std::vector<DbValue>& parameters, DbRows* rows,
                         std::string* error) = 0;
    // Begins a transaction that no other station's runs beside: SQLite takes
    // the file's write lock at once (waiting for it), PostgreSQL the line's
    // advisory lock for the transaction.
    virtual bool BeginExclusive(std::string* error) = 0;
    // True once the connection is gone (it is then opened anew).
    virtual bool Broken() const = 0;
};

// The backends (nullptr with the library's own words in *error; in a build
// without them, with words that say so).
LineDbBackend* OpenSqliteBackend(const std::string& path, std::string* error);
LineDbBackend* OpenPostgresBackend(const std::string& uri, std::string* error);
// The entry each backend's module exports: the same for its own kind.
extern "C" LineDbBackend* RozLineDbOpen(const std::string& target, std::string* error);

// What is wrong with a --line-db value (a usage error), or "".
std::string LineDbUrlProblem(const std::string& url);

// The largest number the database holds (its integer column is signed 64-bit).
const uint64_t LineDbLargestSerial = 9223372036854775807ull;

// One station's connection, synchronous: used by the worker below and by
// the tests.
class LineDb {
public:
    LineDb(const std::string& url, const std::string& station, const std::string& spoolPath);
    ~LineDb();
    // Opens the connection when it is not open, and creates the tables when
    // missing. False with the database's words in *error.
    bool Connect(std::string* error);
    enum Answer { Given, Trouble, RunOut };
    // The device's number: its own when the database knows its unique ID,
    // else the next after the largest number from `first` on (first itself
    // on an empty range), in one transaction. RunOut when that is past
    // `last`; Trouble with the words in *error.
    Answer GiveNumber(const std::string& uid, uint64_t first, uint64_t last, uint64_t* serial,
                      std::string* error);
    // The same for several devices in one transaction (the ports of a gang
    // that reach their hold together): (*answers)[i] and (*serials)[i] for
    // uids[i]. Trouble for all of them when the transaction fails.
    Answer GiveNumbers(const std::vector<std::string>& uids, uint64_t first, uint64_t last,
                       std::vector<Answer>* answers, std::vector<uint64_t>* serials, std::string* error);
    // The number a new device would get now (past `last` once they ran out).
    bool NextNumber(uint64_t first, uint64_t last, uint64_t* next, std::string* error);
    // The run's row; written again it changes nothing.
    bool WriteRun(const RunRecord& record, std::string* error);
    // Keeps the row in the spool file, to be written later.
    bool SpoolRun(const RunRecord& record, std::string* error);
    // Writes every row the spool file holds and empties it. *written counts
    // the rows taken from it; true when the spool is empty afterwards.
    bool WriteSpool(int* written, std::string* error);
    const std::string& SpoolPath() const { return spool_; }

private:
    bool Fail(std::string* error, const std::string& words);
    std::string url_, station_, spool_;
    std::unique_ptr<LineDbBackend> backend_;
};

// The database for the gang's loop: every call returns at once, the work is
// done on a thread of its own, which tries again by itself while the
// database is away.
class LineDbWorker {
public:
    // The connection is made and the spool written before it returns
    // (start: the gang waits for it); nullptr with the words in *error.
    static std::unique_ptr<LineDbWorker> Start(const std::string& url, const std::string& station,
                                               const std::string& spoolPath, uint64_t first, uint64_t last,
                                               std::string* error, int* spooledWritten = nullptr);
    // Rows not yet written go to the spool; a database call still going
    // after a few seconds is left behind, its row spooled as well.
    ~LineDbWorker();

    // Called on the database's thread when questions were answered or the
    // database's trouble began or ended: the gang's wait ends on it instead
    // of looking on a timer.
    void OnChange(std::function<void()> wake);
    // Asks the number for a device; Answered tells it. One question per ticket.
    void Ask(int ticket, const std::string& uid);
    // Forgets a question (its device was stopped).
    void Forget(int ticket);
    struct Reply {
        LineDb::Answer answer = LineDb::Trouble;
        uint64_t serial = 0;
    };
    bool Answered(int ticket, Reply* reply);
    // Writes the run's row, or spools it while the database is away.
    void Write(const RunRecord& record);
    // Why the database cannot be used now ("" while it can): its own words,
    // or that a call has had no answer within 5 s.
    std::string Trouble();
    // The number the next new device gets (as last asked), 0 when not known.
    uint64_t Next();
    // Rows waiting to be written (queued or in the spool).
    int Waiting();
    // Waits up to `milliseconds` for the queued rows to be written.
    void Drain(uint32_t milliseconds);

private:
    // What the thread shares with the gang: it outlives the worker when the
    // thread is still inside a database call at the end (the thread is then
    // left to it, and the process's end takes it).
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};
