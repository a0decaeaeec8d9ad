/*
 * Builds the surroundings of a quota test: a process-wide key and vault, a home tree with the
 * tools' environment variables pointing into it, a migrated database and a fetch context. SetUp
 * installs the key and vault before it opens the database; until then db is null, so the helpers
 * that dereference it have to come later. The OAuth helpers build on add_profile: they insert a
 * plain row, then seal a payload into it, which is why the key must already be there. The free
 * functions make credentials, a timestamp and tokens and need no fixture.
 */
#include "quota_monitor/fixture.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "api_config/oauth_envelope.h"
#include "api_config/profile_store.h"
#include "core/json_utils.h"
#include "database/settings.h"
#include "secrets/local_crypto.h"
#include "secrets/oauth_vault.h"
#include "core/strict_base64.h"
#include "support/db_probe.h"
#include "support/migrated_database.h"

namespace fs = std::filesystem;

namespace tarnlex::quota_monitor::testing {

namespace {
// Lives for the process, as the key slot does, and is removed at its exit.
tarnlex::testing::TempDir& keys() {
    // Built on first use, so the key, the vault and vault_dir share one folder whichever asks
    // first.
    static tarnlex::testing::TempDir dir;
    return dir;
}
}  // namespace

void install_key_and_vault() {
    static std::once_flag once;
    // SetUp runs for each test, but the key slot belongs to the process, so later calls fall
    // through.
    std::call_once(once, [] {
        ASSERT_TRUE(secrets::init_master_key(keys().path()));
        secrets::init(keys().path(), "prod");
    });
}

fs::path vault_dir() { return keys().path() / std::string(secrets::kFolderName); }

// Members initialise in declaration order: root comes first because the paths below are built from
// it.
Homes::Homes()
    : claude(root.path() / ".claude"),
      home("HOME", root.path().c_str()),
      claude_env("CLAUDE_CONFIG_DIR", (root.path() / ".claude").c_str()),
      codex_env("CODEX_HOME", (root.path() / ".codex").c_str()),
      kimi_env("KIMI_CODE_HOME", (root.path() / ".kimi-code").c_str()),
      xdg_env("XDG_DATA_HOME", (root.path() / "share").c_str()),
      opencode_env("OPENCODE_GO_API_KEY", nullptr) {
    fs::create_directories(claude);
}

// Calling this again on the same fixture opens the same file through a new handle, so rows
// survive; the restart test relies on that.
void QuotaDb::SetUp() {
    install_key_and_vault();
    auto opened = ::tarnlex::testing::open_migrated_database(dir / "sessions.db");
    ASSERT_TRUE(opened) << opened.error().display();
    db = *opened;
}

void QuotaDb::exec(const std::string& sql) { tarnlex::testing::exec_sql(*db, sql); }
std::string QuotaDb::scalar(const std::string& sql) { return tarnlex::testing::scalar_text(*db, sql); }

void QuotaDb::set(const std::string& key, const std::string& value) {
    ASSERT_TRUE(database::set_setting(*db, db->main(), key, value));
}

// Each call takes a new id, so profiles may share a name. The check is EXPECT because ASSERT
// cannot return from a function with a value; the id comes back even if the insert failed.
std::string QuotaDb::add_profile(const std::string& name, const std::string& tool, const std::string& provider,
                                 const std::string& key, const std::string& base_url) {
    api_config::NewProfile p;
    p.id = *api_config::new_profile_id();
    p.name = name;
    p.provider = provider;
    p.api_key = key;
    p.base_url = base_url;
    p.tool_id = tool;
    auto r = api_config::insert_profile(*db, p);
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return p.id;
}

std::string QuotaDb::add_oauth(const std::string& tool, const std::string& name, const std::string& payload) {
    auto id = add_profile(name, tool, "oauth", "");
    exec("UPDATE api_profiles SET auth_type = 'oauth', oauth_payload = '" + *secrets::encrypt_value(payload) +
         "' WHERE id = '" + id + "'");
    return id;
}

std::string QuotaDb::add_claude_oauth(const std::string& name, const std::string& credentials, std::optional<std::string> email) {
    return add_oauth("claude-code", name, api_config::serialize_oauth_envelope({1, credentials, std::move(email)}));
}

// With an empty base_url the endpoints keep their defaults. Otherwise most vendors get their own
// path prefix, so one stub can tell them apart by target. The context points at the fixture's
// clock and must not outlive it.
FetchContext QuotaDb::context(const std::string& base_url) {
    FetchContext ctx{db, std::nullopt, {}, &clock, std::nullopt};
    if (!base_url.empty()) {
        ctx.endpoints.claude_usage = base_url;
        ctx.endpoints.claude_console_token = base_url + "/console";
        ctx.endpoints.claude_platform_token = base_url + "/platform";
        ctx.endpoints.kimi = base_url + "/coding/v1";
        ctx.endpoints.minimax_global = base_url + "/global";
        ctx.endpoints.minimax_china = base_url + "/china";
        ctx.endpoints.opencode_go = base_url;
    }
    return ctx;
}

// The refresh token is derived from the access token, "old" giving "rt-old", so a test can tell
// which credentials were sent.
std::string claude_credentials(const std::string& token, std::int64_t expires_at_ms, std::optional<std::int64_t> refresh_expires_ms) {
    nlohmann::json oauth{{"accessToken", token}, {"refreshToken", "rt-" + token}, {"expiresAt", expires_at_ms},
                         {"scopes", {"user:inference"}}, {"subscriptionType", "max"}};
    if (refresh_expires_ms) oauth["refreshTokenExpiresAt"] = *refresh_expires_ms;
    return core::dump_json(nlohmann::json{{"claudeAiOauth", oauth}});
}

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// JWT parts use URL-safe base64 without padding, so the standard alphabet is mapped and trailing
// '=' dropped: the payload {} encodes to e30= and ends as e30.
std::string jwt(const std::string& payload_json) {
    std::string b64 = core::base64::encode(std::vector<std::uint8_t>(payload_json.begin(), payload_json.end()));
    for (char& c : b64) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    return "eyJhbGciOiJub25lIn0." + b64 + ".sig";
}

}  // namespace tarnlex::quota_monitor::testing
