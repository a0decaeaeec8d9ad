/*
 * Switches the local Codex files between an API-key profile, an OAuth login and no selection, and
 * reads the current selection back. Every change loads config.toml first, edits the parsed table
 * in memory and writes it as a whole, so a refusal during the edit leaves that file alone. For an
 * API key, target_of decides first whether the files name the real endpoint or the local proxy,
 * since both the address and the key written depend on it.
 */
#include "codex_config/applies.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "codex_config/backups.h"
#include "codex_config/codex_proxy.h"
#include "codex_config/document.h"
#include "codex_config/home.h"
#include "core/json_utils.h"
#include "core/log.h"
#include "core/say.h"
#include "core/text.h"
#include "workspace/file_transport.h"

namespace tarnlex::codex_config {
namespace {

// Where the provider entry points and the key auth.json gets.
struct Target {
    std::string base_url;
    std::string api_key;
};

// The endpoint with its own key, or for a Chat Completions endpoint the local proxy with its
// access key of this run (the profile's key then goes to the proxy only).
Fallible<Target> target_of(const CodexApiConfig& config, api_config::ProxyUse use) {
    const Target direct{config.base_url, config.api_key};
    // Goes direct when the caller asks for it or when the classification finds nothing for the
    // proxy to do.
    if (use == api_config::ProxyUse::Direct || !classify_base_url(config.base_url, config.model_provider, codex_proxy_port()))
        return direct;
    auto proxy = codex_proxy();
    // A proxy that is not available only causes a warning and the original address. A proxy that
    // is there but fails to start is an error, which stops the apply before config.toml is
    // written.
    if (!proxy) {
        core::log::warn(kLogTarget, "[codex-proxy] 本地协议转换代理不可用，按原地址写入 provider");
        return direct;
    }
    const bool keyed = !core::trim(config.api_key).empty();
    // Without an access key there would be nothing to put in auth.json in place of the profile's
    // own key, so the proxy is not used.
    if (keyed && proxy->access_key().empty()) {
        core::log::warn(kLogTarget, "[codex-proxy] 没有本次运行的访问密钥，按原地址写入 provider");
        return direct;
    }
    const auto port = TRY(proxy->configure_and_start(config.base_url, config.api_key));
    // With a key, Codex gets the proxy's access key and the proxy has received the real one above.
    // Without one, the blank value is passed through.
    return Target{codex_proxy_url(port), keyed ? proxy->access_key() : config.api_key};
}

// Edits doc only in memory. It may return an error after some keys have changed, so the caller
// must not write doc after a failure.
Fallible<void> write_selection(toml::table& doc, const CodexApiConfig& config, const std::string& base_url) {
    const std::string id = provider_id(config.model_provider);
    // Drops entries under these three ids from the table, whoever wrote them, before the new entry
    // is added.
    if (auto* providers = doc["model_providers"].as_table())
        for (const char* builtin : {"openai", "ollama", "lmstudio"}) providers->erase(builtin);
    if (!base_url.empty()) doc.insert_or_assign("model_provider", id);
    else doc.erase("model_provider");
    // An empty model keeps the one already in the file, unlike the context window below, which is
    // removed when none is known so that another model's value does not linger.
    if (!config.model.empty()) doc.insert_or_assign("model", config.model);
    if (auto window = context_window(config.model)) doc.insert_or_assign("model_context_window", *window);
    else doc.erase("model_context_window");
    if (!base_url.empty()) {
        if (!doc.contains("model_providers")) doc.insert("model_providers", toml::table{});
        auto* providers = doc["model_providers"].as_table();
        // A model_providers value that is not a table is refused and not overwritten, so
        // hand-written content is not lost.
        if (!providers) return std::unexpected(core::say("tool_config.providers_malformed", "model_providers 格式错误"));
        if (!providers->contains(id)) providers->insert(id, toml::table{});
        auto* entry = (*providers)[id].as_table();
        if (!entry) return std::unexpected(core::say("tool_config.provider_entry_malformed", "model_providers section 格式错误"));
        // Only these keys are set, so other keys in an existing entry stay as they are.
        entry->insert_or_assign("x_tarnlex_managed", true);
        entry->insert_or_assign("name", id);
        entry->insert_or_assign("wire_api", "responses");
        entry->insert_or_assign("base_url", base_url);
        if (!core::trim(config.api_key).empty()) entry->insert_or_assign("requires_openai_auth", true);
        else entry->erase("requires_openai_auth");
    }
    remove_managed_providers(doc, {id});
    return {};
}

std::string string_member(const toml::table& table, std::string_view key) {
    return table[key].value_exact<std::string>().value_or(std::string());
}

Fallible<void> write_api_profile(const CodexApiConfig& config, api_config::ProxyUse use, Backup backup) {
    TRY(ensure_codex_home());
    // A missing config.toml starts as an empty table; one that exists but cannot be read has
    // already returned an error.
    auto doc = TRY(read_local_config()).value_or(toml::table{});
    if (backup == Backup::Kept) TRY(backup_auth_json());
    const Target target = TRY(target_of(config, use));
    TRY(write_selection(doc, config, target.base_url));
    TRY(write_local_config(doc, backup));
    // Without a key auth.json is left as it is, so a login already there stays in place.
    if (config.api_key.empty()) return {};
    nlohmann::json auth = {{"OPENAI_API_KEY", target.api_key}};
    std::string text;
    try {
        text = core::dump_json(auth, 2);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(core::say("workspace.unserialised", "序列化 {file} 失败: {reason}", {"auth.json", e.what()}));
    }
    return write_auth_json(text);
}

}  // namespace

Fallible<std::string> oauth_login_text(std::string_view auth_text) {
    // Parsing is only a check. The trimmed original is returned, so key order and number formats
    // reach auth.json untouched.
    std::string trimmed = core::trim(auth_text);
    try {
        [[maybe_unused]] const auto parsed = core::parse_json_or_throw(trimmed);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(core::say("accounts.oauth_not_json", "OAuth 凭证格式错误（不是合法 JSON）: {reason}", {core::parse_error_without_text(e)}));
    }
    return trimmed;
}

Fallible<void> apply_api_profile_to_config(const CodexApiConfig& config) {
    return write_api_profile(config, api_config::ProxyUse::AsNeeded, Backup::Kept);
}

Fallible<void> rewrite_api_profile(const CodexApiConfig& config, api_config::ProxyUse use) {
    return write_api_profile(config, use, Backup::None);
}

Fallible<void> apply_oauth_profile(std::string_view auth_text) {
    TRY(ensure_codex_home());
    auto doc = TRY(read_local_config());
    // Checked before the backup and the write, so bad text never replaces a working login.
    const std::string trimmed = TRY(oauth_login_text(auth_text));
    TRY(backup_auth_json());
    TRY(write_auth_json(trimmed));
    // With no config.toml there is no provider selection to clear, and none is created.
    if (!doc) return {};
    clear_provider_selection(*doc);
    return write_local_config(*doc);
}

Fallible<void> clear_local_selection() {
    auto doc = TRY(read_local_config());
    if (doc) {
        clear_provider_selection(*doc);
        TRY(write_local_config(*doc));
    }
    std::error_code ec;
    // Only an existing auth.json is emptied; a missing one is not created.
    if (std::filesystem::exists(TRY(auth_json_path()), ec)) TRY(write_auth_json("{}"));
    return {};
}

Fallible<CodexApiConfig> get_codex_api_config() {
    CodexApiConfig out;
    if (auto doc = TRY(read_local_config())) {
        out.model_provider = string_member(*doc, "model_provider");
        out.model = string_member(*doc, "model");
        // A file without model_provider is looked up under "custom", but out.model_provider stays
        // empty.
        const std::string id = out.model_provider.empty() ? "custom" : out.model_provider;
        if (const auto* providers = (*doc)["model_providers"].as_table())
            if (const auto* entry = (*providers)[id].as_table()) out.base_url = string_member(*entry, "base_url");
    }
    const auto text = TRY(workspace::read_local_text(TRY(auth_json_path()), "auth.json"));
    if (!text || core::trim(*text).empty()) return out;
    nlohmann::json auth;
    try {
        auth = core::parse_json_or_throw(*text);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(core::say("tool_config.file_unparsed", "解析 {file} 失败: {reason}", {"auth.json", core::parse_error_without_text(e)}));
    }
    if (!auth.is_object()) return out;
    for (const char* key : {"OPENAI_API_KEY", "openai", "custom"}) {
        auto it = auth.find(key);
        if (it == auth.end()) continue;
        if (it->is_string()) out.api_key = it->get<std::string>();
        // The first key present ends the search even when it is not a string: {"OPENAI_API_KEY":
        // null, "openai": "k"} gives an empty api_key.
        break;
    }
    return out;
}

}  // namespace tarnlex::codex_config
