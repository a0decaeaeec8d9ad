/*
 * Builds the ground the sync tests stand on: databases in temporary folders and a redirected home.
 * Constructing a SyncDb first makes sure the process-wide key exists, then opens the database and
 * attaches the sealer that uses that key. Tests then fill and query it through SQL or add_profile.
 */
#include "sync/fixture.h"

#include <mutex>
#include <sys/stat.h>

#include "api_config/profile_store.h"
#include "database/sqlite.h"
#include "secrets/local_crypto.h"
#include "support/db_probe.h"
#include "secrets/oauth_vault.h"
#include "secrets/startup_sealing.h"
#include "support/migrated_database.h"

namespace fs = std::filesystem;

namespace tarnlex::sync::testing {

namespace {
void install_key() {
    static std::once_flag once;
    // The key slot is shared by the process, so later databases reuse the first key.
    std::call_once(once, [] {
        static tarnlex::testing::TempDir keys;  // lives for the process, as the key slot does
        ASSERT_TRUE(secrets::init_master_key(keys.path()));
        secrets::init(keys.path(), "prod");
    });
}
}  // namespace

SyncDb::SyncDb() {
    install_key();
    auto opened = ::tarnlex::testing::open_migrated_database(dir / "sessions.db");
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().display());
    db = *opened;
    db->set_sealer(secrets::key_slot_sealer());
    // Leaves tests to count only settings they wrote.
    exec("DELETE FROM settings");  // the migration's seeded defaults
}

void SyncDb::exec(const std::string& sql) { tarnlex::testing::exec_sql(*db, sql); }

std::string SyncDb::scalar(const std::string& sql) { return tarnlex::testing::scalar_text(*db, sql); }

// Each call takes a new id, so equal names give separate rows.
std::string SyncDb::add_profile(const std::string& name, const std::string& workspace, const std::string& key) {
    api_config::NewProfile p;
    p.id = *api_config::new_profile_id();
    p.name = name;
    p.provider = "custom";
    p.api_key = key;
    p.base_url = "https://api.example.test";
    p.tool_id = "claude-code";
    p.model = "m1";
    p.workspace_id = workspace;
    auto r = api_config::insert_profile(*db, p);
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return p.id;
}

// Members initialise in declaration order, so home exists before the paths built from it.
ClaudeHome::ClaudeHome()
    : config(home.path() / ".claude"),
      home_env("HOME", home.path().c_str()),
      config_env("CLAUDE_CONFIG_DIR", (home.path() / ".claude").c_str()) {
    fs::create_directories(config);
}

unsigned mode_of(const fs::path& path) {
    struct stat st{};
    ::stat(path.c_str(), &st);
    // Keeps the permission bits and drops the file type.
    return st.st_mode & 0777;
}

}  // namespace tarnlex::sync::testing
