// The Grok login hand-over: the same account by e-mail in any case, an interrupted hand-over
// restored, abort without an open hand-over changing nothing, and a parked login kept until a
// stored profile holds it.
#include "api_config/profile_store.h"
#include "secrets/local_crypto.h"
#include "tool_config/grok/logins.h"
#include "tool_config/grok_fixture.h"

namespace tarnlex::tool_config::grok::test {
namespace {

namespace fs = std::filesystem;
using tarnlex::testing::read_file;
using tarnlex::testing::write_file;

class GrokLogins : public GrokTest {
protected:
    std::string count() { return scalar("SELECT COUNT(*) FROM api_profiles WHERE tool_id='grok'"); }
    // The archived copies of the backup ("auth.json.adding-new.<stamp>").
    std::vector<fs::path> archives() {
        // The final dot in the prefix keeps the open backup itself, "auth.json.adding-new", out of
        // the list.
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(grok()))
            if (e.path().filename().string().starts_with("auth.json.adding-new.")) out.push_back(e.path());
        return out;
    }
};

TEST_F(GrokLogins, PrepareMatchesTheAccountIgnoringCase) {
    const auto old = add_oauth("Old", auth_for("Ann@X.com", "stale"));
    write_file(auth(), auth_for("ann@x.COM", "fresh"));
    const auto prepared = prepare_new_login(db()).value();
    EXPECT_FALSE(prepared.silent_imported);
    EXPECT_TRUE(prepared.had_previous);
    EXPECT_EQ(count(), "1");
    EXPECT_EQ(scalar("SELECT name FROM api_profiles WHERE id='" + old + "'"), "ann@x.COM");
    EXPECT_FALSE(fs::exists(auth()));
    // The login is moved, not copied: auth.json must be gone so that the next login starts clean,
    // and the backup holds the same text.
    EXPECT_EQ(read_file(backup()), auth_for("ann@x.COM", "fresh"));

    // The user logs in as someone else; finalize names the profile after the e-mail.
    write_file(auth(), auth_for("bob@x"));
    // A name of blanks counts as no name here, whereas import_oauth_as_profile refuses one.
    const auto saved = finalize_new_login(db(), "  ").value();
    EXPECT_EQ(saved.name, "bob@x");
    EXPECT_EQ(saved.provider, "xai-oauth");
    EXPECT_FALSE(fs::exists(backup())) << "a stored profile holds the parked login";
    EXPECT_TRUE(archives().empty());
    EXPECT_EQ(read_file(auth()), auth_for("bob@x"));

    // A blank e-mail never matches: every prepare stores it again under the default name.
    write_file(auth(), auth_for(" "));
    EXPECT_TRUE(prepare_new_login(db())->silent_imported);
    // Abort puts the blank-e-mail login back into auth.json, so the second prepare meets the same
    // login and stores it again, giving two rows.
    ASSERT_TRUE(abort_new_login());
    EXPECT_TRUE(prepare_new_login(db())->silent_imported);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM api_profiles WHERE name='Grok 账号'"), "2");
}

TEST_F(GrokLogins, AnInterruptedHandOverIsRestoredAndParkedAgain) {
    // A backup without an auth.json is what remains when a hand-over stops halfway. Prepare must
    // take it as the previous login and not overwrite or lose it.
    write_file(backup(), auth_for("a@x"));
    const auto prepared = prepare_new_login(db()).value();
    EXPECT_TRUE(prepared.had_previous);
    EXPECT_FALSE(prepared.silent_imported);
    EXPECT_EQ(read_file(backup()), auth_for("a@x"));
    EXPECT_FALSE(fs::exists(auth()));
}

TEST_F(GrokLogins, AbortTwiceOrAfterFinalizeKeepsTheLogin) {
    write_file(auth(), auth_for("a@x"));
    // With no backup to restore, abort must not treat the current login as a leftover and delete
    // it.
    ASSERT_TRUE(abort_new_login());
    EXPECT_EQ(read_file(auth()), auth_for("a@x")) << "no hand-over is open";

    ASSERT_TRUE(prepare_new_login(db()));
    write_file(auth(), auth_for("b@x"));
    // Abort drops the half-finished b@x and brings a@x back. The second call finds the hand-over
    // closed and must leave a@x alone.
    ASSERT_TRUE(abort_new_login());
    EXPECT_EQ(read_file(auth()), auth_for("a@x"));
    ASSERT_TRUE(abort_new_login());
    EXPECT_EQ(read_file(auth()), auth_for("a@x"));

    ASSERT_TRUE(prepare_new_login(db()));
    write_file(auth(), auth_for("b@x"));
    ASSERT_TRUE(finalize_new_login(db(), std::nullopt));
    // Finalize has closed the hand-over, so a late abort may not bring a@x back over the new
    // login.
    ASSERT_TRUE(abort_new_login());
    EXPECT_EQ(read_file(auth()), auth_for("b@x"));
}

TEST_F(GrokLogins, AHandOverWithoutAPreviousLoginEndsWithout) {
    const auto prepared = prepare_new_login(db()).value();
    EXPECT_FALSE(prepared.had_previous);
    EXPECT_FALSE(prepared.silent_imported);
    write_file(auth(), auth_for("new@x"));
    // The files look as they do at the start of the test above, auth.json and no backup, yet here
    // abort removes the login. An open hand-over must therefore be known by something other than
    // the backup.
    ASSERT_TRUE(abort_new_login());
    EXPECT_FALSE(fs::exists(auth()));
    EXPECT_EQ(count(), "0");
}

TEST_F(GrokLogins, AFailedSilentSaveKeepsTheOldLogin) {
    // The store refuses this one account, as a full disk or a locked database would.
    profiles_.exec("CREATE TRIGGER refuse BEFORE INSERT ON api_profiles WHEN NEW.name = 'old@x' "
                   "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // The silent save names the profile after the e-mail, so it trips the trigger on 'old@x'.
    // Prepare still succeeds and only reports that nothing was imported.
    write_file(auth(), auth_for("old@x"));
    EXPECT_FALSE(prepare_new_login(db())->silent_imported);

    EXPECT_TRUE(finalize_new_login(db(), std::nullopt).error().starts_with("还没有登录 Grok 账号")) << "no new login yet";
    // The failed finalize leaves the hand-over open with the backup in place, so it can be tried
    // again after a login.
    EXPECT_EQ(read_file(backup()), auth_for("old@x"));

    write_file(auth(), auth_for("new@x"));
    ASSERT_TRUE(finalize_new_login(db(), "New"));
    EXPECT_FALSE(fs::exists(backup()));
    // No profile holds old@x, so deleting the backup would lose that login for good. It is kept
    // under a stamped name, which also frees the backup's name for the next hand-over.
    const auto kept = archives();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_file(kept[0]), auth_for("old@x"));
}

TEST_F(GrokLogins, ImportAndAccountInfo) {
    EXPECT_EQ(import_oauth_as_profile(db(), "x").error(),
              "还没有登录 Grok 账号（未找到 auth.json），请先在会话里执行 grok login");
    // An entry whose key is blank counts as no login, with a message of its own.
    write_file(auth(), R"({"a":{"key":" "}})");
    EXPECT_EQ(import_oauth_as_profile(db(), "x").error(), "auth.json 里没有有效的登录凭据，请重新执行 grok login");
    write_file(auth(), auth_for("a@x"));
    EXPECT_EQ(import_oauth_as_profile(db(), " ").error(), "账号名称不能为空");
    const auto saved = import_oauth_as_profile(db(), "Mine").value();

    // Without an id the answer comes from auth.json; with one it comes from the profile's stored
    // payload.
    EXPECT_EQ(account_info(db(), std::nullopt).value()->email, "a@x");
    EXPECT_EQ(account_info(db(), saved.id).value()->expires_at, "2030-01-01");
    profiles_.exec("UPDATE api_profiles SET oauth_payload = 'enc:v1:garbage' WHERE id = '" + saved.id + "'");
    // A payload that cannot be decrypted gives an empty answer and not an error, the same as an
    // unknown id; value() would throw on an error.
    EXPECT_FALSE(account_info(db(), saved.id).value());
    EXPECT_FALSE(account_info(db(), "missing").value());
}

}  // namespace
}  // namespace tarnlex::tool_config::grok::test
