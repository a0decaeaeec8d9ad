#pragma once
// Where the quota monitor reaches each vendor. Every address is a setting with the public one as
// its default, so a user (or a test's loopback stub) can point it elsewhere; the paths are fixed.
#include <string>
#include <string_view>

#include "database/settings.h"
#include "tool_config/kimi_code/account.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::quota_monitor {

inline constexpr std::string_view kClaudeUsageBaseKey = "quota.claudeUsageBaseUrl";
inline constexpr std::string_view kClaudeConsoleTokenBaseKey = "quota.claudeConsoleTokenBaseUrl";
inline constexpr std::string_view kClaudePlatformTokenBaseKey = "quota.claudePlatformTokenBaseUrl";
inline constexpr std::string_view kClaudeClientIdKey = "quota.claudeOAuthClientId";
inline constexpr std::string_view kMinimaxGlobalBaseKey = "quota.minimaxGlobalBaseUrl";
inline constexpr std::string_view kMinimaxChinaBaseKey = "quota.minimaxChinaBaseUrl";
inline constexpr std::string_view kOpencodeGoBaseKey = "quota.opencodeGoBaseUrl";

// A profile whose base URL names this domain (any case) is on MiniMax's international site.
inline constexpr std::string_view kMinimaxGlobalDomain = "minimax.io";

struct QuotaEndpoints {
    std::string claude_usage{"https://api.anthropic.com"};
    std::string claude_console_token{"https://console.anthropic.com"};
    std::string claude_platform_token{"https://platform.claude.com"};
    // Claude Code's public OAuth client.
    std::string claude_client_id{"9d1c250a-e61b-44d9-88ed-5944d1962f5e"};
    // Kimi's coding API base is the one its account page uses.
    std::string kimi{tool_config::kimi_code::kDefaultApiBase};
    std::string minimax_global{"https://api.minimax.io"};
    std::string minimax_china{"https://api.minimaxi.com"};
    std::string opencode_go{"https://opencode.ai"};
};

// The settings' values (normalised), each default where a setting is missing or blank.
QuotaEndpoints read_quota_endpoints(const database::SettingPairs& settings);

}  // namespace tarnlex::quota_monitor
