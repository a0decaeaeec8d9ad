// Claude OAuth logins: the envelope, writing a login back, backups, log-out, the reconcile with
// the disk, the vault link and the file modes of every credential file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "api_config/claude_oauth.h"
#include "api_config/fixture.h"
#include "api_config/oauth_envelope.h"
#include "api_config/vault_link.h"
#include "secrets/local_crypto.h"

using namespace tarnlex;
using namespace tarnlex::api_config;
using namespace tarnlex::api_config::testing;
using tarnlex::testing::read_file;
using tarnlex::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Decrypts and parses the stored payload directly instead of calling decode_oauth_payload, which
// would let the vault's text stand in for the row's own. Nothing is checked on the way: the id
// must exist and its profile must have a payload.
std::string stored_credentials(ProfileDb& t, const std::string& id) {
    auto profile = **get_profile(*t.db, id);
    return parse_oauth_envelope(*secrets::decrypt_value(*profile.oauth_payload))->credentials;
}

// Leaves the process umask at 022 for the test's scope, as most desktops have it.
struct Umask022 {
    // umask() returns the mask it replaces, which the destructor puts back. Under 022 a file
    // created with 0666 ends up 0644, so a 0600 file in such a test proves that the code asked for
    // that mode itself.
    mode_t old = ::umask(022);
    ~Umask022() { ::umask(old); }
};

}  // namespace

TEST(OAuthEnvelope, ParsesStrictlyAndSerialisesInOrder) {
    // An unknown field is accepted but not carried along: the serialised text below has no
    // "extra".
    auto with = parse_oauth_envelope(R"({"v":1,"credentials":"{\"a\":1}","email":"a@b.c","extra":true})");
    ASSERT_TRUE(with);
    EXPECT_EQ(with->email, "a@b.c");
    EXPECT_EQ(serialize_oauth_envelope(*with), R"({"v":1,"credentials":"{\"a\":1}","email":"a@b.c"})");
    // The fields arrive in reverse order and without an e-mail. Writing them out restores the
    // fixed order and spells the absent e-mail as null.
    auto without = parse_oauth_envelope(R"({"credentials":"c","v":1})");
    ASSERT_TRUE(without);
    EXPECT_EQ(without->email, std::nullopt);
    EXPECT_EQ(serialize_oauth_envelope(*without), R"({"v":1,"credentials":"c","email":null})");
    // Refused in turn: a repeated field, each required field missing, a negative version,
    // credentials given as an object instead of a string, and a top level that is not an object.
    for (const char* bad : {R"({"v":1,"credentials":"c","credentials":"d"})", R"({"v":1})", R"({"credentials":"c"})",
                            R"({"v":-1,"credentials":"c"})", R"({"v":1,"credentials":{}})", "[]"})
        EXPECT_FALSE(parse_oauth_envelope(bad)) << bad;
    const std::pair<const char*, const char*> errors[] = {
        {R"({"credentials":"c"})", "missing field `v`"},
        {R"({"v":1})", "missing field `credentials`"},
        {R"({"v":"1","credentials":"c"})", "invalid type: string \"1\", expected u32 at field `v`"},
        {R"({"v":1,"credentials":{}})", "invalid type: map, expected a string at field `credentials`"},
        {R"({"v":1,"credentials":"c","email":1})", "invalid type: integer `1`, expected a string at field `email`"},
        {"[]", "invalid type: sequence, expected struct ClaudeOAuthEnvelope"},
    };
    // The whole detail text is compared, so the wording and the quoting of the offending value are
    // part of what callers may rely on.
    for (const auto& [text, error] : errors) EXPECT_EQ(parse_oauth_envelope(text).error().detail(), error) << text;
    // A credential text that is not UTF-8 is stored with its bad bytes replaced, never refused.
    EXPECT_EQ(serialize_oauth_envelope({1, "a\xff", std::nullopt}), "{\"v\":1,\"credentials\":\"a\xef\xbf\xbd\",\"email\":null}");
}

