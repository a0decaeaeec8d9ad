#pragma once
// The usage of one running agent session, read afresh from the tool's own transcript or store on
// every call: the last counted reply ("turn"), the whole session, the context it fills, and for
// tools that price their usage the tool's cost of the day. Nothing is cached here.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::quotas {

struct LiveSessionUsage {
    std::string provider_id;
    std::uint64_t turn_input_tokens = 0;
    std::uint64_t turn_output_tokens = 0;
    std::uint64_t turn_cache_creation_tokens = 0;
    std::uint64_t turn_cache_read_tokens = 0;
    double turn_cost_usd = 0;
    std::uint64_t session_input_tokens = 0;
    std::uint64_t session_output_tokens = 0;
    std::uint64_t session_cache_creation_tokens = 0;
    std::uint64_t session_cache_read_tokens = 0;
    double session_cost_usd = 0;
    std::uint64_t context_tokens = 0;
    std::uint64_t context_window = 0;  // 0: the tool does not say
    std::string model;
    double today_cost_usd = 0;
    bool cost_is_estimate = false;  // priced from a table rather than read from the tool
    bool cost_available = false;
    std::uint32_t turn_count = 0;
};

nlohmann::ordered_json to_json(const LiveSessionUsage& usage);

// The reading of one tool ("claude-code", "codex", "opencode", "grok", "kimi-code", "codebuddy",
// "pi"); none for another id, or when the tool keeps nothing for the session. Only Claude Code's
// reader uses the project path.
Fallible<std::optional<LiveSessionUsage>> read_live_usage(const std::string& provider_id, const std::string& session_ref,
                                                          const std::string& project_path);

// `get_live_session_usage`: none for a blank reference or an unknown tool, else the reading with,
// for Claude Code and Codex, today's cost from their statistics (Claude Code's after the monthly
// snapshot). The other tools' day cost stays 0.
Fallible<std::optional<LiveSessionUsage>> get_live_session_usage(database::Database& db, const std::string& provider_id,
                                                                 const std::string& session_ref,
                                                                 const std::optional<std::string>& project_path);

}  // namespace tarnlex::quotas
