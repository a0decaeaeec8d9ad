#pragma once
// The quota fetchers, one per tool, and the dispatch the probe calls. A fetcher never writes the
// snapshot and never schedules: it answers an outcome (which may carry an error, its kind and
// status) or fails with a text the probe classifies. None retries; the schedule does.
#include <optional>
#include <string>

#include "core/error.h"
#include "quota_monitor/accounts.h"
#include "quota_monitor/claude_usage.h"
#include "quota_monitor/fetch_outcome.h"

namespace tarnlex::quota_monitor {

// Runs the account's fetcher, after the current-login guard for Codex, Grok and Antigravity.
Result<QuotaFetchOutcome> fetch_account_meters(const FetchContext& ctx, const MonitoredAccount& account);

Result<QuotaFetchOutcome> fetch_claude_code_meters(const FetchContext& ctx, const MonitoredAccount& account);
// The usage answer as meters ("claude:5h", "claude:7d", "claude:7d-opus", "claude:7d-sonnet").
Result<QuotaFetchOutcome> claude_usage_outcome(UsageOutcome usage);
Result<QuotaFetchOutcome> fetch_codex_meters(const FetchContext& ctx);
QuotaFetchOutcome fetch_antigravity_meters(const FetchContext& ctx);
// Reads one `agy --print /usage --output-format json` run (exit code and both streams).
QuotaFetchOutcome agy_outcome(int exit_code, std::string_view stdout_bytes, std::string_view stderr_bytes);
Result<QuotaFetchOutcome> fetch_grok_meters(const FetchContext& ctx);
QuotaFetchOutcome fetch_kimi_meters(const FetchContext& ctx, const MonitoredAccount& account);
// The meters of a Kimi usages body (2xx).
QuotaFetchOutcome kimi_outcome(std::string_view body);
Result<QuotaFetchOutcome> fetch_minimax_meters(const FetchContext& ctx, const MonitoredAccount& account);
QuotaFetchOutcome minimax_outcome(std::string_view body);
QuotaFetchOutcome fetch_opencode_meters(const FetchContext& ctx);
QuotaFetchOutcome opencode_outcome(std::string_view body);

// A duration window's key and label: "w-300m" / "5 小时", "w-unknown" / "其他窗口".
std::pair<std::string, std::string> kimi_window_name(const nlohmann::json* duration, const nlohmann::json* unit);
// MiniMax's period label of one model: "5 小时", "1 天" or "本周期".
std::string minimax_period_label(const nlohmann::json& model);
// Unix seconds (a value of 10^12 or more read as milliseconds); none for 0 or less.
std::optional<std::int64_t> minimax_epoch_seconds(const nlohmann::json* value);
std::optional<std::string> minimax_reset_time_text(const nlohmann::json* value);
// An instant as RFC 3339 in UTC ("+00:00", whole seconds); none outside the representable range.
std::optional<std::string> rfc3339_utc(std::int64_t unix_seconds);

}  // namespace tarnlex::quota_monitor
