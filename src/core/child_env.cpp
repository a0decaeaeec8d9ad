/*
 * Keeps a locked map of changes beside the process environment and merges the two when a child's
 * environment is asked for. An entry with a value replaces the process's variable, an entry
 * holding none hides it, and a missing entry lets it through. child_env_var applies these rules to
 * one name and child_environment to the whole set, so they must change together.
 */
#include "core/child_env.h"

#include <mutex>
#include <unistd.h>

extern char** environ;

namespace tarnlex::core {
namespace {

struct Overrides {
    std::mutex mutex;
    std::map<std::string, std::optional<std::string>> vars;  // none = removed
};

Overrides& overrides() {
    static Overrides o;
    return o;
}

}  // namespace

void set_child_env_var(const std::string& name, const std::string& value) {
    auto& o = overrides();
    std::lock_guard lock(o.mutex);
    o.vars[name] = value;
}

void remove_child_env_var(const std::string& name) {
    auto& o = overrides();
    std::lock_guard lock(o.mutex);
    // Stored as none, not erased, because erasing would bring the process's own value back.
    o.vars[name] = std::nullopt;
}

void clear_child_env_override(const std::string& name) {
    auto& o = overrides();
    std::lock_guard lock(o.mutex);
    o.vars.erase(name);
}

std::vector<std::string> removed_child_env_vars() {
    auto& o = overrides();
    std::lock_guard lock(o.mutex);
    std::vector<std::string> names;
    for (const auto& [name, value] : o.vars)
        if (!value) names.push_back(name);
    return names;
}

std::optional<std::string> child_env_var(const std::string& name) {
    {
        auto& o = overrides();
        std::lock_guard lock(o.mutex);
        if (auto it = o.vars.find(name); it != o.vars.end()) return it->second;
    }
    if (const char* v = ::getenv(name.c_str())) return std::string(v);
    return std::nullopt;
}

EnvMap child_environment() {
    EnvMap env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        // The split is at the first '=', so A=b=c gives A the value b=c. Entries without a name
        // are skipped.
        if (eq == std::string_view::npos || eq == 0) continue;
        env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    auto& o = overrides();
    std::lock_guard lock(o.mutex);
    for (const auto& [name, value] : o.vars) {
        if (value) env[name] = *value;
        else env.erase(name);
    }
    return env;
}

}  // namespace tarnlex::core
