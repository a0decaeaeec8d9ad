/*
 * Reads and rewrites Grok's config.toml and sums up which credential is in use. Switching to an
 * API profile checks the endpoint, collects model names over HTTP, then renders a new block into
 * the current text; switching to a saved login removes the block and then replaces auth.json. The
 * text itself is edited by pure functions; the code here sets the order of steps and decides what
 * a failed read means.
 */
#include "tool_config/grok/config_file.h"

#include <algorithm>
#include <fmt/format.h>

#include "core/child_env.h"
#include "core/files.h"
#include "core/json_utils.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "core/text.h"
#include "tool_config/grok/auth.h"
#include "tool_config/grok/config_text.h"
#include "tool_config/grok/paths.h"
#include "workspace/file_transport.h"
#include "workspace/workspace_fs.h"

namespace fs = std::filesystem;

namespace tarnlex::tool_config::grok {
namespace {

void add_model_once(std::vector<std::string>& list, std::string name) {
    if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(std::move(name));
}

// A variable holding only blanks counts as unset, so it cannot turn the mode into "env_api_key".
bool grok_env_key_set(const char* name) {
    auto value = core::child_env_var(name);
    return value && !core::is_blank(*value);
}

}  // namespace

Fallible<std::string> read_config_text() {
    auto text = TRY(workspace::read_local_text(TRY(config_toml_path()), "config.toml"));
    return text.value_or(std::string());
}

Fallible<void> write_config_text(std::string_view text, bool owner_only) {
    TRY(ensure_grok_home());
    auto written = core::write_file_atomic(TRY(config_toml_path()), text,
                                           owner_only ? core::NewFileMode::OwnerOnly : core::NewFileMode::Default);
    if (!written) return std::unexpected(core::say("workspace.unwritten", "写入 {file} 失败: {reason}", {"config.toml", written.error()}));
    return {};
}

std::vector<std::string> fetch_models(std::string_view base_url, std::string_view key,
                                      const std::vector<std::string>& extra, const std::optional<http::Proxy>& proxy,
                                      std::chrono::milliseconds timeout) {
    // The built-in names go in first, so a request that fails or returns an unexpected body still
    // leaves a list that is not empty.
    std::vector<std::string> models(std::begin(kKnownModels), std::end(kKnownModels));
    http::Request request;
    request.url = std::string(base_url) + "/models";
    request.headers = {{"Authorization", fmt::format("Bearer {}", key)}};
    request.timeout = timeout;
    request.proxy = proxy;
    // No https rule: the endpoint is the user's own choice, and Grok sends the key there anyway.
    if (auto response = http::send(request); response && response->status >= 200 && response->status <= 299) {
        auto body = core::parse_json(response->body);
        if (body.is_object() && body.contains("data") && body["data"].is_array()) {
            for (const auto& item : body["data"]) {
                if (!item.is_object()) continue;
                auto id = item.find("id");
                if (id != item.end() && id->is_string() && !id->get_ref<const std::string&>().empty())
                    add_model_once(models, id->get<std::string>());
            }
        }
    }
    for (const auto& name : extra) {
        // Extra names are compared after trimming: " grok-4.5 " adds nothing, as grok-4.5 is
        // already in the list.
        auto trimmed = core::trim(name);
        if (!trimmed.empty()) add_model_once(models, std::move(trimmed));
    }
    return models;
}

Fallible<void> apply_api_profile_local(std::string_view base_url, std::string_view key,
                                       const std::vector<std::string>& extra, const std::optional<http::Proxy>& proxy) {
    // A blank key or address fails here, before a request is sent or a file touched. The steps
    // below use the normalized base, so fetch_models does not add "/models" after a trailing
    // slash.
    const auto base = TRY(validate_endpoint(base_url, key));
    const auto models = fetch_models(base, key, extra, proxy);
    // A read error ends the switch here, since rendering over an assumed empty text would wipe the
    // user's own settings.
    const auto text = TRY(read_config_text());
    return write_config_text(render_profile_block(text, base, key, models), true);
}

Fallible<void> apply_oauth_profile_local(std::string_view login_text) {
    // Checked before anything is changed, so a damaged login leaves both config.toml and auth.json
    // as they were.
    if (!parse_auth(login_text)) return std::unexpected(core::say("tool_config.login_damaged", "该档案里的登录凭据已损坏或为空，无法切换"));
    TRY(ensure_grok_home());
    // The block has to go, because auth_status ranks a custom model above auth.json and would keep
    // reporting it after the switch.
    TRY(clear_managed_block());
    return write_auth_text(login_text);
}

Fallible<void> clear_managed_block() {
    auto text = read_config_text();
    if (!text || text->empty()) return {};
    return write_config_text(strip_managed_block(*text));
}

Fallible<void> clear_managed_block_in_workspace(ssh::SshConnectionPool& pool, std::string_view workspace_id) {
    if (!workspace::remote_host_id(workspace_id)) return clear_managed_block();
    const auto file = TRY(config_toml_address());
    const auto text = TRY(workspace::read_text_or_empty(pool, workspace_id, file));
    if (text.empty()) return {};
    const auto stripped = strip_managed_block(text);
    // strip_managed_block also normalizes line ends, so a CRLF file or one lacking a final line
    // feed differs here and is written even if it had no block.
    if (stripped == text) return {};
    return workspace::write_text(pool, workspace_id, file, stripped);
}

nlohmann::ordered_json to_json(const AuthStatus& s) { return core::record_json(s); }
core::RecordType record_type(const AuthStatus*) { return core::record_type_of<AuthStatus>("GrokAuthStatus"); }

Fallible<AuthStatus> auth_status() {
    const auto path = TRY(auth_json_path());
    AuthStatus s;
    std::error_code ec;
    s.auth_file_exists = fs::exists(path, ec);
    s.auth_file_path = path.string();
    // An unreadable config.toml counts as empty, so the summary still comes back.
    const auto text = read_config_text().value_or(std::string());
    s.has_custom_model = text.find("[model.") != std::string::npos || text.find("[endpoints]") != std::string::npos;
    s.has_env_api_key = grok_env_key_set("XAI_API_KEY") || grok_env_key_set("GROK_CODE_XAI_API_KEY");
    // The first match wins: with both an [endpoints] table and an auth.json the mode is
    // "custom_model", while auth_file_exists stays true.
    s.mode = s.has_custom_model ? "custom_model" : s.auth_file_exists ? "oauth" : s.has_env_api_key ? "env_api_key" : "none";
    s.has_valid_auth = s.mode != "none";
    return s;
}

}  // namespace tarnlex::tool_config::grok
