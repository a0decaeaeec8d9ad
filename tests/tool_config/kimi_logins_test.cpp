// The Kimi login hand-over with a simulated `kimi login` (the test writes the credential files
// between prepare and finalize), matched by the account inside crafted tokens.
#include <nlohmann/json.hpp>

#include "quotas/kimi_identity.h"
#include "secrets/local_crypto.h"
#include "tool_config/kimi_code/credentials.h"
#include "tool_config/kimi_code/logins.h"
#include "tool_config/kimi_fixture.h"

namespace tarnlex::tool_config::kimi_code::test {
namespace {

namespace fs = std::filesystem;

// The archived backups beside the Kimi folder's credentials.
std::vector<fs::path> archives(const fs::path& kimi) {
    std::vector<fs::path> out;
    // The prefix ends in a dot, so the live backup folder credentials.adding-new itself does not
    // count, only names with something after that dot. The iterator throws when the Kimi folder is
    // missing, so call this after a login has been written.
    for (const auto& e : fs::directory_iterator(kimi))
        if (e.path().filename().string().starts_with("credentials.adding-new.")) out.push_back(e.path());
    return out;
}

using KimiLogins = KimiTest;

// Walks the whole hand-over once. Prepare saves the current login as a profile and moves it to the
// backup folder, the test writes a new login in its place, and finalize turns that one into a
// second profile.
TEST_F(KimiLogins, PrepareSavesTheOldLoginAndFinalizeSavesTheNewOne) {
    log_in("u-old");
    auto prepared = prepare_new_login(db());
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_TRUE(prepared->silent_imported);
    EXPECT_TRUE(prepared->had_previous);
    EXPECT_FALSE(fs::exists(credentials()));
    EXPECT_TRUE(fs::exists(backup() / "kimi-code.json"));

    log_in("u-nick");  // the user's `kimi login`
    auto saved = finalize_new_login(db(), std::nullopt);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->name, "Nick（138）");
    EXPECT_EQ(saved->provider, "kimi-oauth");
    EXPECT_EQ(saved->auth_type, "oauth");
    EXPECT_FALSE(saved->is_active);
    // The payload is stored encrypted. Decrypting it and reading the account out of its token
    // shows that the new login was saved, not the old one from the backup.
    EXPECT_EQ(quotas::kimi_token_identity(*secrets::decrypt_value(*saved->oauth_payload)), "u-nick");
    EXPECT_FALSE(fs::exists(backup())) << "the old login is held by its profile";
    EXPECT_TRUE(archives(kimi()).empty());
    EXPECT_EQ(logged_in_account(), "u-nick");
    // One profile came from the silent save in prepare (u-old), the other from finalize (u-nick).
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM api_profiles WHERE tool_id='kimi-code' AND auth_type='oauth'"), "2");

