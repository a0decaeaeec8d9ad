#pragma once
// A short client of `codex app-server` (JSON-RPC 2.0, one JSON object per line): each call starts
// its own `codex` child in its own process group, performs the initialize handshake, sends one
// request, reads its answer and kills and reaps the whole group, all under one deadline. On it:
// the rate limits of the local login (cached briefly, falling back to the rollout files) and the
// consumption of a reset credit.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/error.h"
#include "providers/codex/rate_limits.h"

namespace tarnlex::providers::codex {

using EnvVars = std::map<std::string, std::string>;

struct AppServerOptions {
    std::optional<std::string> program;  // none: `codex` looked up on the repaired PATH
    std::chrono::milliseconds deadline{20'000};
};

// The answer's `result`, or the call's message.
Result<nlohmann::json> start_app_server(const std::string& method, const nlohmann::json& params, const EnvVars& extra_env,
                                          const AppServerOptions& options = {});

// The process-wide slot of the last app-server rate-limit read: a record is fresh for 10 s, a
// failure for 60 s. The clock can be replaced for tests.
class RateLimitCache {
public:
    using Clock = std::chrono::steady_clock;
    using Outcome = Result<CodexRateLimits>;
    std::optional<Outcome> fresh();
    void store(Outcome outcome);
    void clear();
    void set_clock(std::function<Clock::time_point()> now);

private:
    std::mutex mutex_;
    std::function<Clock::time_point()> now_ = [] { return Clock::now(); };
    std::optional<std::pair<Clock::time_point, Outcome>> slot_;
};
RateLimitCache& rate_limit_cache();

// The rate limits from the newest rollout files under `sessions` (at most 50, six levels deep);
// none without the folder or a current window.
std::optional<CodexRateLimits> rate_limits_from_rollout_files(const std::filesystem::path& sessions, std::int64_t now);

// App-server read (cached), else the rollout fallback. Fails only when the Codex home cannot be
// resolved.
Result<std::optional<CodexRateLimits>> read_rate_limits_app_server(const EnvVars& proxy_env,
                                                                     const AppServerOptions& options = {});

// Spends one reset credit on the local machine; the outcome Codex reports ("unknown" without one).
Result<std::string> consume_codex_reset_credit(const std::optional<std::string>& workspace_id,
                                                 const std::optional<std::string>& credit_id, const EnvVars& proxy_env,
                                                 const AppServerOptions& options = {});

}  // namespace tarnlex::providers::codex
