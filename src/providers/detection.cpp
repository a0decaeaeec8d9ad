/*
 * Finds a tool's executable and reads its version. A lookup tries the repaired PATH, then npm's
 * global bin folder, then, for callers that pass one, the tool's own install path; the first hit
 * wins. The version comes from the npm package if it has one, else from a "--version" run with a
 * deadline, else it is the word "installed". Lookups share one remembered answer for npm's folder,
 * behind a mutex, because asking npm means starting a process.
 */
#include "providers/detection.h"

#include <chrono>
#include <mutex>

#include "core/child_env.h"
#include "core/child_process.h"
#include "core/file_logs.h"
#include "core/path_env.h"
#include "core/text.h"
#include "providers/limits.h"
#include "providers/npm_package_version.h"
#include "providers/npm_prefix_memory.h"
#include "providers/runner.h"
#include "providers/version.h"

namespace fs = std::filesystem;

namespace tarnlex::providers {
namespace {

std::optional<std::string> run_version(const std::string& program, std::uint64_t seconds) {
    core::Command cmd = core::hidden_command(program);
    cmd.arg("--version");
    return wait_with_timeout(cmd, seconds);
}

// The "where" step: the tool's path, then a second "--version" run of it (a first run that failed
// on a cold start often answers the second time).
std::optional<std::string> where_step(const std::string& name) {
    auto found = locate_executable(name);
    if (!found) return std::nullopt;
    return version_or_installed(*found);
}

// The last answer with the inputs and the moment it belongs to. An empty `bin` with `valid` set
// means that the search gave no folder, which is remembered too; `valid` tells this from a memo
// not filled yet.
struct NpmPrefixMemo {
    std::mutex mutex;
    std::string key;
    std::chrono::steady_clock::time_point at;
    std::optional<fs::path> bin;
    bool valid = false;
};

}  // namespace

std::optional<fs::path> npm_global_bin() {
    static NpmPrefixMemo memo;
    const std::string path = core::fix_path_env();
    // Everything npm's answer depends on; a change of any of them asks again.
    std::string key = path;
    // The newline keeps neighbouring values apart: without it "a" then "bc" would give the same
    // key as "ab" then "c". An unset variable counts as an empty one.
    for (const char* var : {"HOME", "NPM_CONFIG_PREFIX", "npm_config_prefix"})
        key += '\n' + core::child_env_var(var).value_or("");
    // Held until the return, the run of npm included, so that callers arriving meanwhile wait for
    // its answer instead of starting npm themselves.
    std::lock_guard lock(memo.mutex);
    const auto now = std::chrono::steady_clock::now();
    if (memo.valid && memo.key == key && now - memo.at < limits::kNpmPrefixReuse) return memo.bin;

    std::optional<fs::path> bin;
    if (core::find_in_path("npm", path)) {
        // An answer an earlier start kept stands while nothing it came from has changed.
        const auto cache = core::app_cache_dir();
        const auto kept = cache ? std::optional<fs::path>(*cache / "npm-prefix") : std::nullopt;
        if (auto prefix = kept ? remembered_npm_prefix(*kept, path) : std::nullopt) {
            bin = *prefix / "bin";
        } else {
            core::Command cmd = core::hidden_command("npm");
            cmd.arg("prefix").arg("-g");
            // Only the first line counts: "/usr/local\n" gives the prefix "/usr/local" and the
            // folder "/usr/local/bin". Without a newline, substr takes the whole output.
            if (auto out = wait_with_timeout(cmd, limits::kNpmPrefixSecs)) {
                std::string first = core::trim(out->substr(0, out->find('\n')));
                if (!first.empty() && *out != "unknown") {
                    bin = fs::path(first) / "bin";
                    // Only a prefix that npm really gave goes to the file. A failed run stays in
                    // the memo alone, so it is tried again once the reuse time is over or the key
                    // changes.
                    if (kept) remember_npm_prefix(*kept, path, first);
                }
            }
        }
    }
    memo.key = std::move(key);
    memo.at = now;
    memo.bin = bin;
    memo.valid = true;
    return bin;
}

std::optional<fs::path> locate_executable(const std::string& name) {
    if (auto hit = core::find_in_path(name, core::fix_path_env())) return hit;
    if (auto bin = npm_global_bin()) {
        // The same search, with the one folder standing in for a whole PATH.
        if (auto hit = core::find_in_path(name, bin->string())) return hit;
    }
    return std::nullopt;
}

std::optional<fs::path> resolve_tool(const std::string& name, const std::optional<fs::path>& own_install) {
    if (auto found = locate_executable(name)) return found;
    std::error_code ec;
    // With `ec`, a path that cannot be examined counts as no install instead of throwing.
    if (own_install && fs::is_regular_file(*own_install, ec)) return own_install;
    return std::nullopt;
}

std::string launch_command(const std::string& name, const std::optional<fs::path>& own_install) {
    auto found = resolve_tool(name, own_install);
    return found ? found->string() : name;
}

std::string version_or_installed(const fs::path& executable) {
    // Asked first because a version found here spares starting the tool.
    if (auto version = npm_package_version(executable)) return *version;
    if (auto out = run_version(executable.string(), limits::kVersionRunSecs))
        if (auto version = parse_version(*out)) return *version;
    return "installed";
}

std::optional<std::string> detect_via_where(const std::string& name) { return where_step(name); }

std::optional<std::string> standard_detect(const std::string& name, const std::optional<fs::path>& own_install) {
    if (auto on_path = core::find_in_path(name, core::fix_path_env())) {
        if (auto version = npm_package_version(*on_path)) return version;
        if (auto out = run_version(on_path->string(), limits::kVersionRunSecs))
            if (auto version = parse_version(*out)) return version;
    }
    // Reached when the tool is not on PATH or gave no version there. In the second case the lookup
    // finds it again and runs it once more, so a silent tool can cost two deadlines before
    // "installed" is returned.
    if (auto found = resolve_tool(name, own_install)) return version_or_installed(*found);
    return std::nullopt;
}


std::optional<std::string> probe_custom_path(const std::string& path) {
    std::error_code ec;
    if (path.empty() || !fs::exists(path, ec)) return std::nullopt;
    // A bare relative name must not be searched on PATH: it names the file the user chose.
    return providers::version_or_installed(fs::absolute(path, ec));
}

std::optional<std::string> probe_version(const std::string& path) {
    core::Command cmd = core::hidden_command(path);
    cmd.arg("--version");
    auto out = providers::wait_with_timeout(cmd, providers::limits::kProbeVersionSecs);
    if (!out) return std::nullopt;
    std::string text = core::trim(*out);
    // "v1.2.0" gives index 1 and so "1.2.0"; text that is empty or nothing but "v"s has no such
    // index and yields none.
    auto v = text.find_first_not_of('v');
    if (v == std::string::npos) return std::nullopt;
    return text.substr(v);
}

}  // namespace tarnlex::providers
