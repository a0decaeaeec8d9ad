#pragma once
// Codex's token statistics over every rollout file under <Codex home>/sessions, in the overview
// record Claude Code's statistics use, priced by the Codex table with its dearer tier for large
// prompts. Every scan reads every rollout; the finished overview is reused for a minute.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "quotas/claude_token_stats.h"
#include "quotas/overview_cache.h"
#include "quotas/token_stats.h"

namespace tarnlex::quotas {

// US dollars per million tokens.
struct CodexPrices {
    double input = 0;
    double cached_input = 0;
    double output = 0;
};
// The price row the model id matches; `tier_tokens` (an event's input) above 272,000 takes a
// two-tier row's second tier.
CodexPrices codex_cost(std::string_view model, std::uint64_t tier_tokens);
// One token event: the cached part at its own price, the rest of the input at the input price.
double codex_event_cost(const CodexPrices& prices, std::uint64_t input, std::uint64_t cached, std::uint64_t output);

// The "rollout-*.jsonl" files under a folder, at most seven folder levels below it, in listing order.
std::vector<std::filesystem::path> find_rollout_files(const std::filesystem::path& folder);

class CodexTokenStats {
public:
    explicit CodexTokenStats(StatsClock clock = std::chrono::steady_clock::now) : overview_(std::move(clock)) {}

    // Errors: only an unknown home folder ("无法获取用户主目录"). No sessions folder gives an
    // empty overview.
    Fallible<TokenStatsOverview> scan_rollouts(ScanReading reading = ScanReading::Fast);
    Fallible<TokenStatsOverview> cached_codex_stats(bool force_refresh);

private:
    OverviewCache overview_;
};

// The process's one Codex statistics.
CodexTokenStats& codex_token_stats();

}  // namespace tarnlex::quotas
