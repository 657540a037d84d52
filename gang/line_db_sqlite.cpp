// The line database in a SQLite file on this station (sqlite:PATH). WAL
// mode, so that readers (a line's MES) never stop a writer; a second gang
// on the same file waits for the write lock (busy timeout) instead of
// failing.
#include <sqlite3.h>

#include "gang/line_db.h"

namespace {

// How long a statement waits for another gang's write lock on the file.
const int BusyMilliseconds = 60000;
const int RetryMilliseconds = 10;

class SqliteBackend : public LineDbBackend {
public:
    explicit SqliteBackend(sqlite3* db) : db_(db) {}
    ~SqliteBackend() override { sqlite3_close(db_); }

    bool Execute(const std::string& sql, const std::vector<DbValue>& parameters, DbRows* rows,
                 std::string* error) override
    {
        rows->clear();
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
            return Failed(error, statement);
        for (std::size_t i = 0; i < parameters.size(); ++i) {
            const DbValue& v = parameters[i];
            int at = static_cast<int>(i + 1);
            switch (v.kind) {
            case DbValue::Null: sqlite3_bind_null(statement, at); break;
            case DbValue::Integer:
            case DbValue::Boolean: sqlite3_bind_int64(statement, at, v.integer); break;
            case DbValue::Real: sqlite3_bind_double(statement, at, v.real); break;
            case DbValue::Text:
                sqlite3_bind_text(statement, at, v.text.data(), static_cast<int>(v.text.size()), SQLITE_TRANSIENT);
                break;
            }
        }
        int result;
        while ((result = sqlite3_step(statement)) == SQLITE_ROW) {
            std::vector<std::optional<std::string>> row;
            for (int c = 0; c < sqlite3_column_count(statement); ++c) {
                const unsigned char* text = sqlite3_column_text(statement, c);
                row.push_back(text ? std::optional<std::string>(reinterpret_cast<const char*>(text)) : std::nullopt);
            }
            rows->push_back(row);
        }
        if (result != SQLITE_DONE)
            return Failed(error, statement);
        sqlite3_finalize(statement);
        return true;
    }

    bool BeginExclusive(std::string* error) override
    {
        DbRows rows;
        return Execute("BEGIN IMMEDIATE", {}, &rows, error);
    }

    bool Broken() const override { return false; }

private:
    bool Failed(std::string* error, sqlite3_stmt* statement)
    {
        *error = sqlite3_errmsg(db_);
        sqlite3_finalize(statement);
        return false;
    }
    sqlite3* db_;
};

}  // namespace

// The module's entry (roz4400-gang-sqlite.so): the file at `path`.
extern "C" LineDbBackend* RozLineDbOpen(const std::string& path, std::string* error)
{
    sqlite3* db = nullptr;
    // The path is a file name only: no URI filenames.
    int result = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (result != SQLITE_OK) {
        *error = db ? sqlite3_errmsg(db) : sqlite3_errstr(result);
        *error += ": " + path;
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, BusyMilliseconds);
    auto* backend = new SqliteBackend(db);
    // Switching to WAL needs the file to itself for a moment. When another
    // station opens the same new file at that moment, SQLite answers "database
    // is locked" at once, without its busy handler: try again until the busy
    // timeout.
    for (int waited = 0;; waited += RetryMilliseconds) {
        DbRows rows;
        if (backend->Execute("PRAGMA journal_mode=WAL", {}, &rows, error))
            return backend;
        int code = sqlite3_errcode(db) & 0xff;
        if ((code != SQLITE_BUSY && code != SQLITE_LOCKED) || waited >= BusyMilliseconds)
            break;
        sqlite3_sleep(RetryMilliseconds);
    }
    *error += ": " + path;
    delete backend;
    return nullptr;
}
