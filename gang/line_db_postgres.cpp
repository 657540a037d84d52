// The line database on a PostgreSQL server that several stations share
// (postgresql://... or postgres://..., a libpq connection URI; the password,
// when one is needed, from PGPASSWORD or ~/.pgpass as libpq reads them).
#include <libpq-fe.h>

#include <cstdio>

#include "gang/line_db.h"

namespace {

// The line's advisory lock: giving a number and creating the tables are
// done by one station at a time.
const long long LineLockKey = 0x524F5A34;  // "ROZ4"

// libpq's words on one line: its message lines joined, the end trimmed.
std::string OneLine(const char* message)
{
    std::string text = message ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    for (std::size_t at; (at = text.find('\n')) != std::string::npos;) {
        std::size_t end = text.find_first_not_of(" \t", at + 1);
        text.replace(at, (end == std::string::npos ? text.size() : end) - at, "; ");
    }
    return text.empty() ? "the server gave no reason" : text;
}

// The notices of CREATE TABLE IF NOT EXISTS ("already exists, skipping")
// are nothing to show.
void IgnoreNotice(void*, const char*) {}

class PostgresBackend : public LineDbBackend {
public:
    explicit PostgresBackend(PGconn* connection) : connection_(connection)
    {
        PQsetNoticeProcessor(connection_, IgnoreNotice, nullptr);
    }
    ~PostgresBackend() override { PQfinish(connection_); }

    bool Execute(const std::string& sql, const std::vector<DbValue>& parameters, DbRows* rows,
                 std::string* error) override
    {
        rows->clear();
        // "?" placeholders become $1, $2, ... (no statement here holds a
        // question mark of its own).
        std::string text;
        int number = 0;
        for (char c : sql)
            text += c == '?' ? "$" + std::to_string(++number) : std::string(1, c);
        std::vector<std::string> values(parameters.size());
        std::vector<const char*> pointers(parameters.size());
        for (std::size_t i = 0; i < parameters.size(); ++i) {
            const DbValue& v = parameters[i];
            char real[40];
            std::snprintf(real, sizeof real, "%.17g", v.real);
            values[i] = v.kind == DbValue::Integer ? std::to_string(v.integer)
                        : v.kind == DbValue::Boolean ? (v.integer ? "true" : "false")
                        : v.kind == DbValue::Real    ? std::string(real)
                                                     : v.text;
            pointers[i] = v.kind == DbValue::Null ? nullptr : values[i].c_str();
        }
        PGresult* result = PQexecParams(connection_, text.c_str(), static_cast<int>(pointers.size()), nullptr,
                                        pointers.data(), nullptr, nullptr, 0);
        ExecStatusType status = PQresultStatus(result);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            const char* message = PQresultErrorMessage(result);
            *error = OneLine(message && *message ? message : PQerrorMessage(connection_));
            PQclear(result);
            return false;
        }
        for (int r = 0; r < PQntuples(result); ++r) {
            std::vector<std::optional<std::string>> row;
            for (int c = 0; c < PQnfields(result); ++c)
                row.push_back(PQgetisnull(result, r, c) ? std::nullopt
                                                         : std::optional<std::string>(PQgetvalue(result, r, c)));
            rows->push_back(row);
        }
        PQclear(result);
        return true;
    }

    bool BeginExclusive(std::string* error) override
    {
        DbRows rows;
        return Execute("BEGIN", {}, &rows, error) &&
               Execute("SELECT pg_advisory_xact_lock(?)", {DbValue::Int(LineLockKey)}, &rows, error);
    }

    bool Broken() const override { return PQstatus(connection_) != CONNECTION_OK; }

private:
    PGconn* connection_;
};

}  // namespace

// The module's entry (roz4400-gang-postgresql.so): the server at `uri`.
extern "C" LineDbBackend* RozLineDbOpen(const std::string& uri, std::string* error)
{
    PGconn* connection = PQconnectdb(uri.c_str());
    if (PQstatus(connection) != CONNECTION_OK) {
        *error = OneLine(PQerrorMessage(connection));
        PQfinish(connection);
        return nullptr;
    }
    return new PostgresBackend(connection);
}
