#pragma once
// A tool's home for the scope of a test, set the way set-up sets a numbered instance's folders:
// only in the child-environment overrides. The process environment meanwhile holds a decoy, so
// code that reads the variable with getenv finds the wrong folder and the test sees it.
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace tarnlex::testing {

inline constexpr const char* kToolHomeDecoy = "/decoy/from-the-process-environment";

class ScopedToolHome {
public:
    // value none: the variable is removed for children (the tool's default folder counts). On
    // leaving, children see the process environment again.
    ScopedToolHome(std::string name, std::optional<std::string> value);
    ~ScopedToolHome();
    ScopedToolHome(const ScopedToolHome&) = delete;
    ScopedToolHome& operator=(const ScopedToolHome&) = delete;

private:
    std::string name_;
    ScopedEnv decoy_;
};

}  // namespace tarnlex::testing
