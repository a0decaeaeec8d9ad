// The install history of one agent tool, newest first.
#include "commands/app_db.h"
#include "commands/groups.h"
#include "database/dashboard.h"
#include "ipc/registrar.h"

namespace tarnlex::commands {

using startup::AppState;

// Answers one tool's install records straight from the database. An absent limit is passed on as
// empty, so the query decides how many records that means, and its errors reach the page
// unchanged.
void register_install_history_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    reg.sync("get_install_history", args(db(), str("toolId"), opt_u32("limit")),
             [](database::Database& db, const std::string& tool_id, std::optional<std::uint32_t> limit) {
                 return database::get_install_history(db, tool_id, limit);
             });
}

}  // namespace tarnlex::commands
