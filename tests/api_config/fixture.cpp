/*
 * Sets up what the API profile tests run against and reads back what they leave behind. ProfileDb
 * installs the process-wide key before it opens its own database, so keys and OAuth payloads can
 * be sealed from the first row on. OAuth rows go in through the same insert as key rows and are
 * then turned into logins with SQL. ClaudeHome redirects the environment to a temporary folder,
 * where the file readers pick up the results. The fake proxy keeps the last accepted configuration
 * for a test to check.
 */
#include "api_config/fixture.h"

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "api_config/oauth_envelope.h"
#include "core/json_utils.h"
#include "database/sqlite.h"
#include "secrets/local_crypto.h"
#include "support/db_probe.h"
#include "support/npm_tools.h"
#include "secrets/oauth_vault.h"
#include "support/migrated_database.h"

namespace fs = std::filesystem;

namespace tarnlex::api_config::testing {

// ASSERT_TRUE leaves only the lambda when it fails. The call still counts as done, so
// secrets::init is skipped and later fixtures do not retry.
void install_key_and_vault() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Lives for the process, as the key slot does, and is removed at its exit.
        static tarnlex::testing::TempDir keys;
        ASSERT_TRUE(secrets::init_master_key(keys.path()));
        secrets::init(keys.path(), "prod");
    });
}

ProfileDb::ProfileDb() {
    install_key_and_vault();
    // EXPECT rather than ASSERT, because the fatal gtest macros return a void expression, which
    // does not compile in a constructor.
    auto opened = ::tarnlex::testing::open_migrated_database(dir / "sessions.db");
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().display());
    db = *opened;
}

void ProfileDb::exec(const std::string& sql) { tarnlex::testing::exec_sql(*db, sql); }

std::string ProfileDb::scalar(const std::string& sql) { return tarnlex::testing::scalar_text(*db, sql); }

std::string ProfileDb::add(std::string name, std::string workspace, std::string tool, std::string provider, std::string key,
                           std::string base_url, std::string model) {
    // Members not set here keep NewProfile's own defaults. The id is made before the insert, so it
    // is returned even when the insert fails and only an expectation is recorded.
    NewProfile p;
    p.id = *new_profile_id();
    p.name = std::move(name);
    p.provider = std::move(provider);
    p.api_key = std::move(key);
    p.base_url = std::move(base_url);
    p.tool_id = std::move(tool);
    p.model = std::move(model);
    p.workspace_id = std::move(workspace);
    auto r = insert_profile(*db, p);
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return p.id;
}

std::string add_oauth(ProfileDb& t, const std::string& name, const std::string& credentials, std::optional<std::string> email) {
    auto id = t.add(name, "local", "claude-code", "anthropic-oauth", "");
    // The payload is sealed with the process key, which ProfileDb's constructor has already
    // installed. Values are spliced into the SQL text, so an id must not contain a quote.
    t.exec("UPDATE api_profiles SET auth_type = 'oauth', oauth_payload = '" +
           *secrets::encrypt_value(serialize_oauth_envelope({1, credentials, email})) + "' WHERE id = '" + id + "'");
    return id;
}

// Initialisation follows the declaration order in the struct: home comes first because the other
// three read its path. Destruction runs in reverse, so both environment overrides end before the
// folder object does.
ClaudeHome::ClaudeHome()
    : config(home.path() / ".claude"),
      home_env("HOME", home.path().c_str()),
      config_env("CLAUDE_CONFIG_DIR", (home.path() / ".claude").c_str()) {
    fs::create_directories(config);
}

core::Command real_claude_in(const ClaudeHome& home, std::vector<std::string> args) {
    auto cmd = core::hidden_command((tarnlex::testing::npm_tools_dir() / "bin" / "claude").string());
    cmd.args = std::move(args);
    cmd.cwd = home.home.path();
    cmd.set_env("HOME", home.home.path().string());
    cmd.set_env("CLAUDE_CONFIG_DIR", home.config.string());
    cmd.set_env("DISABLE_AUTOUPDATER", "1");
    cmd.set_env("DISABLE_TELEMETRY", "1");
    cmd.set_env("DISABLE_ERROR_REPORTING", "1");
    cmd.set_env("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
    // Variables inherited from the developer's shell or a build machine could otherwise supply a
    // key, address or model in place of the settings under test.
    cmd.env_remove = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL", "ANTHROPIC_MODEL"};
    return cmd;
}

Result<void> FakeChatProxy::configure_and_start(const std::string& u, const std::string& m, const std::string& k) {
    // A refused start returns before anything is recorded, so upstream, model, key and running
    // keep their earlier values.
    if (fail_start) return std::unexpected(AppError::custom("port in use"));
    upstream = u;
    model = m;
    key = k;
    running = true;
    return {};
}

nlohmann::json read_json(const fs::path& path) { return core::parse_json_or_throw(tarnlex::testing::read_file(path)); }

unsigned mode_of(const fs::path& path) {
    // Zero-initialised, so a failed stat records a failure and returns 0 instead of reading
    // indeterminate memory. The mask drops the file type and special bits, which lets a test
    // compare with plain 0600.
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

std::string credentials_text(const std::string& token, std::int64_t expires_at, std::optional<std::int64_t> refresh_expires) {
    nlohmann::json oauth{{"accessToken", token}, {"refreshToken", "rt-" + token}, {"expiresAt", expires_at},
                         {"scopes", {"user:inference"}}, {"subscriptionType", "max"}};
    // Without a value the member is absent, not null, so both document shapes can be produced.
    if (refresh_expires) oauth["refreshTokenExpiresAt"] = *refresh_expires;
    return core::dump_json(nlohmann::json{{"claudeAiOauth", oauth}});
}

// Wall-clock time in the unit expiresAt uses, so adding 3600000 gives a login that ends one hour
// from now.
std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace tarnlex::api_config::testing