TEST(ClaudeOAuth, CredentialChecks) {
    EXPECT_TRUE(access_token_of_credentials(credentials_text("at", 1)));
    // An empty access token counts as a missing one and gets the same message.
    EXPECT_EQ(access_token_of_credentials(R"({"claudeAiOauth":{"accessToken":""}})").error().display(),
              "当前不是 Claude OAuth 模式（缺少 claudeAiOauth.accessToken）");
    // Only the start is compared, because the parser's own description follows it.
    EXPECT_TRUE(access_token_of_credentials("not json").error().display().starts_with("凭证不是合法 JSON: "));

    // The third argument is the refresh token's expiry. A minute ahead yields no value, while a
    // second ago yields the moment of expiry.
    EXPECT_EQ(refresh_token_expired_at(credentials_text("at", 1, now_ms() + 60000)), std::nullopt);
    EXPECT_TRUE(refresh_token_expired_at(credentials_text("at", 1, now_ms() - 1000)));
    // Only an integer counts as an expiry. The string "1" and the fraction 1.5 would both lie far
    // in the past if they were read as times, yet they yield no expiry, so a malformed field never
    // blocks a login.
    EXPECT_EQ(refresh_token_expired_at(R"({"claudeAiOauth":{"refreshTokenExpiresAt":"1"}})"), std::nullopt);
    EXPECT_EQ(refresh_token_expired_at(R"({"claudeAiOauth":{"refreshTokenExpiresAt":1.5}})"), std::nullopt);

    auto plan = read_claude_plan_and_expiry(credentials_text("at", 42));
    EXPECT_EQ(plan.plan, "max");
    EXPECT_EQ(plan.expires_at, 42);

    // The address inside oauthAccount wins, and the top-level one is used only when the inner
    // field is absent. An inner field of the wrong type, here the number 3, ends the search
    // without that fallback.
    EXPECT_EQ(oauth_email_from_claude_json(R"({"oauthAccount":{"emailAddress":"a@x"},"email":"b@x"})"), "a@x");
    EXPECT_EQ(oauth_email_from_claude_json(R"({"oauthAccount":{},"email":"b@x"})"), "b@x");
    EXPECT_EQ(oauth_email_from_claude_json(R"({"oauthAccount":{"emailAddress":3},"email":"b@x"})"), std::nullopt);

    // The address is trimmed and lower-cased before it becomes part of the key, so spellings of
    // one account share one vault entry. A blank address has no key at all.
    EXPECT_EQ(vault_key("claude-code", "  Ann@Example.COM "), "claude-code:ann@example.com");
    EXPECT_EQ(vault_key("claude-code", " "), std::nullopt);
}

