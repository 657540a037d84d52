// The line database's backends as modules (gang_module.h): SQLite's in
// roz4400-gang-sqlite.so (line_db_sqlite.cpp), PostgreSQL's in
// roz4400-gang-postgresql.so (line_db_postgres.cpp), each loaded by the
// first connection of its kind.
#include "gang/gang_module.h"
#include "gang/line_db.h"

namespace {

using OpenEntry = decltype(&RozLineDbOpen);

LineDbBackend* OpenThroughModule(const char* module, const std::string& target, std::string* error)
{
    auto open = reinterpret_cast<OpenEntry>(GangModuleEntry(module, "RozLineDbOpen", error));
    return open ? open(target, error) : nullptr;
}

}  // namespace

LineDbBackend* OpenSqliteBackend(const std::string& path, std::string* error)
{
    return OpenThroughModule("roz4400-gang-sqlite", path, error);
}

LineDbBackend* OpenPostgresBackend(const std::string& uri, std::string* error)
{
    return OpenThroughModule("roz4400-gang-postgresql", uri, error);
}
