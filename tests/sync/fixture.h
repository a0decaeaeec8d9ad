#pragma once
// A migrated sessions.db with the per-install key and the settings sealer installed, and a
// temporary home with its Claude folder, for one test.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "database/database.h"
#include "support/temp_dir.h"

namespace tarnlex::sync::testing {

struct SyncDb {
    tarnlex::testing::TempDir dir;
    std::shared_ptr<database::Database> db;
    SyncDb();
    void exec(const std::string& sql);
    // The first column of the first row as text ("NULL", "<none>" when there is no row).
    std::string scalar(const std::string& sql);
    // A key profile of Claude Code; answers its id.
    std::string add_profile(const std::string& name, const std::string& workspace = "local",
                            const std::string& key = "sk-test-0123456789");
};

struct ClaudeHome {
    tarnlex::testing::TempDir home;
    std::filesystem::path config;
    tarnlex::testing::ScopedEnv home_env;
    tarnlex::testing::ScopedEnv config_env;
    ClaudeHome();
};

unsigned mode_of(const std::filesystem::path& path);
// The system python with the Debian cryptography and argon2 modules.
inline constexpr const char* kPython = "/usr/bin/python3";

}  // namespace tarnlex::sync::testing
