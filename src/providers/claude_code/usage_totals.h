#pragma once
// Claude's price table and model display names, and the running token usage of one Claude Code
// session, read from its transcript: the counts of every assistant turn, each reply counted once.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnlex::providers::claude_code {

// US dollars for the four counts at the price row the model id matches (the default row for an
// empty or unknown id).
double claude_cost(std::string_view model, std::uint64_t input_tokens, std::uint64_t output_tokens,
                   std::uint64_t cache_creation_tokens, std::uint64_t cache_read_tokens);

// The name statistics show for a model id ("claude-opus-4-1-20250805" is "Claude Opus 4"); an id
// of no known family stays as it is.
std::string model_display_name(std::string_view model);

// The member as an unsigned integer; 0 when missing or not one.
std::uint64_t json_u64_field(const nlohmann::json& object, std::string_view key);

struct TokenCounts {
    std::uint64_t input = 0;
    std::uint64_t output = 0;
    std::uint64_t cache_creation = 0;
    std::uint64_t cache_read = 0;
    double cost_usd = 0;
};

// One Claude Code session's usage (the live-usage record's fields that are read from the transcript).
struct LiveSessionUsage {
    std::string model = "unknown";
    TokenCounts turn;     // the last turn
    TokenCounts session;  // every turn
    std::uint64_t context_tokens = 0;
    std::uint32_t turn_count = 0;
};

// The session's usage; none when its transcript is not found. Fails only when the Claude folder
// is missing ("未找到 {} 目录…") or the home folder is unknown.
Result<std::optional<LiveSessionUsage>> session_usage_totals(const std::string& project_path,
                                                              const std::string& session_id);

}  // namespace tarnlex::providers::claude_code
