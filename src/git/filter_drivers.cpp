#include "git/filter_drivers.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "core/child_env.h"
#include "core/text.h"
#include "git/file_stamps.h"
#include "git/limits.h"
#include "git/runner.h"

namespace fs = std::filesystem;

namespace tarnlex::git {
namespace {

struct Listing {
    std::set<std::string> drivers;
    bool has_includes = false;
    bool complete = false;  // git read the whole configuration (exit 0, or 1 for no entry)
};

// One `git config --null --get-regexp` over filters and includes; none when git cannot run.
std::optional<Listing> list_config(const std::string& project_path) {
    auto out = run_git(read_base_command(project_path).arg("config").arg("--null").arg("--get-regexp").arg(R"(^(filter|include|includeif)\.)"));
    if (!out) return std::nullopt;
    Listing listing;
    // 1 is "no such entry"; anything else read nothing usable.
    listing.complete = out->exit_code <= 1;
    if (out->exit_code != 0) return listing;
    std::string_view rest = out->stdout_bytes;
    while (!rest.empty()) {
        const auto end = rest.find('\0');
        const auto entry = rest.substr(0, end);
        const auto key = entry.substr(0, entry.find('\n'));
        if (key.starts_with("filter.")) {
            // filter.<driver>.<part>; the driver's name may itself hold dots.
            if (const auto dot = key.rfind('.'); dot != std::string_view::npos && dot > 7) listing.drivers.emplace(key.substr(7, dot - 7));
        } else if (!key.empty()) {
            listing.has_includes = true;
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return listing;
}

// The files git reads the project's configuration from, with the `.git` entries that decide
// which repository the folder belongs to; none when git does not see a work tree there.
std::optional<std::vector<fs::path>> files_to_watch(const std::string& project_path, const core::EnvMap& env) {
    auto out = run_git(read_base_command(project_path).arg("rev-parse").arg("--show-toplevel").arg("--git-path").arg("config")
                           .arg("--git-path").arg("config.worktree"));
    if (!out || out->exit_code != 0) return std::nullopt;
    std::vector<std::string> lines;
    std::istringstream printed(out->stdout_bytes);
    for (std::string line; std::getline(printed, line);)
        if (!line.empty()) lines.push_back(std::move(line));
    if (lines.size() != 3) return std::nullopt;
    // git ran in the folder's real path and prints paths relative to it.
    std::error_code ec;
    const fs::path project = fs::weakly_canonical(fs::absolute(project_path), ec);
    if (ec) return std::nullopt;
    const fs::path top = fs::path(lines[0]).lexically_normal();
    std::vector<fs::path> files;
    for (std::size_t i = 1; i < 3; ++i) files.push_back((project / lines[i]).lexically_normal());
    const auto global = global_config_files(env);
    files.insert(files.end(), global.begin(), global.end());
    // A `.git` made in the folder or above it, up to the top, would make it another repository.
    for (fs::path dir = project;; dir = dir.parent_path()) {
        files.push_back(dir / ".git");
        if (dir == top || dir == dir.parent_path()) break;
    }
    return files;
}

struct Entry {
    std::set<std::string> drivers;
    StampedFiles watched;
};

struct Cache {
    std::mutex mutex;
    std::map<std::string, Entry, std::less<>> entries;
};

Cache& cache() {
    static Cache c;
    return c;
}

}  // namespace

std::set<std::string> configured_filter_drivers(const std::string& project_path) {
    const auto env = core::child_environment();
    const auto key = keeping_key(project_path, env);
    if (key) {
        std::lock_guard lock(cache().mutex);
        if (auto it = cache().entries.find(*key); it != cache().entries.end()) {
            if (it->second.watched.unchanged()) return it->second.drivers;
            cache().entries.erase(it);
        }
    }
    // Looked at before the listing: a change made while git reads is seen on the next call.
    auto files = key ? files_to_watch(project_path, env) : std::nullopt;
    StampedFiles watched;
    const bool looked = files && watched.look(std::move(*files), std::chrono::system_clock::now());
    auto listing = list_config(project_path);
    if (!listing) return {};
    if (looked && listing->complete && !listing->has_includes) {
        std::lock_guard lock(cache().mutex);
        if (cache().entries.size() >= limits::kFilterListsKept) cache().entries.clear();
        cache().entries.insert_or_assign(*key, Entry{listing->drivers, std::move(watched)});
    }
    return std::move(listing->drivers);
}

}  // namespace tarnlex::git
