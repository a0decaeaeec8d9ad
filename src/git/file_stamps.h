#pragma once
// What git's answers are read from outside the repository's own folders: the global and system
// configuration files, checked by their stamps, and the environment that decides which files
// those are. An answer kept for a folder is used again only while these show no change.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/child_env.h"

namespace tarnlex::git {

// A set of files as they were at one look; a missing one is a state of its own, so creating it
// is a change too. A file written within the clock's granularity of the look may be written again
// with the same times and size, so its bytes are kept and compared as well.
class StampedFiles {
public:
    // Every file's state now; false when a recent one could not be read (too large, gone, not a
    // regular file): the look then proves nothing.
    bool look(std::vector<std::filesystem::path> files, std::chrono::system_clock::time_point now);
    bool unchanged() const;
    const std::vector<std::filesystem::path>& files() const { return files_; }

private:
    struct State {
        bool exists = false;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        long mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
        bool operator==(const State&) const = default;
    };
    static State state_of(const std::filesystem::path& path);
    std::vector<std::filesystem::path> files_;
    std::vector<State> states_;
    std::vector<std::optional<std::string>> recent_;
};

// The key an answer for project_path is kept under in this environment (the variables that say
// where the global and system files are and which git runs); none when the environment moves the
// repository or the configuration, and nothing may be kept.
std::optional<std::string> keeping_key(const std::string& project_path, const core::EnvMap& env);

// The global and system configuration files git reads in this environment, present or not.
std::vector<std::filesystem::path> global_config_files(const core::EnvMap& env);

// The value of one variable of env; empty when unset.
std::string env_value(const core::EnvMap& env, const char* name);

}  // namespace tarnlex::git
