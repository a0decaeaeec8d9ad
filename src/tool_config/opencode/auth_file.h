#pragma once
// OpenCode's auth.json: the simple API configuration (`provider` and `token`), the `anthropic`
// login copied from Claude Code for profiles that reuse it, and the raw text here or on a host.
// Every change is merged into the object that is there; a file that cannot be read or is not a
// JSON object is never replaced. The file holds keys, so it is written owner-only.
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <string_view>

#include "core/error.h"
#include "core/record_json.h"
#include "core/record_type.h"

namespace tarnlex::ssh {
class SshConnectionPool;
}

namespace tarnlex::tool_config::opencode {

using json = nlohmann::json;

struct ApiConfig {
    std::string provider;
    std::string api_key;
    std::string base_url;
    std::string model;
};
constexpr auto fields_of(const ApiConfig*) {
    using C = ApiConfig;
    return std::tuple{core::field("provider", &C::provider), core::field("api_key", &C::api_key),
                      core::field("base_url", &C::base_url), core::field("model", &C::model)};
}
core::RecordType record_type(const ApiConfig*);
nlohmann::ordered_json to_json(const ApiConfig& config);
// All four keys required, others ignored.
Fallible<ApiConfig> api_config_from_json(const json& value);

// The local file for a change: missing or blank gives {}; "读取 auth.json 失败: {}" and
// "解析 auth.json 失败: {}" (also for a top level that is not an object) otherwise.
Fallible<json> read_auth_for_edit();
// Two-space JSON with sorted keys, no final line feed, mode 0600 ("序列化 auth.json 失败: {}",
// "写入 auth.json 失败: {}").
Fallible<void> write_auth(const json& doc);

// Sets `provider` and `token` from the non-empty fields; creates the data folder
// ("创建 opencode 目录失败: {}").
Fallible<void> write_auth_entry(const ApiConfig& config);
// `provider` and `token` of the local file; base URL and model always empty.
Fallible<ApiConfig> read_api_config();
// Removes `provider` and `token` when the file exists.
Fallible<void> clear_auth_entry();

// The text in the workspace ("" when missing) and its verbatim write.
Fallible<std::string> read_auth_text(ssh::SshConnectionPool& pool, std::string_view workspace_id);
Fallible<void> write_auth_text(ssh::SshConnectionPool& pool, std::string_view workspace_id, std::string_view content);

// Copies the user's Claude Code login into `anthropic`: the key of Claude's settings.json
// (env.ANTHROPIC_API_KEY) or else its stored OAuth login. Answers the mode, "api_key" or "oauth".
Fallible<std::string> sync_claude_login();

}  // namespace tarnlex::tool_config::opencode
