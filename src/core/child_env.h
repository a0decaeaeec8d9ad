#pragma once
// The environment children start with. The process environment is never changed after start
// (setenv/unsetenv race with threads starting children); changes go into this override set.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarnlex::core {

using EnvMap = std::map<std::string, std::string>;

// Sets name for every child started from now on.
void set_child_env_var(const std::string& name, const std::string& value);
// Removes name from the environment of every child started from now on.
void remove_child_env_var(const std::string& name);
// Drops what was set or removed for name: children see the process environment's value again.
void clear_child_env_override(const std::string& name);
// The names removed for children, which a process started with the environment as it was (the
// PTY host) must take out of its own.
std::vector<std::string> removed_child_env_vars();
// The value a child would see, or none.
std::optional<std::string> child_env_var(const std::string& name);
// The process environment with the overrides applied.
EnvMap child_environment();

}  // namespace tarnlex::core
