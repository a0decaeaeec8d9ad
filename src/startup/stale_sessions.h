#pragma once
// The start-up's repair of sessions a previous run left "active": nothing can be running in them
// once this process starts, so they are closed. Only the status changes.
#include <cstdint>

namespace tarnlex::database {
class Database;
}

namespace tarnlex::startup {

// Marks the sessions a previous run left "active" as closed; the number changed (0 on failure).
std::int64_t close_stale_sessions(database::Database& db);

}  // namespace tarnlex::startup
