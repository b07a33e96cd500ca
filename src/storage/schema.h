#pragma once

#include "storage/sqlite.h"
#include "util/result.h"

#include <filesystem>
#include <string_view>

// The library database file: opening, the schema and its migrations. Storage thread only.
namespace storage {

inline constexpr int SCHEMA_VERSION = 10;
inline constexpr std::string_view DATABASE_FILE_NAME = "sorvane.sqlite3";

// Creates the file's folder, opens the file, turns foreign keys on, sets the 3 s busy timeout,
// refuses a newer schema, migrates to SCHEMA_VERSION and runs the quick check. The error text is
// what the failed mode logs and answers.
util::Result<Connection> open_database(const std::filesystem::path& file);

// Runs every missing step up to SCHEMA_VERSION, each in its own immediate transaction together
// with its user_version change.
util::Result<void> migrate(Connection& db);

// Adds one column unless the table has it. Table, column and declaration are program constants.
util::Result<void> add_column_if_missing(
    Connection& db, std::string_view table, std::string_view column, std::string_view declaration);

util::Result<void> migration_two(Connection& db);
util::Result<void> migration_four(Connection& db);
util::Result<void> migration_five(Connection& db);

} // namespace storage
