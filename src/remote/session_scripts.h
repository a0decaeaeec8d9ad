#pragma once
// Pieces shared by the session scripts run on a host (a project's listing, title and existence
// probes, the scan of the whole stores): the script fragments, the runs under a limit and the
// readers of the tools' text excerpts.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent_tools.h"
#include "core/error.h"
#include "providers/antigravity/conversation_store.h"
#include "providers/records.h"
#include "remote/provider_sessions.h"
#include "ssh/file_io.h"

namespace tarnlex::remote::detail {

inline constexpr std::string_view kAgRoot = core::kAntigravityTool.remote_home;
// A conversation's transcript in its brain folder.
inline constexpr std::string_view kAgTranscript = "/.system_generated/logs/transcript.jsonl";
// A Gemini chat's first "sessionId" member in each file of "$@", as "<path>:<match>" lines.
inline constexpr std::string_view kSessionIdMatch =
    "grep -m 1 -o -H '\"sessionId\"[[:space:]]*:[[:space:]]*\"[^\"]*\"' \"$@\" 2>/dev/null; ";

// A whole signed number; 0 otherwise.
std::int64_t parse_i64(std::string_view text);
// An RFC 3339 time as local "%Y-%m-%d %H:%M:%S"; "" when it does not parse.
std::string rfc3339_local(std::string_view text);
// The file name without its last extension.
std::string file_stem(std::string_view path);
std::string key(const Section& s, const std::string& name);

// A run under the host's limit; at the limit, the given text.
Result<ssh::ExecOutput> run_limited(const SessionHost& host, const std::string& script, const std::string& timeout_text);
// "远端{label}超时（{seconds}s）" with the host's limit.
std::string labelled_timeout(const SessionHost& host, std::string_view label);
Result<ssh::ExecOutput> run_labelled(const SessionHost& host, const std::string& script, std::string_view label);

std::string grok_path_key(std::string_view path);
std::string path_compare_key(std::string_view path);

// Transcript steps ordered by step index, and the first user input as a title.
std::vector<providers::antigravity::AgyTranscriptEntry> ag_entries(std::string_view text);
std::optional<std::string> ag_title(const std::vector<providers::antigravity::AgyTranscriptEntry>& entries);
// The quoted value after the first ":" of a grep -o match ("sessionId": "x").
std::optional<std::string> quoted_value(std::string_view match);
providers::CliSession base_session(std::string id, std::string_view provider, const std::string& project,
                                   const std::string& time);

std::optional<std::string> codex_title(std::string_view output);
std::optional<std::string> codebuddy_title(std::string_view output);
// Kimi's index (its last index_bytes) after "===KIMIIDX===", then the newest `times` wire files as
// "<seconds>[.fraction] <path>/wire.jsonl" lines after "===KIMIMTIME===": GNU find's times, else
// (busybox, BSD) stat's, in one run.
std::string kimi_index_script(std::size_t index_bytes, int times);
// "<seconds>[.fraction] <path>/wire.jsonl" lines: session folder name → seconds.
std::map<std::string, std::int64_t> kimi_wire_mtimes(std::string_view times);

}  // namespace tarnlex::remote::detail
