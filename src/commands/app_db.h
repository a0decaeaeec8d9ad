#pragma once
// The database of AppState for command bodies; a state without one (set-up not done) is refused
// rather than dereferenced.
#include <memory>

#include "core/error.h"
#include "database/database.h"
#include "ipc/params.h"
#include "startup/app_state.h"

namespace tarnlex::commands {

// The database as a command parameter ("@db" in the contract table): the body receives a
// database::Database&; before set-up made it the call is refused with "数据库尚未初始化".
inline ipc::SharedPart<startup::AppState, database::Database> db() {
    return ipc::params::shared_part<startup::AppState, database::Database>(
        "db", [](startup::AppState& s) { return s.db.get(); }, database::not_initialized().display());
}

// The same for bodies that keep the database beyond the call (a monitor, work left running).
inline ipc::SharedPart<startup::AppState, std::shared_ptr<database::Database>> shared_db() {
    return ipc::params::shared_part<startup::AppState, std::shared_ptr<database::Database>>(
        "db", [](startup::AppState& s) { return s.db ? &s.db : nullptr; }, database::not_initialized().display());
}

}  // namespace tarnlex::commands