TEST(ClaudeOAuth, ApplyWritesTheLoginOwnerOnly) {
    // Must be alive for the whole test: the modes checked at the end depend on the mask in force
    // when each file is created.
    Umask022 umask;
    ClaudeHome home;
    const auto j = home / ".claude.json";
    write_file(home / ".credentials.json", credentials_text("at-old", 1));
    ::chmod((home / ".credentials.json").c_str(), 0644);
    // organizationUuid is the marker for whether the account object was kept or rebuilt, and
    // projects for whether unrelated state survives.
    write_file(j, R"({"oauthAccount":{"emailAddress":"a@x.io","organizationUuid":"o"},"projects":{}})");
    write_file(home / "settings.json",
               R"({"apiKey":"k","env":{"ANTHROPIC_API_KEY":"k","ANTHROPIC_MODEL":"m","CLAUDE_CODE_AUTO_COMPACT_WINDOW":"200000","KEEP":"1"}})");

    const std::string login = credentials_text("at-new", now_ms() + 3600000);
    // The envelope names the address already on disk, so this first call covers a renewed login of
    // the same account.
    ASSERT_TRUE(apply_oauth_profile(serialize_oauth_envelope({1, login, "a@x.io"}), false));
    EXPECT_EQ(read_file(home / ".credentials.json"), login);
    auto state = read_json(j);
    EXPECT_EQ(state["oauthAccount"]["organizationUuid"], "o");  // same address: the account object stays
    EXPECT_EQ(state["email"], "a@x.io");
    EXPECT_EQ(state["projects"], nlohmann::json::object());
    auto settings = read_json(home / "settings.json");
    // The API key and the model override leave the env block, and the top-level apiKey goes too.
    // The compaction window and the unknown KEEP entry stay, so the clean-up picks out certain
    // names and does not empty the block.
    EXPECT_EQ(settings["env"], (nlohmann::json{{"CLAUDE_CODE_AUTO_COMPACT_WINDOW", "200000"}, {"KEEP", "1"}}));
    EXPECT_FALSE(settings.contains("apiKey"));

    // Another account replaces the whole account object; no e-mail removes it.
    ASSERT_TRUE(apply_oauth_profile(serialize_oauth_envelope({1, login, "b@x.io"}), false));
    EXPECT_EQ(read_json(j)["oauthAccount"], (nlohmann::json{{"emailAddress", "b@x.io"}}));
    ASSERT_TRUE(apply_oauth_profile(serialize_oauth_envelope({1, login, std::nullopt}), false));
    EXPECT_FALSE(read_json(j).contains("oauthAccount"));
    EXPECT_FALSE(read_json(j).contains("email"));

    // Every credential file and copy is 0600, the one that was 0644 included.
    int copies = 0;
    for (const auto& e : fs::directory_iterator(home.config)) {
        const std::string name = e.path().filename().string();
        // The prefix matches the live file, the plain .bak and the stamped backups together.
        if (!name.starts_with(".credentials.json")) continue;
        ++copies;
        EXPECT_EQ(mode_of(e.path()), 0600u) << name;
    }
    // Three applies ran, so the file, its .bak and at least two stamped copies make four. The
    // bound also keeps the loop from passing because it matched nothing.
    EXPECT_GE(copies, 4);  // the file, its .bak and the stamped backups
}

TEST(ClaudeOAuth, AnExpiredRefreshTokenWritesNothingWithoutForce) {
    ClaudeHome home;
    const std::string before = credentials_text("at-current", 1);
    write_file(home / ".credentials.json", before);
    // The refresh token lapsed a minute ago. The access token's expiry of 1 is long past as well,
    // but that alone does not stop an apply, as the login used in the next test shows.
    const std::string stale = credentials_text("at-stale", 1, now_ms() - 60000);
    auto refused = apply_oauth_profile(serialize_oauth_envelope({1, stale, "a@x.io"}), false);
    ASSERT_FALSE(refused);
    // The moment of expiry follows this text and changes with each run, so only the start is
    // compared.
    EXPECT_TRUE(refused.error().display().starts_with("[OAUTH_REFRESH_EXPIRED] 该账号的登录凭据按记录已于 "));
    EXPECT_EQ(read_file(home / ".credentials.json"), before);
    EXPECT_FALSE(fs::exists(home / ".claude.json"));
    // Not even a backup may appear, so the refusal has to come before the backup step.
    for (const auto& e : fs::directory_iterator(home.config)) EXPECT_FALSE(e.path().filename().string().starts_with(".credentials.json.bak"));

    // Force changes the decision, not the data: the stale text is written byte for byte.
    ASSERT_TRUE(apply_oauth_profile(serialize_oauth_envelope({1, stale, "a@x.io"}), true));
    EXPECT_EQ(read_file(home / ".credentials.json"), stale);
}

TEST(ClaudeOAuth, AnUnreadableStateFileStopsTheApplyBeforeTheLoginChanges) {
    ClaudeHome home;
    const std::string before = credentials_text("at-current", 1);
    write_file(home / ".credentials.json", before);
    // Parses as JSON but is not an object, so there is nowhere to merge the account into and
    // overwriting it would lose what it holds.
    write_file(home / ".claude.json", "[]");
    auto r = apply_oauth_profile(serialize_oauth_envelope({1, credentials_text("at-new", 1), "a@x.io"}), false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), ".claude.json 顶层不是 JSON 对象，拒绝覆盖");
    // The state file has to be read and judged before the login is written. In the other order the
    // disk would hold the new login next to the old account.
    EXPECT_EQ(read_file(home / ".credentials.json"), before);
    EXPECT_EQ(read_file(home / ".claude.json"), "[]");
}

