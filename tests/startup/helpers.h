#pragma once
// Small helpers for the start-up tests: executable scripts and polling with a deadline.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/paths.h"

namespace tarnlex::startup::testing {

// Writes an executable /bin/sh script.
inline void write_script(const std::filesystem::path& path, const std::string& body) {
    tarnlex::testing::write_file(path, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec);
}

using tarnlex::testing::eventually;

inline std::filesystem::path built_binary(const std::string& name) {
    return ::tarnlex::testing::binary_dir() / "bin" / name;
}

}  // namespace tarnlex::startup::testing
