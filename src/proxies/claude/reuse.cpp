#include "proxies/claude/reuse.h"

#include <fmt/format.h>
#include <system_error>

#include "api_config/api_profile.h"
#include "api_config/claude_files.h"
#include "api_config/profile_store.h"
#include "api_config/proxy_services.h"
#include "core/agent_tools.h"
#include "core/json_utils.h"
#include "core/log.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "core/text.h"
#include "database/settings.h"
#include "proxies/claude/constants.h"
#include "proxies/claude/login.h"
#include "proxies/json_fields.h"
#include "proxies/proxy_env.h"
#include "secrets/aes_gcm.h"
#include "workspace/tool_paths.h"
#include "workspace/workspace_fs.h"

namespace tarnlex::proxies::claude {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kBaseUrlKey = "ANTHROPIC_BASE_URL";
constexpr const char* kAuthTokenKey = "ANTHROPIC_AUTH_TOKEN";
constexpr const char* kApiKeyKey = "ANTHROPIC_API_KEY";

std::string setting_or(database::Database& db, std::string_view key, std::string_view fallback) {
    auto value = database::get_setting(db, db.main(), key);
    if (!value || !*value || core::trim(**value).empty()) return std::string(fallback);
    return **value;
}

// This run's access key: random, made once per process and never stored, so a key that Claude
// Code handed to whatever held the port while we were stopped opens nothing in the next run.
Fallible<std::string> access_key() {
    static const Fallible<std::string> key = []() -> Fallible<std::string> {
        auto bytes = secrets::random_bytes(32);
        if (!bytes) return std::unexpected(bytes.error().display());
        std::string text = "tlx-";
        for (auto b : *bytes) text += fmt::format("{:02x}", b);
        return text;
    }();
    return key;
}

// The HTTP_PROXY of the Codex launch environment, else Claude Code's.
std::optional<std::string> find_upstream_proxy(database::Database& db) {
    for (std::string_view tool : {core::kCodex, core::kClaudeCode}) {
        const auto env = tool_launch_proxy_env(db, tool);
        if (const auto it = env.find("HTTP_PROXY"); it != env.end()) return it->second;
    }
    return std::nullopt;
}

std::string effective_model(const std::optional<std::string>& model) {
    std::string trimmed = model ? core::trim_unicode(*model) : std::string();
    return trimmed.empty() ? std::string(kDefaultModel) : trimmed;
}

// settings.json for a rewrite: missing or blank is {}, any other JSON value as it is.
Fallible<json> load_settings_for_update(const fs::path& path) {
    auto text = api_config::read_text_if_exists(path);
    if (!text)
        return std::unexpected(core::say("proxies.settings_unread", "读取 settings.json 失败: {reason}", {text.error().display()}));
    if (!*text || core::trim(**text).empty()) return json::object();
    try {
        return core::parse_json_or_throw(**text);
    } catch (const json::exception& e) {
        return std::unexpected(core::say("proxies.settings_unparsed", "解析 settings.json 失败（拒绝覆盖以保护配置）: {reason}", {core::parse_error_without_text(e)}));
    }
}

json saved_text(const json& settings, const char* key) {
    const json* env = member(settings, "env");
    const json* value = env ? member(*env, key) : nullptr;
    return value && value->is_string() ? *value : json(nullptr);
}

std::string proxy_url(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

// The person's own values of the three variables the switch replaces, kept in the state file
// so that turning the switch off, or a clean exit, gives them back.
void remember_direct_env(json& state, const json& settings) {
    state["prevBaseUrl"] = saved_text(settings, kBaseUrlKey);
    state["prevAuthToken"] = saved_text(settings, kAuthTokenKey);
    state["prevApiKey"] = saved_text(settings, kApiKeyKey);
}

// The key set to the text, or removed when there is none.
void set_json_field(json& object, const char* key, const json& text) {
    if (text.is_string()) object[key] = text;
    else object.erase(key);
}

Fallible<void> write_owner_only(const fs::path& path, const json& doc) {
    return core::write_json_atomic(path, doc, core::NewFileMode::OwnerOnly);
}

// Claude Code's settings pointed at the proxy on port with this run's key.
Fallible<void> point_settings_at_proxy(const fs::path& settings_path, json& settings, std::uint16_t port, const std::string& key) {
    json& env = settings["env"];
    if (env.is_null()) env = json::object();
    if (!env.is_object()) return std::unexpected(core::say("proxies.env_not_object", "settings.json 的 env 不是对象，拒绝写入"));
    env[kBaseUrlKey] = proxy_url(port);
    env[kAuthTokenKey] = key;
    env.erase(kApiKeyKey);
    return write_owner_only(settings_path, settings);
}

Fallible<void> activate_claude_profile(database::Database& db, const std::optional<std::string>& id) {
    return core::as_message(api_config::set_active_profile(db, api_config::kLocalWorkspace, api_config::kClaudeCode, id));
}

bool file_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// settings.json given back the values the state file saved before the switch pointed it at the
// proxy; the person's other settings stay as they are. Saved values that named the proxy at
// withheld_base_url (with its key) are not given back: the three are then left out.
Fallible<void> put_back_direct_env(const json& state, std::optional<std::string_view> withheld_base_url = std::nullopt) {
    const bool withheld = withheld_base_url && text_or(member(state, "prevBaseUrl")) == *withheld_base_url;
    const auto saved = [&](const char* key) {
        const json* value = member(state, key);
        return !withheld && value && value->is_string() ? *value : json(nullptr);
    };
    const fs::path settings_path = TRY(workspace::claude_settings_path());
    json settings = TRY(load_settings_for_update(settings_path));
    if (!settings.is_object()) return {};
    if (const auto env = settings.find("env"); env != settings.end() && env->is_object()) {
        set_json_field(*env, kBaseUrlKey, saved("prevBaseUrl"));
        set_json_field(*env, kAuthTokenKey, saved("prevAuthToken"));
        set_json_field(*env, kApiKeyKey, saved("prevApiKey"));
    }
    return write_owner_only(settings_path, settings);
}

}  // namespace

nlohmann::ordered_json to_json(const ReuseStatus& status) { return core::record_json(status); }
core::RecordType record_type(const ReuseStatus*) { return core::record_type_of<ReuseStatus>("ClaudeCodexReuseStatus"); }

Fallible<ClaudeProxyOptions> launch_options(database::Database& db, const std::optional<std::string>& model) {
    ClaudeProxyOptions options;
    options.model = model.value_or("");
    options.outbound_proxy = find_upstream_proxy(db);
    options.backend_url = setting_or(db, kBackendSetting, kDefaultBackend);
    options.auth_url = setting_or(db, kAuthSetting, kDefaultAuth);
    options.access_key = TRY(access_key());
    return options;
}

Fallible<std::uint16_t> start_claude_proxy(database::Database& db, const std::optional<std::string>& model) {
    return instance().start(TRY(launch_options(db, model)));
}

Fallible<fs::path> reuse_state_path() { return TRY(workspace::claude_config_dir()) / std::string(kReuseStateFile); }

Fallible<ReuseStatus> enable_reuse(database::Database& db, const std::optional<std::string>& model) {
    auto options = TRY(launch_options(db, model));
    const std::string key = options.access_key;
    const std::uint16_t port = TRY(instance().start(std::move(options)));
    const fs::path settings_path = TRY(workspace::claude_settings_path());
    json settings = TRY(load_settings_for_update(settings_path));
    if (!settings.is_object()) return std::unexpected(core::say("proxies.settings_not_object", "settings.json 顶层不是 JSON 对象，拒绝写入"));
    const std::string chosen = effective_model(model);
    const fs::path state_path = TRY(reuse_state_path());
    if (file_exists(state_path)) {
        // Already on: only the model changes; the values saved by the first enable stay.
        if (auto state = workspace::read_json_or_empty(state_path); state && state->is_object()) {
            (*state)["model"] = chosen;
            (void)write_owner_only(state_path, *state);
        }
    } else {
        auto active = api_config::get_active_claude_profile(db);
        json state{{"active", true}};
        remember_direct_env(state, settings);
        state["prevActiveProfileId"] = active && *active ? json((*active)->id) : json(nullptr);
        state["model"] = chosen;
        TRY(write_owner_only(state_path, state));
    }
    TRY(point_settings_at_proxy(settings_path, settings, port, key));
    TRY(activate_claude_profile(db, std::nullopt));
    return reuse_status();
}

Fallible<ReuseStatus> disable_reuse(database::Database& db) {
    (void)instance().stop();
    const fs::path state_path = TRY(reuse_state_path());
    if (!file_exists(state_path)) return reuse_status();
    const json state = workspace::read_json_or_empty(state_path).value_or(json::object());
    TRY(put_back_direct_env(state));
    const json* profile = member(state, "prevActiveProfileId");
    TRY(activate_claude_profile(db, profile && profile->is_string() ? std::optional(profile->get<std::string>()) : std::nullopt));
    std::error_code ec;
    fs::remove(state_path, ec);
    return reuse_status();
}

ReuseStatus reuse_status() {
    ReuseStatus status;
    if (auto path = reuse_state_path()) status.active = file_exists(*path);
    const auto proxy = instance().status();
    status.proxy_running = proxy.running;
    status.port = proxy.port;
    status.model = proxy.model;
    if (auto who = current_login_identity()) {
        status.email = who->email;
        status.plan = who->plan;
    }
    return status;
}

void restore_reuse(database::Database& db) {
    auto path = reuse_state_path();
    if (!path || !file_exists(*path)) return;
    const json state = workspace::read_json_or_empty(*path).value_or(json::object());
    const std::string model = effective_model(text_or(member(state, "model")));
    auto port = start_claude_proxy(db, model);
    if (!port) return core::log::warn(kLogTarget, "{} 启动自动恢复复用代理失败: {}", kTag, port.error());
    core::log::info(kLogTarget, "{} 启动检测到复用已启用，自动拉起代理 127.0.0.1:{}（model={}）", kTag, *port, model);
    // After a clean exit settings.json holds the person's own values again, perhaps changed while
    // we were stopped: those are what the switch gives back. After a crash it still names the
    // proxy with the last run's key, which this run's proxy refuses.
    auto written = [&]() -> Fallible<void> {
        const fs::path settings_path = TRY(workspace::claude_settings_path());
        json settings = TRY(load_settings_for_update(settings_path));
        if (!settings.is_object()) return std::unexpected(core::say("proxies.settings_not_object", "settings.json 顶层不是 JSON 对象，拒绝写入"));
        if (json remembered = state; remembered.is_object() && saved_text(settings, kBaseUrlKey) != json(proxy_url(*port))) {
            remember_direct_env(remembered, settings);
            TRY(write_owner_only(*path, remembered));
        }
        return point_settings_at_proxy(settings_path, settings, *port, TRY(access_key()));
    }();
    if (!written) core::log::warn(kLogTarget, "{} 启动时写入本次运行的访问令牌失败: {}", kTag, written.error());
}

void withdraw_reuse_settings(const api_config::ChatProxy& chat_proxy) {
    auto path = reuse_state_path();
    if (!path || !file_exists(*path)) return;
    const json state = workspace::read_json_or_empty(*path).value_or(json::object());
    if (auto r = put_back_direct_env(state, api_config::local_chat_proxy_url(chat_proxy)); !r) core::log::warn(kLogTarget, "{} 退出时恢复 settings.json 失败: {}", kTag, r.error());
}

}  // namespace tarnlex::proxies::claude
