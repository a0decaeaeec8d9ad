// The Pi login hand-over with a simulated `/login` (the test writes the provider's member between
// prepare and finalize), saving logins as profiles, and a parked login that no profile holds
// being kept rather than deleted.
#include "api_config/profile_store.h"
#include "core/json_utils.h"
#include "secrets/local_crypto.h"
#include "tool_config/pi/logins.h"
#include "tool_config/pi_fixture.h"

namespace tarnlex::tool_config::pi::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarnlex::testing::mode_of;
using tarnlex::testing::read_file;
using tarnlex::testing::write_file;

class PiLogins : public PiTest {
protected:
    // The parked logins archived beside auth.json.
    std::vector<fs::path> archives() const {
        // The dot that ends the prefix keeps the backup file itself out of the list. The order is
        // whatever the directory gives, so index 0 is only meaningful while there is one archive.
        // The agent folder must exist, or the iterator throws.
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(agent()))
            if (e.path().filename().string().starts_with("auth.json.adding-new.")) out.push_back(e.path());
        return out;
    }
    // The count comes back as text, hence comparisons with "2". The condition is pasted into the
    // SQL as it is.
    std::string count(const std::string& where) {
        return scalar("SELECT COUNT(*) FROM api_profiles WHERE tool_id='pi' AND " + where);
    }
    // The user's `/login` inside Pi.
    void log_in(const std::string& provider, const json& entry) {
        // Only one member is set in the document as it stands, so the other providers survive a
        // login as they do a hand-over.
        auto doc = fs::exists(auth()) ? auth_doc() : json::object();
        doc[provider] = entry;
        write_auth(doc);
    }
};

// The whole path: prepare saves the current login as a profile, parks it in the backup file and
// takes it out of auth.json; the login then puts a new entry there; finalize stores that entry as
// a second profile and drops the backup.
TEST_F(PiLogins, HandOverSavesTheOldLoginThenTheNewOne) {
    write_auth(json{{"openai", oauth_entry("old")}, {"google", {{"type", "api_key"}, {"key", "g"}}}});
    // The starred value tells whether there was a login to park; an error would be the result
    // itself.
    ASSERT_TRUE(*prepare_new_login(db(), "openai"));
    EXPECT_EQ(auth_doc(), (json{{"google", {{"type", "api_key"}, {"key", "g"}}}})) << "only that provider moved";
    EXPECT_EQ(core::parse_json_or_throw(read_file(backup())), (json{{"credential", oauth_entry("old")}, {"provider", "openai"}}));
    EXPECT_EQ(mode_of(backup()) & 0777, 0600u);
    EXPECT_EQ(scalar("SELECT name FROM api_profiles WHERE tool_id='pi'"), "openai 账号");
    // Prepare emptied the provider's place, so an entry found there later must be the new login.
    // Until then there is nothing to detect.
    EXPECT_EQ(*detect_new_login("openai"), std::nullopt);

    // Finalize before the login arrives fails and keeps the parked login.
    EXPECT_EQ(finalize_new_login(db(), "openai", "new").error(), "auth.json 里没有 openai 的凭据，请先在终端里 /login");
    EXPECT_TRUE(fs::exists(backup()));

    log_in("openai", oauth_entry("new"));
    EXPECT_EQ(*detect_new_login("openai"), core::dump_json(oauth_entry("new")));
    auto saved = finalize_new_login(db(), "openai", " Work ");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->name, "Work");
    EXPECT_EQ(saved->provider, "openai");
    EXPECT_EQ(saved->auth_type, "oauth");
    EXPECT_FALSE(saved->is_active);
    // The payload is stored encrypted and has to be opened before it can be compared.
    EXPECT_EQ(core::parse_json_or_throw(*secrets::decrypt_value(*saved->oauth_payload)), oauth_entry("new"));
    EXPECT_FALSE(fs::exists(backup())) << "the old login is held by its silent profile";
    EXPECT_TRUE(archives().empty());
    EXPECT_EQ(auth_doc()["openai"], oauth_entry("new"));

    // The same login (same refresh) again updates its profile; a key member always adds one.
    log_in("openai", oauth_entry("new", "rotated"));
    ASSERT_TRUE(import_credential_as_profile(db(), "openai", "Renamed"));
    // Two rows: the old login that prepare saved and the new one. The second import had another
    // access token but the refresh token "new", and the refresh token is what identifies a login.
    EXPECT_EQ(count("auth_type='oauth'"), "2");
    EXPECT_EQ(scalar("SELECT name FROM api_profiles WHERE id='" + saved->id + "'"), "Renamed");
    ASSERT_TRUE(import_credential_as_profile(db(), "google", "g1"));
    ASSERT_TRUE(import_credential_as_profile(db(), "google", "g2"));
    EXPECT_EQ(count("auth_type='api_key' AND provider='google'"), "2");
    EXPECT_EQ(import_credential_as_profile(db(), "google", "  ").error(), "配置名称不能为空");
}

