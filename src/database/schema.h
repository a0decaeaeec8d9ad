#pragma once
// The schema of sessions.db and the chain that brings any older file up to it. The chain runs
// once per start on the main connection before the handle is shared; it never writes a file
// that is newer than this program.
#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "database/sqlite.h"

namespace tarnlex::database {

// Brings the file to the current version, one step at a time; each step and its version bump
// commit together. A file newer than this program is refused with nothing written.
Result<void> migrate_schema(sql::Connection& conn);

}  // namespace tarnlex::database

namespace tarnlex::database::schema {

inline constexpr std::string_view kLogTarget = "tarnlex_lib::database::schema";

Result<std::int32_t> read_user_version(sql::Connection& conn);
// Refuses a file written by a newer program, before anything (even the journal mode) is changed.
Result<void> refuse_if_newer(sql::Connection& conn);
Result<void> write_user_version(sql::Connection& conn, std::int32_t version);

// Adds the column unless the table has one of that name. Table and column must be names of the
// fixed schema (checked), the declaration a constant of the chain.
Result<void> add_column_if_missing(sql::Connection& conn, std::string_view table, std::string_view column,
                                   std::string_view declaration);

// The log line of the step from `from` to `from + 1`.
std::string_view step_label(std::int32_t from);
// The body of one step, without its transaction and version bump (the chain adds both).
Result<void> run_step(sql::Connection& conn, std::int32_t from);
// Runs the chain from the file's version up to `target` (at most the current version).
Result<void> migrate_to(sql::Connection& conn, std::int32_t target);

}  // namespace tarnlex::database::schema
