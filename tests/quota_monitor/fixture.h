#pragma once
// A migrated sessions.db with the process-wide key and vault, HOME and the tools' folders in a
// fresh folder, a manual clock, and a monitor whose fetch and enumeration the test scripts.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/database.h"
#include "quota_monitor/monitor.h"
#include "support/temp_dir.h"
#include "support/tool_home.h"

namespace tarnlex::quota_monitor::testing {

void install_key_and_vault();
std::filesystem::path vault_dir();

// HOME, CLAUDE_CONFIG_DIR, CODEX_HOME, KIMI_CODE_HOME and XDG_DATA_HOME under one fresh folder.
struct Homes {
    tarnlex::testing::TempDir root;
    std::filesystem::path claude;
    tarnlex::testing::ScopedEnv home;
    tarnlex::testing::ScopedToolHome claude_env, codex_env, kimi_env;
    tarnlex::testing::ScopedEnv xdg_env, opencode_env;
    Homes();
};

class QuotaDb : public ::testing::Test {
protected:
    Homes homes;
    tarnlex::testing::TempDir dir;
    std::shared_ptr<database::Database> db;
    ManualClock clock;

    void SetUp() override;
    void exec(const std::string& sql);
    std::string scalar(const std::string& sql);
    void set(const std::string& key, const std::string& value);
    // Inserts a profile row and answers its id.
    std::string add_profile(const std::string& name, const std::string& tool, const std::string& provider,
                            const std::string& key, const std::string& base_url = "");
    // An OAuth profile of the tool holding the payload (sealed); Claude's payload is its envelope.
    std::string add_oauth(const std::string& tool, const std::string& name, const std::string& payload);
    std::string add_claude_oauth(const std::string& name, const std::string& credentials, std::optional<std::string> email);
    FetchContext context(const std::string& base_url = "");
};

// A Claude credential document.
std::string claude_credentials(const std::string& token, std::int64_t expires_at_ms,
                               std::optional<std::int64_t> refresh_expires_ms = {});
std::int64_t now_ms();
// A JWT (unsigned) whose payload is the given JSON text.
std::string jwt(const std::string& payload_json);

}  // namespace tarnlex::quota_monitor::testing
