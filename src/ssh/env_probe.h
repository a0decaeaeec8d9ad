#pragma once
// The remote environment probe: one marker script finds the host's home, user, distribution,
// login shell and its PATH, the usual tool folders and npm's prefix, and each tool's path and
// version; the summary is cached in the pool so later commands export the real PATH.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "ssh/pool.h"

namespace tarnlex::ssh {

struct ToolDetection {
    std::string tool;
    bool installed = false;
    std::optional<std::string> path;
    std::optional<std::string> version;
    std::optional<std::string> source;  // "custom", "custom-missing", "login-shell", "npm-prefix", "scan"
};

struct RemoteEnvReport {
    std::string home_dir;
    std::string shell;
    std::string fingerprint;
    std::string fingerprint_verification;
    std::vector<ToolDetection> tools;
    std::optional<std::string> distro_id;
    std::optional<std::string> distro_family;
    bool is_root = false;
    std::string resolved_path;
    std::string login_shell;
    std::string shell_probe_mode;
    std::optional<std::string> npm_prefix;
};

// The report's JSON form (keys in the front-end's order).
nlohmann::ordered_json to_json(const RemoteEnvReport& report);
nlohmann::ordered_json to_json(const std::vector<ToolDetection>& tools);

struct EnvProbeRequest {
    std::string host_id;
    std::string fingerprint;               // copied into the report
    std::string fingerprint_verification;  // copied into the report
    std::map<std::string, std::string> tool_paths;  // the host's override per executable
    std::vector<std::string> extra_executables;     // the agent tools' executables, in order
};

// Runs the probe (120 s limit) and replaces the host's cached environment on success.
Fallible<RemoteEnvReport> probe_remote_env(SshConnectionPool& pool, const EnvProbeRequest& request);

// --- The pieces, for tests. ---

// The default executables, then the extra ones not already listed.
std::vector<std::string> probe_executables(const std::vector<std::string>& extra);
// The remote script with the names (only the safe ones) and override cases filled in.
std::string env_probe_script(const std::vector<std::string>& executables, const std::map<std::string, std::string>& overrides);
// Parses the script's output into the report (without fingerprint fields) and the cache record.
std::pair<RemoteEnvReport, CachedRemoteEnv> parse_env_probe_output(std::string_view output,
                                                                   const std::vector<std::string>& executables);
// The version word of a --version text, or empty.
std::string extract_version(std::string_view text);
// Absolute, distinct, no line breaks, at most 8,192 characters; the fallback when nothing is left.
std::string normalize_path(std::string_view path);

}  // namespace tarnlex::ssh
