#pragma once
// The Claude-on-Codex reuse switch: starts the Claude proxy, points Claude Code at it through the
// `env` of its settings.json, and deactivates the local Claude Code API profiles, after saving
// what it changes in a state file beside settings.json; disabling puts everything back, and a
// clean exit puts settings.json back until the next start. Both files are written atomically and
// owner-only (the state file holds the keys it replaced), and a settings.json that does not parse
// is never written.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/record_json.h"
#include "proxies/claude/proxy.h"

namespace tarnlex::database {
class Database;
}
namespace tarnlex::api_config {
class ChatProxy;
}

namespace tarnlex::proxies::claude {

inline constexpr std::string_view kReuseStateFile = ".tarnlex-claude-reuse.json";

struct ReuseStatus {
    bool active = false;
    bool proxy_running = false;
    std::uint16_t port = 0;
    std::string model;
    std::optional<std::string> email;
    std::optional<std::string> plan;
};
constexpr auto fields_of(const ReuseStatus*) {
    using R = ReuseStatus;
    return std::tuple{core::field("active", &R::active), core::field("proxyRunning", &R::proxy_running),
                      core::field("port", &R::port), core::field("model", &R::model), core::field("email", &R::email),
                      core::field("plan", &R::plan)};
}
nlohmann::ordered_json to_json(const ReuseStatus& status);

// What a start of the proxy needs besides the model: the outbound proxy of the Codex (else
// Claude Code) launch environment, the back-end and token hosts, and this run's access key
// (random, made once per run, never stored).
Fallible<ClaudeProxyOptions> launch_options(database::Database& db, const std::optional<std::string>& model);
// Starts the process-wide proxy with launch_options.
Fallible<std::uint16_t> start_claude_proxy(database::Database& db, const std::optional<std::string>& model);

// .tarnlex-claude-reuse.json beside Claude Code's settings.json.
Fallible<std::filesystem::path> reuse_state_path();

Fallible<ReuseStatus> enable_reuse(database::Database& db, const std::optional<std::string>& model);
Fallible<ReuseStatus> disable_reuse(database::Database& db);
ReuseStatus reuse_status();
// At start-up: with the state file present the proxy starts again with its model, and
// settings.json is pointed at it with this run's key; the outcome is logged.
void restore_reuse(database::Database& db);
// At a clean exit, with the switch on: settings.json gets back the values the switch replaced,
// so no Claude Code started while we are stopped sends anything to the proxy's port, which
// another program may then hold. Values that pointed at the chat proxy (a relay profile the
// switch turned off) are left out for the same reason. The state file stays: the next start
// points settings.json at the proxy again. A failure is logged.
void withdraw_reuse_settings(const api_config::ChatProxy& chat_proxy);

}  // namespace tarnlex::proxies::claude
