// Session clean-up and the database file's path and size.
#include "commands/app_db.h"
#include "commands/groups.h"
#include "database/dashboard.h"
#include "ipc/registrar.h"

namespace tarnlex::commands {

using namespace ipc::params;
using startup::AppState;

void register_database_info_commands(ipc::Registrar& reg) {
    reg.sync("delete_closed_sessions", args(shared<AppState>("state")), [](AppState& state) -> Result<std::uint64_t> {
        return database::delete_closed_sessions(*TRY(app_db(state)));
    });
    reg.sync("get_db_path", args(shared<AppState>("state")), [](AppState& state) -> Result<std::string> {
        return TRY(app_db(state))->path().string();
    });
    // The operating system's text alone, without the I/O prefix.
    reg.sync("get_db_size", args(shared<AppState>("state")), [](AppState& state) -> Fallible<std::uint64_t> {
        auto db = app_db(state);
        if (!db) return std::unexpected(db.error().display());
        auto size = database::get_db_size((*db)->path());
        if (!size) return std::unexpected(size.error().detail());
        return *size;
    });
}

}  // namespace tarnlex::commands
