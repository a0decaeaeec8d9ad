/*
 * Starts from the default addresses and lets each known setting replace its own slot, ignoring
 * other settings.
 */
#include "quota_monitor/endpoints.h"

#include "core/text.h"
#include "http/probe_text.h"

namespace tarnlex::quota_monitor {
namespace {

// The loop does not stop at a match, so if a key occurs twice the last usable value wins. A value
// that is empty after cleaning leaves the slot, and so the default, untouched.
void take_endpoint(const database::SettingPairs& settings, std::string_view key, std::string& slot) {
    for (const auto& [k, v] : settings) {
        if (k != key) continue;
        // The client id is not an address, so it is only trimmed.
        std::string value = key == kClaudeClientIdKey ? core::trim(v) : http::normalize_base(v);
        if (!value.empty()) slot = std::move(value);
    }
}

}  // namespace

QuotaEndpoints read_quota_endpoints(const database::SettingPairs& settings) {
    QuotaEndpoints out;
    take_endpoint(settings, kClaudeUsageBaseKey, out.claude_usage);
    take_endpoint(settings, kClaudeConsoleTokenBaseKey, out.claude_console_token);
    take_endpoint(settings, kClaudePlatformTokenBaseKey, out.claude_platform_token);
    take_endpoint(settings, kClaudeClientIdKey, out.claude_client_id);
    take_endpoint(settings, tool_config::kimi_code::kApiBaseSetting, out.kimi);
    take_endpoint(settings, kMinimaxGlobalBaseKey, out.minimax_global);
    take_endpoint(settings, kMinimaxChinaBaseKey, out.minimax_china);
    take_endpoint(settings, kOpencodeGoBaseKey, out.opencode_go);
    return out;
}

}  // namespace tarnlex::quota_monitor
