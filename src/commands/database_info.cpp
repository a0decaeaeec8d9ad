// Session clean-up and the database file's path and size.
#include "commands/app_db.h"
#include "commands/groups.h"
#include "database/dashboard.h"
#include "ipc/registrar.h"

namespace tarnlex::commands {

using startup::AppState;

void register_database_info_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    reg.sync("delete_closed_sessions", args(db()), [](database::Database& db) -> Result<std::uint64_t> {
        return database::delete_closed_sessions(db);
    });
    reg.sync("get_db_path", args(db()), [](database::Database& db) -> Result<std::string> {
        return db.path().string();
    });
    // The operating system's text alone, without the I/O prefix.
    reg.sync("get_db_size", args(db()), [](database::Database& db) -> Fallible<std::uint64_t> {
        auto size = database::get_db_size(db.path());
        if (!size) return std::unexpected(size.error().detail());
        return *size;
    });
}

}  // namespace tarnlex::commands
