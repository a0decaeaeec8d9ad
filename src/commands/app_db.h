#pragma once
// The database handle of AppState for command bodies; a state without one (set-up not done)
// is refused rather than dereferenced.
#include "core/error.h"
#include "database/database.h"
#include "startup/app_state.h"

namespace tarnlex::commands {

inline Result<database::Database*> app_db(startup::AppState& state) {
    if (!state.db) return std::unexpected(AppError::custom("数据库尚未初始化"));
    return state.db.get();
}

}  // namespace tarnlex::commands
