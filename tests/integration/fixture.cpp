/*
 * Builds a throwaway machine for the integration tests inside one temporary directory and answers
 * questions about its token table. The constructor lays out files and environment first, then
 * opens the database, and builds the context last, since that takes both database and pool. State
 * objects, token queries and raw SQL share that one database, so a token written through one is
 * seen by the others.
 */
#include "fixture.h"

#include <gtest/gtest.h>

#include "database/sqlite.h"
#include "mcp_host/auth.h"
#include "support/migrated_database.h"

namespace tarnlex::integration::testing {

IntegrationFixture::IntegrationFixture(ssh::PoolTiming timing) : pool_(timing) {
    std::filesystem::create_directories(home());
    tarnlex::testing::write_file(sidecar(), "#!/bin/sh\n");
    std::filesystem::permissions(sidecar(), std::filesystem::perms::owner_all);
    env_.push_back(std::make_unique<tarnlex::testing::ScopedEnv>("HOME", home().c_str()));
    for (const char* name : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "GROK_HOME", "KIMI_CODE_HOME", "CODEBUDDY_CONFIG_DIR",
                             "PI_CODING_AGENT_DIR"})
        env_.push_back(std::make_unique<tarnlex::testing::ScopedEnv>(name, nullptr));
    auto db = ::tarnlex::testing::open_migrated_database(dir_ / "sessions.db");
    EXPECT_TRUE(db) << db.error().display();
    db_ = std::move(*db);
    ctx_.emplace(Context{*db_, pool_});
    ctx_->home = home();
    ctx_->exe_dir = dir_ / "bin";
    ctx_->endpoint_file = dir_ / "data" / "mcp-rpc.json";
    ctx_->codex_home = home() / ".codex";
    ctx_->claude_config_dir = home() / ".claude";
    tarnlex::testing::write_file(ctx_->endpoint_file, "{}");
}

// Members go in reverse order of declaration: the context before the pool and database it was
// built from, the temporary directory last.
IntegrationFixture::~IntegrationFixture() = default;

std::shared_ptr<startup::AppState> IntegrationFixture::state() {
    auto state = std::make_shared<startup::AppState>();
    state->db = db_;
    state->data_dir = state->app_data_dir = dir_ / "data";
    return state;
}

std::vector<mcp_host::McpTokenInfo> IntegrationFixture::tokens_named(const std::string& name) {
    std::vector<mcp_host::McpTokenInfo> out;
    auto all = mcp_host::list_tokens(*db_);
    EXPECT_TRUE(all);
    for (auto& token : *all)
        if (token.name == name && !token.revoked) out.push_back(std::move(token));
    return out;
}

bool IntegrationFixture::token_live(const std::string& token) {
    auto found = mcp_host::lookup_token(*db_, token);
    // A lookup that fails reads as not live, the same as one that finds no token.
    return found && *found;
}

void IntegrationFixture::exec(const std::string& sql, const std::vector<std::string>& texts) {
    auto guard = database::lock_conn(db_->main());
    ASSERT_TRUE(guard);
    auto stmt = (*guard)->prepare(sql);
    ASSERT_TRUE(stmt) << stmt.error().display();
    // SQLite numbers parameters from 1, so texts[0] goes to the first placeholder.
    for (std::size_t i = 0; i < texts.size(); ++i) ASSERT_TRUE(stmt->bind(static_cast<int>(i + 1), texts[i]));
    ASSERT_TRUE(stmt->run());
}

}  // namespace tarnlex::integration::testing