TEST(ClaudeOAuth, FiveBackupsBecomeThree) {
    ClaudeHome home;
    // The stamps differ in their last digit only, 000000 to 000004, so name order is also age
    // order.
    for (int i = 0; i < 5; ++i) write_file(home / (".credentials.json.bak.20240101-00000" + std::to_string(i) + "-abcdef"), "{}");
    write_file(home / ".credentials.json", credentials_text("at", 1));
    // This call adds a sixth stamped backup and then prunes: 000000 to 000002 go, while 000003,
    // 000004 and the new one stay.
    ASSERT_TRUE(backup_claude_credentials());
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(home.config)) {
        auto name = e.path().filename().string();
        // The trailing dot leaves out the plain .credentials.json.bak, which is not one of the
        // three.
        if (name.starts_with(".credentials.json.bak.")) left.push_back(name);
    }
    // directory_iterator gives no particular order. Sorted by name, the backup stamped today comes
    // after those from 2024, so left[2] is the new one.
    std::sort(left.begin(), left.end());
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left[0], ".credentials.json.bak.20240101-000003-abcdef");
    EXPECT_EQ(left[1], ".credentials.json.bak.20240101-000004-abcdef");
    EXPECT_EQ(read_file(home / left[2]), credentials_text("at", 1));
    EXPECT_EQ(mode_of(home / left[2]), 0600u);
}

TEST(ClaudeOAuth, LogOutAndImport) {
    ProfileDb t;
    ClaudeHome home;
    EXPECT_TRUE(clear_claude_oauth_login_state(std::nullopt));  // nothing there yet
    // Logging out works on local files, so a remote workspace is turned down with the command to
    // run there. No workspace and "local" both mean this machine.
    EXPECT_EQ(clear_claude_oauth_login_state("remote:h").error().display(), "远程 workspace 请在该主机终端执行 `claude /logout` 清除登录态");
    // The name is valid once trimmed, so the missing login is the reason for the failure.
    EXPECT_EQ(import_claude_oauth_as_profile(*t.db, " a ").error().display(), "读取 Claude 凭证失败：本机未登录 OAuth 账号");

    const std::string login = credentials_text("at-1", now_ms() + 1000);
    write_file(home / ".credentials.json", login);
    write_file(home / ".claude.json", R"({"oauthAccount":{"emailAddress":"a@x.io"},"email":"a@x.io","keep":1})");
    // Now a login exists, which leaves the blank name as the only thing to refuse.
    EXPECT_EQ(import_claude_oauth_as_profile(*t.db, "  ").error().display(), "档案名称不能为空");
    // Both names trim to "Work". Names need not be unique, so the second import makes a new
    // profile and does not update the first.
    auto first = import_claude_oauth_as_profile(*t.db, " Work ");
    auto second = import_claude_oauth_as_profile(*t.db, "Work");
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_TRUE(second);
    EXPECT_NE(first->id, second->id);
    EXPECT_EQ(first->name, "Work");
    EXPECT_EQ(first->auth_type, "oauth");
    EXPECT_EQ(first->provider, "anthropic-oauth");
    // Importing stores the login that is in use but does not mark the new profile active.
    EXPECT_FALSE(first->is_active);
    EXPECT_TRUE(first->oauth_payload->starts_with("enc:v1:"));
    // This comparison respects case, unlike vault_key, which lower-cases the address. The two must
    // not be swapped for each other.
    EXPECT_TRUE(oauth_profile_has_email(*first, "a@x.io"));
    EXPECT_FALSE(oauth_profile_has_email(*first, "A@x.io"));
    EXPECT_EQ(stored_credentials(t, first->id), login);

    ASSERT_TRUE(clear_claude_oauth_login_state("local"));
    EXPECT_FALSE(fs::exists(home / ".credentials.json"));
    // Only the account fields leave the state file; "keep" stands for everything else in it, which
    // a log-out has to preserve.
    EXPECT_EQ(read_json(home / ".claude.json"), (nlohmann::json{{"keep", 1}}));
}

