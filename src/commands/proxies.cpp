// The proxy commands: the Anthropic-chat, Codex and Claude proxies' start, stop and status, the
// Claude-on-Codex reuse switch, the proxy test, the proxy environment of a tool's children and of
// its official login, and the application's own proxy variables. Thin declarations over src/proxies.
#include "commands/app_db.h"
#include "commands/groups.h"
#include "core/agent_tools.h"
#include "commands/reply_records.h"
#include "ipc/registrar.h"
#include "proxies/anthropic_chat/proxy.h"
#include "proxies/claude/reuse.h"
#include "proxies/codex/proxy.h"
#include "proxies/proxy_env.h"
#include "proxies/proxy_test.h"

namespace tarnlex::commands {

using startup::AppState;

// Takes no arguments and no database, so the answer does not depend on the proxy settings stored
// by the application.
void register_ambient_proxy_command(ipc::Registrar& reg) {
    reg.sync("has_ambient_proxy_env", ipc::params::args(), [] { return proxies::has_ambient_proxy_env(); });
}

// instance() is called inside each handler, not while registering, so registration alone does not
// touch the proxy. Start, stop and status all reach it through the same accessor.
void register_chat_proxy_commands(ipc::Registrar& reg) {
    namespace chat = proxies::anthropic_chat;
    reg.sync("get_anthropic_chat_proxy_status", ipc::params::args(), [] { return chat::instance().status(); });
    reg.sync("start_anthropic_chat_proxy", ipc::params::args(), [] { return chat::instance().start(); });
    reg.sync("stop_anthropic_chat_proxy", ipc::params::args(), [] { return chat::instance().stop(); });
}

// Follows the same pattern as the chat proxy commands, but on the Codex proxy's own instance, so
// starting or stopping one is not a call on the other.
void register_codex_proxy_commands(ipc::Registrar& reg) {
    namespace codex = proxies::codex;
    reg.sync("get_codex_proxy_status", ipc::params::args(), [] { return codex::instance().status(); });
    reg.sync("start_codex_proxy", ipc::params::args(), [] { return codex::instance().start(); });
    reg.sync("stop_codex_proxy", ipc::params::args(), [] { return codex::instance().stop(); });
}

void register_claude_proxy_commands(ipc::Registrar& reg) {
    namespace claude = proxies::claude;
    using namespace ipc::params;
    reg.sync("get_claude_proxy_status", args(), [] { return claude::instance().status(); });
    // Unlike the other two proxies, starting goes through a function that takes the database and
    // an optional model. Status and stop still act on the instance directly, so a change to how it
    // starts belongs in start_claude_proxy.
    reg.sync("start_claude_proxy", args(opt_str("model"), db()),
             [](const std::optional<std::string>& model, database::Database& db) -> Fallible<std::uint16_t> {
                 return claude::start_claude_proxy(db, model);
             });
    reg.sync("stop_claude_proxy", args(), [] { return claude::instance().stop(); });
    // Enabling and disabling both receive the database, so they are more than a switch in memory;
    // the status query takes nothing.
    reg.sync("enable_claude_codex_reuse", args(opt_str("model"), db()),
             [](const std::optional<std::string>& model, database::Database& db) {
                 return claude::enable_reuse(db, model);
             });
    reg.sync("disable_claude_codex_reuse", args(db()), [](database::Database& db) { return claude::disable_reuse(db); });
    reg.sync("get_claude_codex_reuse_status", args(), [] { return claude::reuse_status(); });
}

void register_proxy_env_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    reg.async("test_proxy", args(db()),
              [](database::Database& db) -> std::expected<std::string, core::CommandError> {
                  return proxies::test_proxy(db);
              })
        .command_errors();
    // The database comes first here, where the project task commands put it last. Either works as
    // long as args() and the handler agree.
    reg.sync("get_proxy_env", args(db(), str("toolId")),
             [](database::Database& db, const std::string& tool_id) -> Fallible<proxies::ProxyEnv> {
                 return proxies::proxy_env_for_tool(db, tool_id);
             })
        .command_errors();
    reg.sync("get_official_login_proxy", args(db(), opt_str("toolId")),
             [](database::Database& db, const std::optional<std::string>& tool_id) {
                 // Only an absent tool id falls back to Claude Code. An empty string counts as
                 // present and is passed on unchanged.
                 return proxies::official_login_proxy(db, tool_id.value_or(std::string(core::kClaudeCode)));
             });
}

}  // namespace tarnlex::commands
