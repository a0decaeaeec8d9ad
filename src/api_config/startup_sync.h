#pragma once
// What the set-up sequence asks of profiles once the database is open: the proxy variables of
// settings.json in step, the active key approved, and the chat proxy warmed. None of these stops the start-up.
namespace tarnlex::database {
class Database;
}

namespace tarnlex::api_config {

struct ProxyServices;

// sync_claude_settings_proxy, a failure logged.
void sync_proxy_env_at_start(database::Database& db, const ProxyServices& proxies);
// approve_custom_api_key for the active local Claude Code profile.
void backfill_key_approval(database::Database& db);
// Starts the chat proxy for the first active local Claude Code key profile that needs it, and
// writes that profile again so settings.json holds the proxy's access key of this run.
void warm_chat_proxy(database::Database& db, const ProxyServices& proxies);
// At exit: that profile written as it is (its upstream and its own key), so no Claude Code started
// while we are stopped sends anything to the proxy's port, which another program may then hold.
void restore_direct_settings(database::Database& db, const ProxyServices& proxies);
}  // namespace tarnlex::api_config
