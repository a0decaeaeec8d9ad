// The local MCP endpoint's status and its named tokens: thin declarations over mcp_host.
#include "commands/app_db.h"
#include "commands/groups.h"
#include "core/file_logs.h"
#include "ipc/registrar.h"
#include "mcp_host/endpoint_state.h"
#include "mcp_host/named_tokens.h"
#include "mcp_host/person_question.h"
#include "mcp_host/self_check.h"

namespace tarnlex::commands {

void register_mcp_endpoint_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    using startup::AppState;
    using OptStrings = std::optional<Strings>;
    // The slots are fetched inside the handler, so each call asks for them anew instead of using a
    // value captured at registration.
    reg.sync("mcp_endpoint_info", args(shared<AppState>("state")), [](AppState& state) {
        return mcp_host::endpoint_info(state, mcp_host::endpoint_slots(), core::kIdentifier);
    });
    // The self check works from the same state and slots as the info command, but is registered
    // async, off the sync arm that answers the status query.
    reg.async("mcp_probe", args(shared<AppState>("state")), [](AppState& state) {
        return mcp_host::run_self_check(state, mcp_host::endpoint_slots());
    });
    // Both lists are optional, and absent is kept distinct from empty: leaving out ipAllowlist
    // passes no list, while sending [] passes a list with no entries. Collapsing the two here
    // would take that choice away from create_token.
    reg.sync("create_mcp_token", args(db(), str("name"), opt_strs("scopeWorkspaceIds"), opt_strs("ipAllowlist")),
             [](database::Database& db, const std::string& name, const OptStrings& scope, const OptStrings& ips) {
                 return mcp_host::create_token(db, name, scope, ips);
             });
    reg.sync("list_mcp_tokens", args(db()), [](database::Database& db) { return mcp_host::list_tokens(db); });
    // A token is deleted by its id, not by the name it was created with.
    reg.sync("delete_mcp_token", args(db(), str("id")), [](database::Database& db, const std::string& id) -> Fallible<void> {
        return mcp_host::delete_token(db, id);
    });
    // The window's answer to an agent start with approvals off; false when nothing waits for it.
    reg.sync("answer_agent_bypass", args(str("id"), boolean("allow")),
             [](const std::string& id, bool allow) { return mcp_host::answer_person_question(id, allow); });
}

}  // namespace tarnlex::commands
