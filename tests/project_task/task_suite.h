#pragma once
// Shared pieces of the project task tests: a fresh sessions.db, a project tree written from a
// table of files, and a wait on a condition with a generous deadline.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/eventually.h"
#include "database/database.h"
#include "support/temp_dir.h"
#include "support/migrated_database.h"

namespace tarnlex::project_task::test {

inline std::shared_ptr<database::Database> open_test_db(const std::filesystem::path& dir) {
    auto opened = ::tarnlex::testing::open_migrated_database(dir / "sessions.db");
    if (!opened) throw std::runtime_error(opened.error().display());
    return *opened;
}

// Each pair is a path below the root and its text.
inline void write_tree(const std::filesystem::path& root, const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [rel, text] : files) tarnlex::testing::write_file(root / rel, text);
}

using tarnlex::testing::eventually;

}  // namespace tarnlex::project_task::test
