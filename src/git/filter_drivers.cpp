#include "git/filter_drivers.h"

#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <vector>

#include "core/child_env.h"
#include "core/files.h"
#include "core/text.h"
#include "git/limits.h"
#include "git/runner.h"

namespace fs = std::filesystem;

namespace tarnlex::git {
namespace {

// What git would read differently with these set: the list is then not kept.
constexpr std::array kUncachedWith = {"GIT_DIR",           "GIT_COMMON_DIR",        "GIT_WORK_TREE",
                                      "GIT_CONFIG",        "GIT_CONFIG_GLOBAL",     "GIT_CONFIG_SYSTEM",
                                      "GIT_CONFIG_COUNT",  "GIT_CONFIG_PARAMETERS", "GIT_CEILING_DIRECTORIES",
                                      "GIT_DISCOVERY_ACROSS_FILESYSTEM"};
// Where the global and system files are looked for: part of the key.
constexpr std::array kKeyedBy = {"HOME", "XDG_CONFIG_HOME", "GIT_CONFIG_NOSYSTEM", "PATH"};

// A file as it is now; a missing one is a state of its own, so creating it is a change too.
struct FileState {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
    bool operator==(const FileState&) const = default;
};

FileState state_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    // A folder (the repository's `.git`) counts by what it is: git changes its entries on
    // every index write, which changes none of the configuration.
    if (S_ISDIR(st.st_mode)) return {true, st.st_dev, st.st_ino, 0, 0, 0, 0, 0};
    return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

struct Watched {
    std::vector<fs::path> files;
    std::vector<FileState> states;
    // The bytes of each file written within the clock's granularity of the look, read after its
    // state: such a file may be written again with the same times and size, so what it holds is
    // compared too. None for the others.
    std::vector<std::optional<std::string>> recent;
    // Every recent file's bytes kept; false when one could not be read (too large, gone, not a
    // regular file), and the look is then not kept.
    bool look(std::chrono::system_clock::time_point now) {
        const auto before = std::chrono::duration_cast<std::chrono::seconds>((now - limits::kConfigSettleTime).time_since_epoch()).count();
        for (const auto& f : files) {
            states.push_back(state_of(f));
            recent.emplace_back();
            if (!states.back().exists || states.back().mtime_s < before) continue;
            auto bytes = core::read_file(f, limits::kRecentConfigKeptBytes);
            if (!bytes) return false;
            recent.back() = std::move(*bytes);
        }
        return true;
    }
    bool unchanged() const {
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (!(state_of(files[i]) == states[i])) return false;
            if (!recent[i]) continue;
            auto bytes = core::read_file(files[i], limits::kRecentConfigKeptBytes);
            if (!bytes || *bytes != *recent[i]) return false;
        }
        return true;
    }
};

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
    auto value = [&](const char* name) {
        auto it = env.find(name);
        return it == env.end() ? std::string() : it->second;
    };
    const auto home = value("HOME");
    if (!home.empty()) files.push_back(fs::path(home) / ".gitconfig");
    const auto xdg = value("XDG_CONFIG_HOME");
    if (!xdg.empty()) files.push_back(fs::path(xdg) / "git" / "config");
    else if (!home.empty()) files.push_back(fs::path(home) / ".config" / "git" / "config");
    // The system file sits under git's own prefix; a distribution's git uses /etc.
    files.push_back("/etc/gitconfig");
    if (auto exe = core::find_in_path("git", value("PATH"))) files.push_back(fs::weakly_canonical(*exe).parent_path().parent_path() / "etc" / "gitconfig");
    // A `.git` made in the folder or above it, up to the top, would make it another repository.
    for (fs::path dir = project;; dir = dir.parent_path()) {
        files.push_back(dir / ".git");
        if (dir == top || dir == dir.parent_path()) break;
    }
    return files;
}

struct Entry {
    std::set<std::string> drivers;
    Watched watched;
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
    bool keep = true;
    for (const char* name : kUncachedWith) keep = keep && !env.contains(name);
    std::string key = project_path;
    for (const char* name : kKeyedBy) {
        key += '\0';
        if (auto it = env.find(name); it != env.end()) key += it->second;
    }
    if (keep) {
        std::lock_guard lock(cache().mutex);
        if (auto it = cache().entries.find(key); it != cache().entries.end()) {
            if (it->second.watched.unchanged()) return it->second.drivers;
            cache().entries.erase(it);
        }
    }
    // Looked at before the listing: a change made while git reads is seen on the next call.
    auto files = keep ? files_to_watch(project_path, env) : std::nullopt;
    Watched watched;
    bool looked = false;
    if (files) {
        watched.files = std::move(*files);
        looked = watched.look(std::chrono::system_clock::now());
    }
    auto listing = list_config(project_path);
    if (!listing) return {};
    if (looked && listing->complete && !listing->has_includes) {
        std::lock_guard lock(cache().mutex);
        if (cache().entries.size() >= limits::kFilterListsKept) cache().entries.clear();
        cache().entries.insert_or_assign(key, Entry{listing->drivers, std::move(watched)});
    }
    return std::move(listing->drivers);
}

}  // namespace tarnlex::git
