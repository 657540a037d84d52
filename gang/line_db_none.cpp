// A build without SQLite and libpq (the Windows programs): --line-db says
// that this build has no database.
#include "gang/line_db.h"

static const char NoDatabase[] =
    "this build of roz4400-gang has no line database (it was built without SQLite and libpq)";

LineDbBackend* OpenSqliteBackend(const std::string&, std::string* error)
{
    *error = NoDatabase;
    return nullptr;
}

LineDbBackend* OpenPostgresBackend(const std::string&, std::string* error)
{
    *error = NoDatabase;
    return nullptr;
}