// Three states of the backup file: none, one with a login, and one without a credential. Abort
// succeeds in each, and only the second changes auth.json.
TEST_F(PiLogins, AbortPutsTheParkedLoginBack) {
    EXPECT_TRUE(abort_new_login()) << "no hand-over open";
    EXPECT_FALSE(fs::exists(auth()));

    write_auth(json{{"google", {{"type", "api_key"}, {"key", "g"}}}});
    const auto before = read_file(auth());
    // False means success with nothing parked: the file has no openai entry, so it keeps its exact
    // bytes and no backup appears.
    EXPECT_FALSE(*prepare_new_login(db(), "openai"));
    EXPECT_FALSE(fs::exists(backup())) << "nothing to park";
    EXPECT_EQ(read_file(auth()), before);

    log_in("openai", oauth_entry("o"));
    ASSERT_TRUE(*prepare_new_login(db(), "openai"));
    // A login that arrived before the abort is overwritten by the parked one.
    log_in("openai", oauth_entry("half-done"));
    ASSERT_TRUE(abort_new_login());
    EXPECT_EQ(auth_doc()["openai"], oauth_entry("o"));
    EXPECT_EQ(auth_doc()["google"]["key"], "g");
    EXPECT_FALSE(fs::exists(backup()));

    write_file(backup(), R"({"provider":"openai"})");
    ASSERT_TRUE(abort_new_login());
    EXPECT_FALSE(fs::exists(backup())) << "a parked file without credential is only removed";
    EXPECT_EQ(auth_doc()["openai"], oauth_entry("o"));
}

TEST_F(PiLogins, AParkedLoginNoProfileHoldsIsKept) {
    // A hand-over left open by an earlier run, whose login was never saved.
    const json lost{{"credential", oauth_entry("lost")}, {"provider", "openai"}};
    // Written by hand, so no profile has the refresh token "lost" and this file is the login's
    // only copy.
    write_file(backup(), core::dump_json(lost));
    log_in("openai", oauth_entry("current"));
    // The backup's place is taken. As no profile holds what lies there, it is moved to an archive
    // before "current" is parked; overwriting it would lose the login for good.
    ASSERT_TRUE(*prepare_new_login(db(), "openai"));
    ASSERT_EQ(archives().size(), 1u) << "the second prepare keeps the unsaved login";
    EXPECT_EQ(core::parse_json_or_throw(read_file(archives()[0])), lost);
    EXPECT_EQ(core::parse_json_or_throw(read_file(backup()))["credential"], oauth_entry("current"));

    // Finalize keeps a parked login whose silent save did not happen.
    write_file(backup(), core::dump_json(lost));
    // Finalize looks the parked login up among the profiles just as prepare does. "lost" is still
    // in none, so it is archived too and the number of archives goes from one to two.
    log_in("openai", oauth_entry("next"));
    ASSERT_TRUE(finalize_new_login(db(), "openai", "next"));
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_EQ(archives().size(), 2u);
}

// Both directions need to edit auth.json, and neither may do so while it does not parse. Prepare
// fails before it changes the file; abort fails and keeps the backup, which a retry needs.
TEST_F(PiLogins, AnUnreadableAuthFileStopsTheHandOver) {
    write_file(auth(), "{\"openai\": ");
    auto refused = prepare_new_login(db(), "openai");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().rfind("解析 auth.json 失败: ", 0), 0u);
    EXPECT_EQ(read_file(auth()), "{\"openai\": ");
    write_file(backup(), core::dump_json(json{{"credential", oauth_entry("o")}, {"provider", "openai"}}));
    EXPECT_FALSE(abort_new_login());
    EXPECT_TRUE(fs::exists(backup())) << "the parked login stays until it can be put back";
    EXPECT_EQ(read_file(auth()), "{\"openai\": ");
}

}  // namespace
}  // namespace tarnlex::tool_config::pi::test
