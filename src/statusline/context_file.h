#pragma once
// The files the status-line script and the application share in the Claude folder: the vendor
// context the application writes (.statusline-context.json, owner-only, as it carries the
// OpenRouter quota key) and the per-session runtime model the script writes (.model-state/).
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api_config/api_profile.h"
#include "core/error.h"
#include "core/record_json.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::statusline {

inline constexpr std::string_view kOpenRouterQuotaKeySetting = "statusline.openrouterQuotaKey";
inline constexpr std::string_view kQuotaEnabledSetting = "statusline.quotaEnabled";
inline constexpr std::string_view kDisplaySetting = "statusline.display";

// True when the workspace id is present and starts with "remote:".
bool is_remote_workspace(const std::optional<std::string>& workspace_id);

// The vendor and base URL the context names for the active profile (none: no profile).
struct ContextVendor {
    std::optional<std::string> vendor;
    std::string base_url;
};
ContextVendor context_vendor(const std::optional<api_config::ApiProfile>& active);

// The context document from the active profile and the three settings (absent: none).
nlohmann::ordered_json build_context(const std::optional<api_config::ApiProfile>& active,
                                     const std::optional<std::string>& quota_key,
                                     const std::optional<std::string>& quota_enabled,
                                     const std::optional<std::string>& display, std::int64_t written_at_ms);

// Writes <C>/.statusline-context.json for the active local Claude Code profile.
Fallible<void> write_context_file(database::Database& db);

// A session's runtime model as the script last recorded it; none for a remote workspace, an id
// that cannot name a file, a missing, broken or stale (over six hours) file, or another session's.
struct RuntimeModelState {
    std::string session_id;
    std::string model_id;
    std::string display_name;
    std::string effort;
    std::uint64_t context_window_size = 0;
    std::uint64_t context_used_tokens = 0;
    std::int64_t ts = 0;
};
constexpr auto fields_of(const RuntimeModelState*) {
    using R = RuntimeModelState;
    return std::tuple{core::field("session_id", &R::session_id), core::field("model_id", &R::model_id),
                      core::field("display_name", &R::display_name), core::field("effort", &R::effort),
                      core::field("context_window_size", &R::context_window_size),
                      core::field("context_used_tokens", &R::context_used_tokens), core::field("ts", &R::ts)};
}
nlohmann::ordered_json to_json(const RuntimeModelState& state);
Fallible<std::optional<RuntimeModelState>> get_claude_runtime_model(const std::string& session_id,
                                                                    const std::optional<std::string>& workspace_id,
                                                                    std::int64_t now_ms);

}  // namespace tarnlex::statusline