TEST(ClaudeOAuth, ReconcileRefreshesOnlyTheFirstMatchingProfile) {
    ProfileDb t;
    ClaudeHome home;
    // All three profiles begin with the same text, so any row that changes later was changed by
    // the reconcile.
    const std::string old_login = credentials_text("at-old", 1000);
    auto other = add_oauth(t, "other", old_login, "b@x.io");
    auto first = add_oauth(t, "first", old_login, "Ann@X.io");
    auto second = add_oauth(t, "second", old_login, "ann@x.io");
    // Profiles added within one test may share a timestamp, so the order is fixed by hand: other
    // on 2024-01-01, first on the 2nd, second on the 3rd. The oldest has another address, so age
    // alone cannot pick the right row.
    t.exec("UPDATE api_profiles SET created_at = '2024-01-0' || CASE name WHEN 'other' THEN 1 WHEN 'first' THEN 2 ELSE 3 END || ' 00:00:00'");

    const std::string disk = credentials_text("at-disk", now_ms() + 3600000);
    write_file(home / ".credentials.json", disk);
    write_file(home / ".claude.json", R"({"oauthAccount":{"emailAddress":"ann@x.io"}})");
    auto refreshed = reconcile_oauth(*t.db);
    ASSERT_TRUE(refreshed) << refreshed.error().display();
    EXPECT_TRUE(*refreshed);
    EXPECT_EQ(stored_credentials(t, first), disk);
    EXPECT_EQ(stored_credentials(t, second), old_login);
    EXPECT_EQ(stored_credentials(t, other), old_login);
    // The refreshed text is shared through the vault as well, under the lower-cased address.
    EXPECT_EQ(vault_lookup_credentials("claude-code", "ann@x.io"), disk);

    // Holding the disk text already: nothing to do.
    EXPECT_FALSE(*reconcile_oauth(*t.db));
    // An API-key set-up on disk is no login.
    write_file(home / ".credentials.json", R"({"claudeAiOauth":{}})");
    // Without an access token the file is not taken for a login. The answer is a plain false and
    // not an error, and the stored logins stay as they are.
    EXPECT_FALSE(*reconcile_oauth(*t.db));
}

TEST(ClaudeOAuth, TheVaultsTextWinsWhenDecoding) {
    ProfileDb t;
    // This text expires far in the future while the shared one below expires at 5. If freshness
    // counted when decoding, the profile's own text would win and the test would fail.
    const std::string mine = credentials_text("at-mine", now_ms() + 999999999);
    auto id = add_oauth(t, "p", mine, "vaulted@x.io");
    auto profile = **get_profile(*t.db, id);
    EXPECT_EQ(parse_oauth_envelope(*decode_oauth_payload(profile))->credentials, mine);

    // Another instance stored an older text: the vault still wins, without a freshness check.
    const std::string shared = credentials_text("at-shared", 5);
    // The address is written in another case on purpose: both spellings lead to the same vault
    // entry.
    store_credentials_in_vault("claude-code", "Vaulted@X.io", shared, false);
    auto decoded = parse_oauth_envelope(*decode_oauth_payload(profile));
    EXPECT_EQ(decoded->credentials, shared);
    // The vault replaces the credentials only; the e-mail still comes from the profile's own
    // envelope.
    EXPECT_EQ(decoded->email, "vaulted@x.io");

    // Offering is by freshness: older text is refused, newer accepted.
    offer_credentials_to_vault("claude-code", "vaulted@x.io", credentials_text("at-older", 4));
    EXPECT_EQ(vault_lookup_credentials("claude-code", "vaulted@x.io"), shared);
    // The entry expires at 5, so the offer with 4 was dropped and this one with 6 replaces it.
    offer_credentials_to_vault("claude-code", "vaulted@x.io", credentials_text("at-newer", 6));
    EXPECT_EQ(vault_lookup_credentials("claude-code", "vaulted@x.io"), credentials_text("at-newer", 6));

    // A copy, so only its payload is cleared. The vault still holds a login for the address, but a
    // profile without a payload is an error all the same.
    ApiProfile bare = profile;
    bare.oauth_payload.reset();
    EXPECT_EQ(decode_oauth_payload(bare).error().display(), "OAuth 档案缺少凭证数据");
}
