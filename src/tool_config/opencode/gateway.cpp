/*
 * Turns a profile into what OpenCode needs for a self-hosted gateway: a provider entry in
 * opencode.json and a model reference that points at it. slugify links the two, as the entry's key
 * and the first part of the reference must be equal. Changes edit the parsed document and write it
 * back whole, and the managed prefix tells which entries may be removed.
 */
#include "tool_config/opencode/gateway.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_utils.h"
#include "core/log.h"
#include "core/say.h"
#include "core/text.h"
#include "tool_config/opencode/config_file.h"
#include "tool_config/opencode/paths.h"
#include "workspace/workspace_fs.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tarnlex::tool_config::opencode {
namespace {

constexpr std::string_view kGatewayLogTarget = "tarnlex_lib::services::opencode_config";
constexpr std::string_view kConfigSchema = "https://opencode.ai/config.json";

// Spelled out as ranges because std::isalnum depends on the locale and is undefined for negative
// char values, which UTF-8 bytes can be.
bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string slugify(std::string_view profile_id) {
    std::string slug(kManagedPrefix);
    for (char c : profile_id) {
        // The limit counts the characters kept, not those read: "ab-12_cdEF34" gives
        // "tarnlex-ab12cdEF". An id with fewer usable characters gives a shorter slug.
        if (slug.size() == kManagedPrefix.size() + 8) break;
        if (is_ascii_alnum(c)) slug += c;
    }
    return slug;
}

std::optional<std::string> model_reference(std::string_view provider, std::string_view profile_id, std::string_view model) {
    const std::string trimmed = core::trim(model);
    if (trimmed.empty()) {
        if (provider == kClaudeReuseProvider) return std::string(kClaudeReuseDefaultModel);
        return std::nullopt;
    }
    // For profile id "ab12cd34ef" and model " m1 " this is "tarnlex-ab12cd34/m1";
    // upsert_custom_gateway trims the model in the same way, so both parts match its entry.
    if (provider == kCustomProvider) return slugify(profile_id) + "/" + trimmed;
    return trimmed;
}

std::string normalize_base_url(std::string_view base_url) {
    std::string url(core::trim_trailing_slashes(core::trim(base_url)));
    const auto scheme = url.find("://");
    // The search starts after "://": with "http" the scheme ends at 4, so it begins at 7 and finds
    // only a slash that starts a path. Text without a scheme is returned as it is, so an empty
    // address stays empty and upsert_custom_gateway can refuse it.
    if (scheme == std::string::npos || url.find('/', scheme + 3) != std::string::npos) return url;
    std::string normalized = url + "/v1";
    core::log::info(kGatewayLogTarget, "[opencode] 自定义网关 baseURL 规范化: {} → {}", base_url, normalized);
    return normalized;
}

Fallible<void> upsert_custom_gateway(std::string_view profile_id, std::string_view name, std::string_view base_url,
                                     std::string_view model) {
    const std::string url = normalize_base_url(base_url);
    if (url.empty()) return std::unexpected(core::say("tool_config.gateway_needs_url", "自定义网关必须填写 Base URL"));
    const std::string model_id = core::trim(model);
    if (model_id.empty()) return std::unexpected(core::say("tool_config.gateway_needs_model", "自定义网关必须填写模型 id"));
    const auto path = TRY(config_json_path());
    auto doc = TRY(read_config_for_edit());
    if (!doc.contains("$schema")) doc["$schema"] = kConfigSchema;
    // Indexing inserts null when the member is absent; the next line makes it an object so that
    // the entry can be set by key.
    auto& providers = doc["provider"];
    if (!providers.is_object()) providers = json::object();
    const std::string display = core::trim(name);
    // The API key is not a parameter: the entry holds a reference to an environment variable, so
    // the key itself stays out of opencode.json.
    providers[slugify(profile_id)] = json{
        {"name", display.empty() ? std::string("Custom (Tarnlex)") : fmt::format("{} (Tarnlex)", display)},
        {"npm", "@ai-sdk/openai-compatible"},
        {"options", {{"baseURL", url}, {"apiKey", "{env:OPENAI_API_KEY}"}}},
        {"models", {{model_id, {{"name", model_id}}}}},
    };
    return core::write_json_atomic(path, doc);
}

Fallible<void> remove_managed_providers(const std::optional<std::string>& keep) {
    const auto path = TRY(config_json_path());
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return {};
    auto doc = TRY(workspace::read_json_or_empty(path));
    // Success rather than an error, unlike the upsert: such a document can hold no managed entry,
    // and it is left alone.
    if (!doc.is_object()) return {};
    auto providers = doc.find("provider");
    if (providers == doc.end() || !providers->is_object()) return {};
    bool removed = false;
    for (auto it = providers->begin(); it != providers->end();) {
        // keep is a full key as slugify makes it, not a profile id. With "tarnlex-ab12cd34" kept,
        // "tarnlex-ff" goes and "openai" stays; with none, every managed entry goes.
        if (it.key().starts_with(kManagedPrefix) && (!keep || it.key() != *keep)) {
            // erase invalidates the iterator and returns the next one, so the loop advances by
            // itself only when nothing was erased.
            it = providers->erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    if (!removed) return {};
    return core::write_json_atomic(path, doc);
}

}  // namespace tarnlex::tool_config::opencode
