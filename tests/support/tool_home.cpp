/*
 * Sets a child-only override and a process-wide decoy for one variable; name_ must be initialized
 * first, because decoy_ is built from it.
 */
#include "support/tool_home.h"

#include "core/child_env.h"

namespace tarnlex::testing {

ScopedToolHome::ScopedToolHome(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), decoy_(name_, kToolHomeDecoy) {
    if (value) core::set_child_env_var(name_, *value);
    else core::remove_child_env_var(name_);
}

ScopedToolHome::~ScopedToolHome() { core::clear_child_env_override(name_); }

}  // namespace tarnlex::testing
