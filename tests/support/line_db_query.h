// The rows of one query on a line database (sqlite:PATH or a PostgreSQL
// URI), through a connection of its own, for the tests that look at what
// roz4400-gang wrote. Header only: its users link gang_core.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "gang/line_db.h"

inline DbRows LineDbQuery(const std::string& url, const std::string& sql)
{
    std::string error;
    std::unique_ptr<LineDbBackend> backend(url.compare(0, 7, "sqlite:") == 0 ? OpenSqliteBackend(url.substr(7), &error)
                                                                             : OpenPostgresBackend(url, &error));
    DbRows rows;
    EXPECT_TRUE(backend && backend->Execute(sql, {}, &rows, &error)) << error;
    return rows;
}
