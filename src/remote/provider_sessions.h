#pragma once
// The agent tools' sessions on a host, for the provider session commands on a remote workspace:
// one small POSIX shell script per question (title, existence, a project's listing) that prints
// fenced sections (a listing prints blocks read of all its files at once, turned into sections
// here), parsed here. Scripts run on dash and busybox; a session id reaches them only
// when it is letters, digits, "-" and "_", every folder as a quoted word. Each run has a limit.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "providers/records.h"
#include "remote/limits.h"
#include "ssh/pool.h"

namespace tarnlex::remote {

struct SessionHost {
    ssh::SshConnectionPool& pool;
    std::string host_id;
    std::chrono::milliseconds limit = limits::kRemoteScriptTimeout;  // tests shorten it
};

// Title and existence of one session, and a project's recent sessions, of a tool on the host.
// A tool id outside the nine gives none, false, or an empty list; "" counts as "claude-code" for
// title and existence.
Result<std::optional<std::string>> remote_session_title(const SessionHost& host, const std::string& provider_id,
                                                        const std::string& session_ref, const std::string& project_path);
Result<bool> remote_session_exists(const SessionHost& host, const std::string& provider_id,
                                   const std::string& session_ref, const std::string& project_path);
Result<std::vector<providers::CliSession>> remote_sessions(const SessionHost& host, const std::string& provider_id,
                                                           const std::string& project_path);

// --- The pieces, for tests. ---

// Letters, digits, "-" and "_", not empty.
bool is_safe_session_id(std::string_view id);
// The JSON object from the first "{" on; a text cut after a complete member is closed with "}".
std::optional<nlohmann::json> parse_json_object_lenient(std::string_view text);
// Local "%Y-%m-%d %H:%M:%S"; "" out of range.
std::string format_epoch_secs(std::int64_t seconds);
std::string format_epoch_ms(std::int64_t millis);
// The pieces of output between occurrences of marker (the text before the first one included).
std::vector<std::string_view> split_sections(std::string_view output, std::string_view marker);
struct Section {
    std::map<std::string, std::string> keys;  // "KEY:value" lines before the separator, trimmed; the last wins
    std::string_view body;                    // after the separator
};
// None for a blank section or one without the separator.
std::optional<Section> parse_section(std::string_view section, std::string_view separator);
// Per-tool listing parsers over a listing script's output.
std::vector<providers::CliSession> parse_listing(std::string_view provider_id, std::string_view output,
                                                 const std::string& project_path);

}  // namespace tarnlex::remote
