/*
 * Switches Claude Code's files between a key profile and the official login, and mirrors the proxy
 * environment into the same settings.json. An apply reads the settings, moves the login file,
 * edits the JSON in memory, writes it, and then approves the key in .claude.json. Writing a
 * profile may start the chat proxy; its local URL and access key then replace the profile's own,
 * and the approval uses whichever key was really written. Small classifiers for key type, endpoint
 * and model id steer which variables are set or erased.
 */
#include "api_config/claude_apply.h"

#include "api_config/claude_files.h"
#include "api_config/limits.h"
#include "api_config/profile_store.h"
#include "core/log.h"
#include "core/say.h"
#include "core/text.h"
#include "database/database.h"
#include "database/settings.h"
#include "workspace/tool_paths.h"

namespace fs = std::filesystem;

namespace tarnlex::api_config {
namespace {

// Database flag: "true" means the proxy variables in settings.json were put there by
// sync_claude_settings_proxy, which may therefore remove them later.
constexpr std::string_view kProxyManagedSetting = "claude.settingsProxyManaged";
// Both spellings are listed because environment names are case-sensitive; a name absent here would
// survive a sync that no longer sets it.
constexpr std::string_view kProxyVars[] = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy",
                                           "https_proxy", "all_proxy", "NO_PROXY", "no_proxy"};
// write_profile points these at a custom model and clear_model_env erases them. The OAuth side has
// its own list, kProfileEnvKeys, so a new tier has to be added there too.
constexpr std::string_view kModelTiers[] = {"ANTHROPIC_DEFAULT_OPUS_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL",
                                            "ANTHROPIC_DEFAULT_HAIKU_MODEL", "CLAUDE_CODE_SUBAGENT_MODEL"};

// The last n Unicode scalar values of a UTF-8 text (the whole text when shorter).
nlohmann::ordered_json& env_object(nlohmann::ordered_json& settings) {
    // The index operator inserts a null when "env" is missing, and the next line turns that, or
    // any other non-object, into {}. The reference points into settings, so adding or erasing
    // top-level members there can invalidate it.
    auto& env = settings["env"];
    if (!env.is_object()) env = nlohmann::ordered_json::object();
    return env;
}

// Moves the OAuth login aside for a key profile, or brings the parked one back.
Result<void> park_or_restore_login(const fs::path& dir, bool parking) {
    const fs::path credentials = dir / ".credentials.json";
    const fs::path parked = dir / ".credentials.json.official-backup";
    if (parking) {
        // No login file means nothing to move, as when one key profile follows another: the login
        // parked by the first switch stays parked.
        if (!path_exists(credentials)) return {};
        if (path_exists(parked)) {
            // Renaming onto an existing file would replace it on POSIX, so an older parked login
            // first gets a stamped name of its own.
            if (auto r = rename_credential(parked, dir / (".credentials.json.official-backup." + backup_stamp())); !r)
                return std::unexpected(AppError::custom(core::say("api_config.official_backup_unarchived", "归档已存在的 .official-backup 失败: {reason}", {r.error().display()})));
        }
        if (auto r = rename_credential(credentials, parked); !r)
            return std::unexpected(AppError::custom(core::say("accounts.oauth_unbacked", "备份 OAuth 凭证失败: {reason}", {r.error().display()})));
        return {};
    }
    // With nothing parked, a .credentials.json already in place stays as it is.
    if (!path_exists(parked)) return {};
    if (path_exists(credentials)) {
        // This name starts with the prefix that backup_claude_credentials prunes by, so these
        // archives count towards its limit.
        if (auto r = rename_credential(credentials, dir / (".credentials.json.bak." + backup_stamp())); !r)
            return std::unexpected(AppError::custom(core::say("api_config.credentials_unarchived", "归档已存在的 .credentials.json 失败: {reason}", {r.error().display()})));
    }
    if (auto r = rename_credential(parked, credentials); !r)
        return std::unexpected(AppError::custom(core::say("accounts.oauth_unrestored", "恢复 OAuth 凭证失败: {reason}", {r.error().display()})));
    return {};
}

// Reverses write_profile for the key, URL and model entries. Other env members stay, and a
// top-level model that write_profile removed is not brought back.
void restore_official(nlohmann::ordered_json& settings, ChatProxy& chat_proxy) {
    chat_proxy.stop();
    auto& env = env_object(settings);
    for (auto key : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL", "ANTHROPIC_MODEL"}) env.erase(key);
    clear_model_env(env);
    set_auto_compact_window(env, false);
    // env is not used from here on: ordered_json keeps its members in a vector, so an erase can
    // shift the ones behind it.
    settings.erase("apiKey");
    settings.erase("apiKeyHelper");
}

// Writes the profile's entries; answers the key written, which is the chat proxy's access key of
// this run when Claude Code goes through the proxy (the profile's own key then stays in the proxy).
std::string write_profile(nlohmann::ordered_json& settings, const ApiProfile& profile, ChatProxy& chat_proxy, ProxyUse use) {
    const std::string kind = effective_key_auth_type(profile);
    std::string base_url(core::trim_trailing_slashes(core::trim(profile.base_url)));
    const std::string model = core::trim(profile.model);
    std::string key = profile.api_key;

    if (use == ProxyUse::Direct) {
        chat_proxy.stop();
    } else if (openai_compat_bypasses_local_proxy(base_url, profile.provider, chat_proxy.port())) {
        // base_url and key change together, and only when the proxy runs and has an access key.
        // Otherwise both keep the profile's values, and the apply goes on with a direct connection
        // instead of failing.
        if (auto started = chat_proxy.configure_and_start(base_url, model, profile.api_key); started && !chat_proxy.access_key().empty()) {
            const std::string local = local_chat_proxy_url(chat_proxy);
            core::log::info(kCommandsLogTarget, "[anthropic-chat-proxy] 档案 {} 启用协议转换：{} → {}", profile.name, base_url, local);
            base_url = local;
            key = chat_proxy.access_key();
        } else if (started) {
            chat_proxy.stop();
            core::log::warn(kCommandsLogTarget, "[anthropic-chat-proxy] 没有本次运行的访问密钥，保持直连");
        } else {
            core::log::warn(kCommandsLogTarget, "[anthropic-chat-proxy] 启动失败，保持直连: {}", started.error().display());
        }
    } else {
        chat_proxy.stop();
    }

    // Judged after the proxy step, so base_url may be the local address by now. An openai_compat
    // profile behind the proxy thus counts as not official, and its model, if set, as custom.
    const bool official = is_official_anthropic(profile.provider, base_url);
    const bool custom_model = !model.empty() && !official;
    auto& env = env_object(settings);
    // One key variable is set and the other erased, so switching between a bearer-token and an
    // API-key profile leaves no stale credential beside the new one.
    if (kind == kAuthToken) {
        env.erase("ANTHROPIC_API_KEY");
        env["ANTHROPIC_AUTH_TOKEN"] = key;
    } else {
        env.erase("ANTHROPIC_AUTH_TOKEN");
        env["ANTHROPIC_API_KEY"] = key;
    }
    // The erase matters for a profile without a URL: the previous profile's endpoint would
    // otherwise stay and be sent the new key.
    if (!base_url.empty()) env["ANTHROPIC_BASE_URL"] = base_url;
    else env.erase("ANTHROPIC_BASE_URL");
    if (!model.empty()) env["ANTHROPIC_MODEL"] = model;
    else env.erase("ANTHROPIC_MODEL");

    if (custom_model) {
        // The tiers and the subagent follow the profile's one model, so no request names a model
        // of another profile. A model "my-model[1M]" lowercases to an ending of "[1m]" and
        // switches the window variable on.
        for (auto tier : kModelTiers) env[std::string(tier)] = model;
        set_auto_compact_window(env, core::ascii_lower(model).ends_with("[1m]"));
    } else if (official) {
        clear_model_env(env);
        set_auto_compact_window(env, false);
    } else {
        set_auto_compact_window(env, false);
    }

    // A Claude model id at the top level would be sent to an endpoint that does not know it.
    if (custom_model && !is_claude_model_id(model)) {
        auto top = settings.find("model");
        if (top != settings.end() && top->is_string() && is_claude_model_id(top->get<std::string>())) {
            // Copied for the log line, because the erase invalidates top.
            const std::string removed = top->get<std::string>();
            settings.erase(top);
            core::log::info(kLogTarget, "[claude-settings] 顶层 model「{}」发不到当前端点（档案模型 {}），已移除，改由 env 决定", removed,
                      profile.model);
        }
    }
    return key;
}

Result<void> approve_tail(const std::string& tail) {
    const fs::path path = TRY(core::as_result(workspace::claude_json_path()));
    nlohmann::ordered_json doc = TRY(read_claude_json_file(path));
    auto& responses = doc["customApiKeyResponses"];
    // A missing or malformed value is replaced by an object with both lists. This is only in
    // memory until the write below.
    if (!responses.is_object()) responses = nlohmann::ordered_json{{"approved", nlohmann::ordered_json::array()}, {"rejected", nlohmann::ordered_json::array()}};
    auto& approved = responses["approved"];
    if (!approved.is_array()) approved = nlohmann::ordered_json::array();
    bool changed = false;
    // Compared as a JSON string, so entries of other types never match, and a tail already present
    // is not added twice.
    if (std::find(approved.begin(), approved.end(), nlohmann::ordered_json(tail)) == approved.end()) {
        approved.push_back(tail);
        changed = true;
    }
    // The tail is taken out of the rejected list as well, so the two lists do not contradict each
    // other. A changed size shows that something was removed.
    if (auto rejected = responses.find("rejected"); rejected != responses.end() && rejected->is_array()) {
        const auto before = rejected->size();
        rejected->erase(std::remove(rejected->begin(), rejected->end(), nlohmann::ordered_json(tail)), rejected->end());
        changed = changed || rejected->size() != before;
    }
    // Applying an already approved key again leaves .claude.json untouched.
    if (!changed) return {};
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(AppError::custom(core::say("api_config.claude_json_folder_uncreated", "创建 .claude.json 父目录失败: {reason}", {ec.message()})));
    TRY(write_json_file(path, doc, ".claude.json"));
    core::log::info(kLogTarget, "[local] 已批准自定义 API Key（customApiKeyResponses.approved += key 末20位）");
    return {};
}

}  // namespace

std::string effective_key_auth_type(const ApiProfile& profile) {
    // Only the two known values count as a stored choice; anything else falls through to the
    // provider and host. Provider "deepseek" with an empty choice gives "auth_token", but with
    // "api_key" it stays "api_key".
    if (profile.key_auth_type == kAuthApiKey || profile.key_auth_type == kAuthToken) return profile.key_auth_type;
    if (profile.provider == "deepseek" || core::trim(profile.base_url).find(kZhipuInternationalHost) != std::string::npos)
        return std::string(kAuthToken);
    return std::string(kAuthApiKey);
}

bool is_official_anthropic(std::string_view provider, std::string_view base_url) {
    if (provider == "official" || provider == "anthropic") return true;
    const std::string url = core::trim(base_url);
    // A blank URL counts as official whatever the provider, which agrees with write_profile
    // erasing ANTHROPIC_BASE_URL in that case.
    return url.empty() || url.find(kOfficialAnthropicHost) != std::string::npos;
}

bool is_claude_model_id(std::string_view model) {
    const std::string m = core::ascii_lower(core::trim(model));
    // A slash marks a routed name: "claude-x" and " Claude-X " pass, "vendor/claude-x" does not.
    if (m.empty() || m.find('/') != std::string::npos) return false;
    return m.starts_with("claude-");
}

bool openai_compat_bypasses_local_proxy(std::string_view base_url, std::string_view provider, std::uint16_t port) {
    if (core::ascii_lower(provider) != "openai_compat") return false;
    const std::string url = core::ascii_lower(core::trim(base_url));
    if (url.empty()) return false;
    const std::string p = std::to_string(port);
    // Keeps the proxy from being configured with itself as its upstream. With port 9000, a URL
    // containing "localhost:9000" gives false and one containing "localhost:9001" gives true.
    return url.find("127.0.0.1:" + p) == std::string::npos && url.find("localhost:" + p) == std::string::npos;
}

template <class Json>
void clear_model_env(Json& env) {
    for (auto tier : kModelTiers) env.erase(std::string(tier));
}
// The template bodies live in this source file, so other sources can link only against the JSON
// types instantiated here.
template void clear_model_env(nlohmann::json&);
template void clear_model_env(nlohmann::ordered_json&);

template <class Json>
void set_auto_compact_window(Json& env, bool on) {
    constexpr const char* kKey = "CLAUDE_CODE_AUTO_COMPACT_WINDOW";
    if (on) {
        // Replaces a value the user had chosen; switching off later erases the entry and does not
        // bring that value back.
        env[kKey] = "1000000";
        return;
    }
    auto it = env.find(kKey);
    if (it == env.end()) return;
    // Matches the number as well as the string. Another value, such as "500000", is kept as the
    // user's own.
    if ((it->is_string() && *it == "1000000") || (it->is_number_integer() && *it == 1000000)) env.erase(it);
}
template void set_auto_compact_window(nlohmann::json&, bool);
template void set_auto_compact_window(nlohmann::ordered_json&, bool);

Result<void> apply_profile_to_claude_settings(const ApiProfile* profile, ChatProxy& chat_proxy, ProxyUse use) {
    const fs::path dir = TRY(core::as_result(workspace::claude_config_dir()));
    const fs::path settings_path = dir / "settings.json";
    // settings.json is read first: a file we must refuse stops the apply before the login moves.
    nlohmann::ordered_json settings = TRY(read_claude_settings_file(settings_path));
    TRY(park_or_restore_login(dir, profile != nullptr));

    settings["hasCompletedOnboarding"] = true;
    env_object(settings);
    // Stays empty on the official path; otherwise it is the key that ended up in settings.json,
    // which may be the chat proxy's.
    std::string written_key;
    if (profile) written_key = write_profile(settings, *profile, chat_proxy, use);
    else restore_official(settings, chat_proxy);

    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(AppError::custom(core::say("workspace.folder_uncreated", "创建 {folder} 目录失败: {reason}", {".claude", ec.message()})));
    TRY(write_json_file(settings_path, settings, "settings.json"));
    if (profile) {
        // The approval must name the key Claude Code will read, so a copy of the profile carries
        // the written key. It runs after the file is in place, and its failure does not fail the
        // apply.
        ApiProfile written = *profile;
        written.api_key = written_key;
        approve_custom_api_key(written);
    }
    return {};
}

std::string approved_key_tail(std::string_view key) {
    return std::string(core::utf8_suffix(key, limits::kApprovedKeyTailChars));
}

void approve_custom_api_key(const ApiProfile& profile) {
    // Only a key written to ANTHROPIC_API_KEY is approved; bearer tokens, OAuth profiles and empty
    // keys are passed over.
    if (profile.auth_type != kAuthApiKey || effective_key_auth_type(profile) != kAuthApiKey || profile.api_key.empty()) return;
    if (auto r = approve_tail(approved_key_tail(profile.api_key)); !r)
        core::log::warn(kCommandsLogTarget, "[local] 预批准自定义 API Key 失败（claude 可能仍会弹批准提示）: {}", r.error().display());
}

Result<void> sync_claude_settings_proxy(database::Database& db, ProxyEnvironment& environment) {
    const auto vars = environment.tool_child_env(db, kClaudeCode);
    auto managed = database::get_setting(db, db.main(), kProxyManagedSetting);
    // A setting that cannot be read counts as not managed, so with no variables to write the file
    // is left alone.
    const bool was_managed = managed && *managed && **managed == "true";
    if (vars.empty() && !was_managed) return {};
    const fs::path path = TRY(core::as_result(workspace::claude_settings_path()));
    nlohmann::ordered_json settings = TRY(read_claude_settings_file(path));
    auto& env = env_object(settings);
    // All names go before the current ones are written: if HTTP_PROXY and ALL_PROXY were set and
    // only HTTP_PROXY is wanted now, ALL_PROXY disappears. Values entered by hand under these
    // names are replaced too.
    for (auto key : kProxyVars) env.erase(std::string(key));
    for (const auto& [name, value] : vars) env[name] = value;
    // The flag changes only after this write succeeds, so a failed removal leaves it "true" and
    // the next call tries again.
    TRY(write_json_file(path, settings, "settings.json"));
    (void)database::set_setting(db, db.main(), kProxyManagedSetting, vars.empty() ? "false" : "true");
    return {};
}

}  // namespace tarnlex::api_config
