/*
 * Tells whether an answer obtained from git may be used again. keeping_key turns the folder and
 * the environment into a key, global_config_files lists the outside files that matter, and
 * StampedFiles records their state in look and compares it in unchanged. The look has to come
 * before git reads the files, or a change made in between would go unnoticed.
 */
#include "git/file_stamps.h"

#include <array>
#include <sys/stat.h>

#include "core/child_process.h"
#include "core/files.h"
#include "git/limits.h"

namespace fs = std::filesystem;

namespace tarnlex::git {
namespace {

// What git would read differently with these set: nothing is then kept.
constexpr std::array kUncachedWith = {"GIT_DIR",           "GIT_COMMON_DIR",        "GIT_WORK_TREE",
                                      "GIT_CONFIG",        "GIT_CONFIG_GLOBAL",     "GIT_CONFIG_SYSTEM",
                                      "GIT_CONFIG_COUNT",  "GIT_CONFIG_PARAMETERS", "GIT_CEILING_DIRECTORIES",
                                      "GIT_DISCOVERY_ACROSS_FILESYSTEM", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY"};
// Where the global and system files are looked for: part of the key.
constexpr std::array kKeyedBy = {"HOME", "XDG_CONFIG_HOME", "GIT_CONFIG_NOSYSTEM", "PATH"};

}  // namespace

// stat follows symbolic links, so the stamp is the target's. Any failure of stat counts as a
// missing file.
StampedFiles::State StampedFiles::state_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    // A folder (the repository's `.git`) counts by what it is: git changes its entries on
    // every index write, which changes none of the configuration.
    if (S_ISDIR(st.st_mode)) return {true, st.st_dev, st.st_ino, 0, 0, 0, 0, 0};
    return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

// The three vectors share one index. After false they differ in length, so unchanged must not be
// called until a look succeeds.
bool StampedFiles::look(std::vector<fs::path> files, std::chrono::system_clock::time_point now) {
    files_ = std::move(files);
    states_.clear();
    recent_.clear();
    // Cut to whole seconds, which errs towards recent: for 99.7 the limit is 99, and a file
    // written at 99.2 still has its bytes kept.
    const auto before = std::chrono::duration_cast<std::chrono::seconds>((now - limits::kConfigSettleTime).time_since_epoch()).count();
    for (const auto& f : files_) {
        states_.push_back(state_of(f));
        recent_.emplace_back();
        if (!states_.back().exists || states_.back().mtime_s < before) continue;
        auto bytes = core::read_file(f, limits::kRecentConfigKeptBytes);
        if (!bytes) return false;
        recent_.back() = std::move(*bytes);
    }
    return true;
}

// Stamps are compared first and bytes only for files that were recent at the look; a failed read
// counts as a change.
bool StampedFiles::unchanged() const {
    for (std::size_t i = 0; i < files_.size(); ++i) {
        if (!(state_of(files_[i]) == states_[i])) return false;
        if (!recent_[i]) continue;
        auto bytes = core::read_file(files_[i], limits::kRecentConfigKeptBytes);
        if (!bytes || *bytes != *recent_[i]) return false;
    }
    return true;
}

std::string env_value(const core::EnvMap& env, const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
}

std::optional<std::string> keeping_key(const std::string& project_path, const core::EnvMap& env) {
    // Being set is enough, even to an empty value.
    for (const char* name : kUncachedWith)
        if (env.contains(name)) return std::nullopt;
    std::string key = project_path;
    for (const char* name : kKeyedBy) {
        // An environment value cannot hold a NUL, so "a","bc" and "ab","c" give different keys.
        // Unset and empty give the same one.
        key += '\0';
        if (auto it = env.find(name); it != env.end()) key += it->second;
    }
    return key;
}

std::vector<fs::path> global_config_files(const core::EnvMap& env) {
    std::vector<fs::path> files;
    const auto home = env_value(env, "HOME");
    if (!home.empty()) files.push_back(fs::path(home) / ".gitconfig");
    const auto xdg = env_value(env, "XDG_CONFIG_HOME");
    // As in git, XDG_CONFIG_HOME replaces the .config folder under HOME.
    if (!xdg.empty()) files.push_back(fs::path(xdg) / "git" / "config");
    else if (!home.empty()) files.push_back(fs::path(home) / ".config" / "git" / "config");
    // The system file sits under git's own prefix; a distribution's git uses /etc.
    files.push_back("/etc/gitconfig");
    // Links are resolved first, then two levels dropped: /opt/git/bin/git gives
    // /opt/git/etc/gitconfig.
    if (auto exe = core::find_in_path("git", env_value(env, "PATH"))) files.push_back(fs::weakly_canonical(*exe).parent_path().parent_path() / "etc" / "gitconfig");
    return files;
}

}  // namespace tarnlex::git
