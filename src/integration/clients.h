#pragma once
// Connecting and disconnecting each MCP client. Every integrate checks its target first (sidecar,
// file readable and of the right shape, scope, endpoint), mints a new token, writes the entry, and
// only then retires the older tokens of the name; a failed write takes the new token back, so the
// entry that worked before still works. Every disconnect removes the entry first and revokes the
// tokens only when that succeeded.
#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "integration/client_files.h"
#include "integration/tokens.h"

namespace tarnlex::integration {

// The nine clients without scopes, in the order of their commands.
enum class Client { Cursor, Cline, Zed, Codex, OpenCode, Grok, Kimi, CodeBuddy, Pi };
inline constexpr Client kSimpleClients[] = {Client::Cursor, Client::Cline,  Client::Zed,
                                            Client::Codex,  Client::OpenCode, Client::Grok,
                                            Client::Kimi,   Client::CodeBuddy, Client::Pi};
// The command suffix ("cursor", "kimi") and the default token name ("Cursor", "Kimi Code").
std::string_view command_suffix(Client client);
std::string_view default_token_name(Client client);
inline constexpr std::string_view kClaudeCodeTokenName = "Claude Code";

struct SimpleIntegrationInput {
    std::optional<std::string> token_name;
    std::optional<StringList> ip_allowlist;
    std::optional<StringList> scope_workspace_ids;
};
struct DisconnectSimpleInput {
    std::optional<std::string> token_name;
};
struct ClaudeCodeIntegrationInput {
    std::string scope;
    std::optional<std::string> project_path;
    std::optional<std::string> token_name;
    std::optional<StringList> scope_workspace_ids;
    std::optional<StringList> ip_allowlist;
    std::optional<std::string> transport;
};
struct DisconnectClaudeCodeInput {
    std::string scope;
    std::optional<std::string> project_path;
    std::optional<std::string> token_name;
};
// Strict readers of the command records: camelCase keys, unknown keys ignored, a key of the wrong
// kind refused; `scope` required.
Fallible<SimpleIntegrationInput> simple_input_from_json(const nlohmann::json& value);
Fallible<DisconnectSimpleInput> disconnect_simple_input_from_json(const nlohmann::json& value);
Fallible<ClaudeCodeIntegrationInput> claude_input_from_json(const nlohmann::json& value);
Fallible<DisconnectClaudeCodeInput> disconnect_claude_input_from_json(const nlohmann::json& value);

struct IntegrationResult {
    std::string config_path;
    std::string token_id;
    std::string token_name;
    std::string entry_name;
    std::size_t replaced_count = 0;
};
struct DisconnectResult {
    std::string config_path;
    bool removed_entry = false;
    bool deleted_token = false;
};
nlohmann::ordered_json to_json(const IntegrationResult& result);
nlohmann::ordered_json to_json(const DisconnectResult& result);

// The Claude configuration root: CLAUDE_CONFIG_DIR, else the home folder, else the instance's
// Claude folder; and the file of a scope ("参数无效: project 作用域必须传 project_path",
// "参数无效: 未知作用域 {scope}").
fs::path claude_config_root(const Context& ctx);
Fallible<fs::path> claude_config_path(const fs::path& root, std::string_view scope,
                                      const std::optional<std::string>& project_path);
// The client's user-level file for the four JSON clients, with its servers key.
struct JsonTarget {
    fs::path path;
    std::string servers_key;
};
Fallible<JsonTarget> json_target(const Context& ctx, Client client);

Fallible<IntegrationResult> integrate(const Context& ctx, Client client, const SimpleIntegrationInput& input);
Fallible<DisconnectResult> disconnect(const Context& ctx, Client client, const DisconnectSimpleInput& input);
Fallible<IntegrationResult> integrate_claude_code(const Context& ctx, const ClaudeCodeIntegrationInput& input);
Fallible<DisconnectResult> disconnect_claude_code(const Context& ctx, const DisconnectClaudeCodeInput& input);

// The stdio entry in a Claude Code file of a scope (the assistant's folder uses "project").
Fallible<std::string> write_claude_entry(const Context& ctx, const fs::path& root, const fs::path& sidecar,
                                         std::string_view token, std::string_view scope,
                                         const std::optional<std::string>& project_path);

}  // namespace tarnlex::integration