    // The same account again refreshes its profile instead of adding one.
    auto again = prepare_new_login(db());
    ASSERT_TRUE(again);
    // The flag stands for a newly added profile. u-nick already has one, so the flag stays false
    // although the login is held.
    EXPECT_FALSE(again->silent_imported);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM api_profiles WHERE tool_id='kimi-code'"), "2");
    // Prepare has moved u-nick into the backup, and abort must bring it back as the current login.
    EXPECT_TRUE(abort_new_login());
    EXPECT_EQ(logged_in_account(), "u-nick");
}

// A credentials folder without a JSON file is not a login. Prepare must leave it in place, and
// abort must not take the missing backup as a reason to clear the folder.
TEST_F(KimiLogins, PrepareWithoutLoginAndAbortWithoutBackupChangeNothing) {
    fs::create_directories(credentials());
    tarnlex::testing::write_file(credentials() / "notes.txt", "x");
    auto prepared = prepare_new_login(db());
    ASSERT_TRUE(prepared);
    EXPECT_FALSE(prepared->silent_imported);
    EXPECT_FALSE(prepared->had_previous);
    EXPECT_TRUE(fs::exists(credentials() / "notes.txt"));
    EXPECT_TRUE(abort_new_login());
    EXPECT_TRUE(fs::exists(credentials() / "notes.txt"));
    EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(KimiLogins, FinalizeWithoutNewLoginKeepsTheBackupForAbort) {
    log_in("u-old");
    ASSERT_TRUE(prepare_new_login(db()));
    // The refusal comes although a name is given: the check is for a new credential file. The
    // backup has to outlive this error, because abort restores u-old from it.
    auto refused = finalize_new_login(db(), "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "没有检测到新的登录态，请确认已在终端里完成 kimi login");
    EXPECT_TRUE(fs::exists(backup()));
    log_in("u-half", "half.json");  // a half-finished login is dropped by abort
    ASSERT_TRUE(abort_new_login());
    EXPECT_EQ(logged_in_account(), "u-old");
    EXPECT_FALSE(fs::exists(backup()));
}

// Runs prepare twice without finalize. The backup folder has one fixed name, so the second prepare
// must first clear away u-a before u-b can take its place, and abort then restores u-b, the later
// login.
TEST_F(KimiLogins, SecondPrepareRetiresTheFirstBackupOnlyWhenItWasSaved) {
    log_in("u-a");
    ASSERT_TRUE(prepare_new_login(db()));
    log_in("u-b");
    auto second = prepare_new_login(db());
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->silent_imported);
    EXPECT_TRUE(second->had_previous);
    EXPECT_TRUE(archives(kimi()).empty()) << "u-a is held by a profile, so its backup went";
    ASSERT_TRUE(abort_new_login());
    EXPECT_EQ(logged_in_account(), "u-b");
}

TEST_F(KimiLogins, AFailedSilentSaveKeepsTheOldLoginRecoverable) {
    log_in("u-lost");
    // The trigger makes each insert into api_profiles fail while reads still work, so prepare can
    // look for the account but cannot save it. It has to be dropped before finalize, which inserts
    // a profile of its own.
    profiles_.exec("CREATE TRIGGER refuse BEFORE INSERT ON api_profiles BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    auto prepared = prepare_new_login(db());
    ASSERT_TRUE(prepared) << "the silent save fails without a word";
    // Prepare still succeeds, so this flag together with had_previous is the only sign that the
    // old login exists in the backup alone.
    EXPECT_FALSE(prepared->silent_imported);
    EXPECT_TRUE(prepared->had_previous);
    profiles_.exec("DROP TRIGGER refuse");

    log_in("u-new");
    ASSERT_TRUE(finalize_new_login(db(), "New"));
    EXPECT_FALSE(fs::exists(backup()));
    const auto kept = archives(kimi());
    // Must be an ASSERT, since the next line indexes kept[0].
    ASSERT_EQ(kept.size(), 1u) << "the never-saved login is kept beside, with a stamp";
    EXPECT_EQ(tarnlex::testing::read_file(kept[0] / "kimi-code.json"), credential_for("u-lost"));
}

TEST_F(KimiLogins, ImportAndSaveRules) {
    // Runs before the first log_in, while there is no credential to import.
    EXPECT_EQ(import_oauth_as_profile(db(), "x").error(), "当前没有 Kimi 登录态（credentials 目录为空），请先在终端登录");
    log_in("u-plain");
    // A name of spaces alone counts as empty after trimming; " Work " below is trimmed to "Work"
    // in the same way.
    EXPECT_EQ(save_oauth_profile(db(), *read_current_credentials(), "  ").error(), "账号名称不能为空");
    auto imported = import_oauth_as_profile(db(), " Work ");
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(imported->name, "Work");
    // Without a nickname from the service the default name is the fallback with the time.
    auto renamed = import_oauth_as_profile(db(), std::nullopt);
    ASSERT_TRUE(renamed);
    // The second import finds the profile by its account and updates it. The name is replaced too,
    // even when it is only the default one.
    EXPECT_EQ(renamed->id, imported->id);
    EXPECT_TRUE(renamed->name.starts_with("Kimi 账号 ")) << renamed->name;
    // The time differs from run to run, so only the length is compared. This works because month,
    // day, hour and minute have two digits each, as in "12-31 23:59".
    EXPECT_EQ(renamed->name.size(), std::string("Kimi 账号 12-31 23:59").size());
}

}  // namespace
}  // namespace tarnlex::tool_config::kimi_code::test
