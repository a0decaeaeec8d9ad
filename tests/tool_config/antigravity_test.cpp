// Antigravity logins in a real Secret Service (GNOME Keyring on a private session bus): the two
// items, the hand-over with a simulated `agy` login (the test writes the live item), matching,
// switching and the e-mail lookup against a loopback stand-in for Google's user information.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api_config/fixture.h"
#include "core/child_process.h"
#include "core/json_utils.h"
#include "database/settings.h"
#include "platform/credential_store.h"
#include "secrets/local_crypto.h"
#include "support/http_stub.h"
#include "support/private_keyring.h"
#include "support/temp_dir.h"
#include "tool_config/antigravity/account.h"
#include "tool_config/antigravity/credentials.h"
#include "tool_config/antigravity/files.h"
#include "tool_config/antigravity/keyring.h"
#include "tool_config/antigravity/logins.h"
#include "tool_config/antigravity/switching.h"

namespace tarnlex::tool_config::antigravity {
namespace {

using nlohmann::json;

// Both dates are so far from the present that the result of an expiry check does not depend on the
// day the tests run.
constexpr const char* kPast = "2001-01-01T00:00:00Z";
constexpr const char* kFuture = "2200-01-01T00:00:00Z";

// A credential as `agy` writes it; email adds "_tarnlex_email".
std::string credential(const std::string& token, const std::string& refresh, const char* expiry = kFuture,
                       std::optional<std::string> email = std::nullopt) {
    // The "extra" member belongs to no feature. It lets the switch test check that members this
    // program does not use are carried along.
    json doc{{"token", {{"access_token", token}, {"refresh_token", refresh}, {"expiry", expiry}}},
             {"auth_method", "oauth-personal"},
             {"extra", 1}};
    if (email) doc["_tarnlex_email"] = *email;
    return core::dump_json(doc);
}

std::string refresh_of(const std::string& text) { return core::parse_json_or_throw(text)["token"]["refresh_token"]; }

// The Secret Service answers "unavailable" through a null store; this one fails every call.
class BrokenStore : public platform::CredentialStore {
public:
    Fallible<std::optional<std::string>> read(std::string_view, std::string_view) override {
        return std::unexpected(std::string("bus gone"));
    }
    Fallible<void> write(std::string_view, std::string_view, std::string_view) override {
        return std::unexpected(std::string("bus gone"));
    }
    Fallible<void> remove(std::string_view, std::string_view) override { return std::unexpected(std::string("bus gone")); }
};

class Antigravity : public ::testing::Test {
protected:
    // One keyring daemon serves the whole suite. Its items outlive a single test, so SetUp has to
    // empty both of them.
    static void SetUpTestSuite() { keyring_daemon_ = new tarnlex::testing::PrivateKeyring(); }
    static void TearDownTestSuite() {
        delete keyring_daemon_;
        keyring_daemon_ = nullptr;
    }

    void SetUp() override {
        // Skipping returns before the bus and the keyring are set, and GoogleTest then does not
        // run the test body, so the null pointers are not used.
        if (!keyring_daemon_->skip().empty()) GTEST_SKIP() << keyring_daemon_->skip();
        // The address has to be in the environment before Keyring::open runs, or it would look for
        // the bus of the session running the tests.
        bus_ = std::make_unique<tarnlex::testing::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", keyring_daemon_->address().c_str());
        keyring_ = std::make_unique<Keyring>(Keyring::open());
        // Removes what an earlier test may have left. Removing an item that is not there succeeds,
        // so the first test passes here too.
        ASSERT_TRUE(keyring().remove(Entry::Live));
        ASSERT_TRUE(keyring().remove(Entry::Snapshot));
        // Sends the e-mail lookup to the local stub. The added slash must not be doubled in the
        // request, because the stub compares the path exactly.
        auto set = database::set_setting(db(), db().main(), kUserInfoBaseSetting, google_.base_url() + "/");
        ASSERT_TRUE(set) << set.error().display();
    }

    Keyring& keyring() { return *keyring_; }
    database::Database& db() { return *profiles_.db; }
    std::string scalar(const std::string& sql) { return profiles_.scalar(sql); }
    // What the live or snapshot item holds, "" for none.
    std::string item(Entry entry) {
        // There are two layers: the outer one tells whether the store answered, the inner one
        // whether the item exists. A store error fails the test and then reads as "".
        auto text = keyring().read(entry);
        EXPECT_TRUE(text) << text.error();
        return text && *text ? **text : std::string();
    }
    // Plays the tool's own login by writing the live item directly, without any of the hand-over
    // code.
    void agy_login(const std::string& text) { ASSERT_TRUE(keyring().write(Entry::Live, text)); }
    tarnlex::core::RunOutput secret_tool(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
        auto cmd = core::hidden_command("secret-tool");
        cmd.args = std::move(args);
        cmd.stdin_data = std::move(input);
        // The child gets the private bus address explicitly and so reaches the same keyring as the
        // code under test. The store command of secret-tool reads the secret from standard input,
        // hence the optional input.
        cmd.set_env("DBUS_SESSION_BUS_ADDRESS", keyring_daemon_->address());
        auto out = core::run_hidden(cmd, std::chrono::seconds(20));
        EXPECT_TRUE(out);
        return out ? *out : core::RunOutput{};
    }

    static inline tarnlex::testing::PrivateKeyring* keyring_daemon_ = nullptr;
    api_config::testing::ProfileDb profiles_;
    tarnlex::testing::TempDir home_;
    // Declared after home_, so the folder exists before HOME points to it and HOME is restored
    // before the folder is deleted.
    tarnlex::testing::ScopedEnv home_env_{"HOME", home_.path().c_str()};
    // Google's user information: an address for tok-a and tok-b, 401 for anything else.
    tarnlex::testing::HttpStub google_{[](const tarnlex::testing::StubRequest& r) {
        // Header names are looked up in lower case. The address for tok-a has blanks around it and
        // mixed case; the tests expect the blanks to be trimmed and the case kept.
        const auto auth = r.headers.count("authorization") ? r.headers.at("authorization") : "";
        if (r.target == "/oauth2/v3/userinfo" && auth == "Bearer tok-a")
            return tarnlex::testing::StubResponse{200, R"({"email": " A@Example.com "})", {}};
        if (r.target == "/oauth2/v3/userinfo" && auth == "Bearer tok-b")
            return tarnlex::testing::StubResponse{200, R"({"email": "b@example.com"})", {}};
        return tarnlex::testing::StubResponse{401, "{}", {}};
    }};
    std::unique_ptr<tarnlex::testing::ScopedEnv> bus_;
    // Declared last and so destroyed first, while the bus address is still set.
    std::unique_ptr<Keyring> keyring_;
};

TEST_F(Antigravity, ItemsAreTheToolsOwnServiceAndUsername) {
    agy_login("live-text");
    ASSERT_TRUE(keyring().write(Entry::Snapshot, "parked-text"));
    // What another program sees: the attributes and the target name as label.
    EXPECT_EQ(secret_tool({"lookup", "service", "gemini", "username", "antigravity"}).stdout_data, "live-text");
    EXPECT_NE(secret_tool({"search", "--all", "service", "gemini", "username", "antigravity-adding-new"})
                  .stdout_data.find("label = gemini:antigravity-adding-new"),
              std::string::npos);
    // The tool's own item and ours are one item, whoever wrote last.
    secret_tool({"store", "--label=agy", "service", "gemini", "username", "antigravity"}, std::string("from-agy"));
    // The item was stored under another label and is still found: the attributes identify it, not
    // the label.
    EXPECT_EQ(item(Entry::Live), "from-agy");
    agy_login("ours-again");
    const auto listed = secret_tool({"search", "--all", "service", "gemini", "username", "antigravity"}).stdout_data;
    // The search prints a bracketed path at the head of each item, so one '[' means one item. A
    // write with the same attributes must replace the item and not add a second.
    EXPECT_EQ(std::count(listed.begin(), listed.end(), '['), 1) << listed;
    EXPECT_EQ(secret_tool({"lookup", "service", "gemini", "username", "antigravity"}).stdout_data, "ours-again");

    ASSERT_TRUE(keyring().remove(Entry::Live));
    auto none = keyring().read(Entry::Live);
    ASSERT_TRUE(none) << "a missing item is not an error";
    // A missing item is a successful read with an empty inner value, which keeps it apart from a
    // store error.
    EXPECT_FALSE(*none);
    EXPECT_TRUE(keyring().remove(Entry::Live));
    // Removing the live item must leave the parked one alone, since it may hold the sole copy of a
    // login.
    EXPECT_EQ(item(Entry::Snapshot), "parked-text");

    // These two bytes are not valid UTF-8. Writing accepts them, and it is the read that refuses,
    // with a message telling the user to log in again.
    agy_login("\xff\xfe");
    EXPECT_EQ(keyring().read(Entry::Live).error(), "Antigravity 凭据不是合法 UTF-8，可能已损坏，请重新登录");
}

TEST_F(Antigravity, StatusOfTheLiveItem) {
    struct Case {
        std::optional<std::string> live;
        const char* status;
    };
    // A missing item, a blank access token and text that is not JSON give the same "none" answer
    // and no error. An expiry that is not a date, such as "soon", is passed on as written and does
    // not count as expired.
    const Case cases[] = {
        {std::nullopt, R"({"mode":"none","hasCredential":false,"expiresAt":null,"authMode":null,"expired":false})"},
        {credential("  ", "r"), R"({"mode":"none","hasCredential":false,"expiresAt":null,"authMode":null,"expired":false})"},
        {"not json", R"({"mode":"none","hasCredential":false,"expiresAt":null,"authMode":null,"expired":false})"},
        {credential("t", "r", kPast),
         R"({"mode":"oauth","hasCredential":true,"expiresAt":"2001-01-01T00:00:00Z","authMode":"oauth-personal","expired":true})"},
        {credential("t", "r", "soon"),
         R"({"mode":"oauth","hasCredential":true,"expiresAt":"soon","authMode":"oauth-personal","expired":false})"},
    };
    for (const auto& c : cases) {
        // Cleared before each case, so the case without an item really finds none.
        ASSERT_TRUE(keyring().remove(Entry::Live));
        if (c.live) agy_login(*c.live);
        auto status = auth_status(keyring());
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ(core::dump_json(to_json(*status)), c.status) << c.live.value_or("(none)");
    }
}

TEST_F(Antigravity, AddingAnAccountKeepsTheFirstLogin) {
    const auto first = credential("tok-a", "r-a");
    agy_login(first);
    auto prepared = prepare_new_login(db(), keyring(), "local");
    ASSERT_TRUE(prepared) << prepared.error();
    // Prepare first saves the live login as a profile, since the keyring has one live item that
    // the next login will overwrite.
    EXPECT_TRUE(prepared->silent_imported);
    EXPECT_TRUE(prepared->had_previous);
    EXPECT_EQ(item(Entry::Live), "");
    // The parked text is the login exactly as the tool wrote it; the looked-up address goes into
    // the profile and not into this item.
    EXPECT_EQ(item(Entry::Snapshot), first);
    // No name was given, so the address the stub returned for tok-a became the name.
    EXPECT_EQ(scalar("SELECT name FROM api_profiles WHERE tool_id='antigravity'"), "A@Example.com");

    // Prepare again: the parked login is put back and parked again, not lost.
    prepared = prepare_new_login(db(), keyring(), "local");
    ASSERT_TRUE(prepared) << prepared.error();
    // The login already has a profile, so it is not imported a second time, yet had_previous stays
    // true because there is still something to put back.
    EXPECT_FALSE(prepared->silent_imported);
    EXPECT_TRUE(prepared->had_previous);
    EXPECT_EQ(item(Entry::Snapshot), first);

    agy_login(credential("tok-b", "r-b"));
    // Finalize takes the login now in the live item, stores it as a profile and makes it the
    // active one. Without a given name it uses the looked-up address.
    auto saved = finalize_new_login(db(), keyring(), std::nullopt, "local");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->name, "b@example.com");
    EXPECT_EQ(saved->provider, "google-oauth");
    EXPECT_EQ(scalar("SELECT is_active FROM api_profiles WHERE id='" + saved->id + "'"), "1");
    // The payload column is sealed and must be opened first. The stored copy carries the address,
    // which later matching relies on.
    EXPECT_EQ(stored_email(*secrets::decrypt_value(*saved->oauth_payload)), "b@example.com");
    // The parked item goes once the new login is saved; left in place, it would let the abort
    // below put the old login back over the new one.
    EXPECT_EQ(item(Entry::Snapshot), "");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM api_profiles WHERE tool_id='antigravity'"), "2");

    // Abort after finalize, or with no hand-over open, leaves the login alone.
    ASSERT_TRUE(abort_new_login(keyring()));
    EXPECT_EQ(refresh_of(item(Entry::Live)), "r-b");

    // A remote workspace is refused because the login lives in the keyring of that machine, which
    // this one cannot switch.
    EXPECT_EQ(prepare_new_login(db(), keyring(), "remote:h").error(),
              "远程工作区暂不支持添加 Antigravity 账号：agy 的登录凭据存在各自机器的系统 keyring 里，且它不认任何环境变量来指定凭据，"
              "无法从本机代为切换。请直接在该远程机器上用 agy 登录。");
}

TEST_F(Antigravity, AbortPutsBackWhateverPrepareFound) {
    // No previous login: abort drops the half-added one, and a second abort changes nothing.
    auto prepared = prepare_new_login(db(), keyring(), "local");
    ASSERT_TRUE(prepared) << prepared.error();
    // Nothing was live before, and prepare still succeeds: a first account takes the same path as
    // a further one.
    EXPECT_FALSE(prepared->had_previous);
    EXPECT_FALSE(prepared->silent_imported);
    agy_login(credential("tok-x", "r-x"));
    ASSERT_TRUE(abort_new_login(keyring()));
    EXPECT_EQ(item(Entry::Live), "");
    agy_login(credential("tok-y", "r-y"));  // logged in outside any hand-over
    ASSERT_TRUE(abort_new_login(keyring()));
    // Both aborts find a live login and no previous one, but the first removes it and the second
    // leaves it. An open hand-over is therefore recorded somewhere and not guessed from the live
    // item.
    EXPECT_EQ(refresh_of(item(Entry::Live)), "r-y");

    // A previous login comes back, and the parked item goes.
    ASSERT_TRUE(prepare_new_login(db(), keyring(), "local"));
    agy_login(credential("tok-z", "r-z"));
    ASSERT_TRUE(abort_new_login(keyring()));
    // The login that was live when prepare ran, r-y, replaces the half-added r-z.
    EXPECT_EQ(refresh_of(item(Entry::Live)), "r-y");
    EXPECT_EQ(item(Entry::Snapshot), "");
}

TEST_F(Antigravity, ProfilesMatchByEmailThenRefreshToken) {
    auto a = save_oauth_profile(db(), "Work", credential("t1", "r-1", kFuture, "A@example.com"));
    ASSERT_TRUE(a) << a.error();
    // Same address in another case, new refresh token: the same profile, name kept.
    auto same = save_oauth_profile(db(), std::nullopt, credential("t2", "r-2", kFuture, "a@EXAMPLE.com"));
    ASSERT_TRUE(same);
    // The addresses differ only in case and count as equal, although the refresh token changed
    // from r-1 to r-2. The profile now holds r-2, which the next match by token needs.
    EXPECT_EQ(same->id, a->id);
    EXPECT_EQ(same->name, "Work");
    // No address on the new login: the refresh token decides and the known address is kept.
    auto by_token = save_oauth_profile(db(), "  ", credential("t3", "r-2"));
    ASSERT_TRUE(by_token);
    EXPECT_EQ(by_token->id, a->id);
    // The new login has no address, so the stored one is added to it. It has the spelling of the
    // latest save, not of the first.
    EXPECT_EQ(stored_email(*secrets::decrypt_value(*by_token->oauth_payload)), "a@EXAMPLE.com");
    // Different addresses never match, even with the same refresh token.
    auto other = save_oauth_profile(db(), std::nullopt, credential("t4", "r-2", kFuture, "c@example.com"));
    ASSERT_TRUE(other);
    // Two known addresses that differ settle the matter before the refresh token is looked at;
    // otherwise one account would overwrite the other.
    EXPECT_NE(other->id, a->id);
    EXPECT_EQ(other->name, "c@example.com");
    auto unnamed = save_oauth_profile(db(), std::nullopt, credential("t5", "r-5"));
    ASSERT_TRUE(unnamed);
    // The name falls back in steps: the given name, then the address, then this fixed label.
    EXPECT_EQ(unnamed->name, "Antigravity 账号");

    // Renaming keeps the stored login; the account details come from it.
    EXPECT_EQ(update_profile(db(), a->id, "  ", true).error(), "账号名称不能为空");
    EXPECT_EQ(update_profile(db(), "nope", "x", true).error(), "档案不存在: nope");
    // The blanks around the name are trimmed. The last argument is the proxy switch, and both are
    // read back below as "Home|1".
    ASSERT_TRUE(update_profile(db(), a->id, " Home ", true));
    auto info = account_info(db(), keyring(), a->id);
    ASSERT_TRUE(info && *info);
    // The live item is empty throughout this test, so these details can come only from the login
    // stored in the profile.
    EXPECT_EQ(core::dump_json(to_json(account_info_of(**info))),
              R"({"email":"a@EXAMPLE.com","expiresAt":"2200-01-01T00:00:00Z","authMode":"oauth-personal","expired":false})");
    EXPECT_EQ(scalar("SELECT name || '|' || use_proxy FROM api_profiles WHERE id='" + a->id + "'"), "Home|1");
    // An unknown id gives a successful, empty answer here, whereas update_profile reports it as an
    // error.
    EXPECT_FALSE(*account_info(db(), keyring(), std::string("nope")));
}

TEST_F(Antigravity, UserInformationIsNeverAskedWithAnExpiredToken) {
    const auto expired = credential("tok-a", "r", kPast);
    // The credential comes back unchanged, and the next check shows that no request was made. The
    // expiry is tested before the token is sent.
    EXPECT_EQ(fetch_google_email(db(), expired), expired);
    EXPECT_TRUE(google_.requests().empty());
    EXPECT_EQ(fetch_google_email(db(), credential("tok-unknown", "r")), credential("tok-unknown", "r")) << "a 401 keeps it";
    EXPECT_EQ(stored_email(fetch_google_email(db(), credential("tok-a", "r"))), "A@Example.com");
    // Three lookups, two requests: the expired token caused none, so index 1 is the lookup for
    // tok-a.
    ASSERT_EQ(google_.requests().size(), 2u);
    EXPECT_EQ(google_.requests()[1].headers.at("authorization"), "Bearer tok-a");
}

TEST_F(Antigravity, SwitchWritesTheLoginWithoutTheAddressThenActivates) {
    auto work = save_oauth_profile(db(), "Work", credential("t1", "r-1", kFuture, "w@example.com"));
    ASSERT_TRUE(work);
    ASSERT_TRUE(switch_profile(db(), keyring(), work->id, "local"));
    const auto live = core::parse_json_or_throw(item(Entry::Live));
    // The address is this program's own addition to the stored copy, so it is taken out before the
    // login is handed to the tool.
    EXPECT_FALSE(live.contains("_tarnlex_email"));
    EXPECT_EQ(live["extra"], 1) << "other members travel along";
    EXPECT_EQ(scalar("SELECT is_active FROM api_profiles WHERE id='" + work->id + "'"), "1");

    // Without an id only the activation goes.
    ASSERT_TRUE(switch_profile(db(), keyring(), std::nullopt, "local"));
    EXPECT_EQ(scalar("SELECT is_active FROM api_profiles WHERE id='" + work->id + "'"), "0");
    // Clearing the activation does not log the tool out; the live item keeps the last login.
    EXPECT_EQ(refresh_of(item(Entry::Live)), "r-1");

    // A failed write leaves the activation as it was.
    Keyring broken(std::make_unique<BrokenStore>());
    // The keyring is written before the database. In the other order a failed write would mark a
    // profile as active that the tool is not using.
    EXPECT_EQ(switch_profile(db(), broken, work->id, "local").error(), "写入 Antigravity 凭据失败: bus gone");
    EXPECT_EQ(scalar("SELECT is_active FROM api_profiles WHERE id='" + work->id + "'"), "0");
    EXPECT_EQ(switch_profile(db(), keyring(), std::string("nope"), "local").error(), "档案不存在: nope");

    // Deleting the active profile logs out; deleting another touches no item.
    auto spare = save_oauth_profile(db(), "Spare", credential("t2", "r-2"));
    // Makes Work active again, because the two deletions below differ in whether the profile is
    // the active one.
    ASSERT_TRUE(switch_profile(db(), keyring(), work->id, "local"));
    // Deletes the inactive profile through a store that fails on every call. Success shows that
    // the result does not depend on the store.
    ASSERT_TRUE(delete_profile(db(), broken, spare->id, "local"));
    ASSERT_TRUE(delete_profile(db(), keyring(), work->id, "local"));
    EXPECT_EQ(item(Entry::Live), "");
}

TEST_F(Antigravity, StoreErrorsAreNotMissingItems) {
    agy_login(credential("t", "r"));
    Keyring broken(std::make_unique<BrokenStore>());
    EXPECT_EQ(broken.read(Entry::Live).error(), "读取 Antigravity 凭据失败: bus gone");
    // Abort must report the failed read. Taking it for "nothing parked" would tell the user that
    // the old login is back when it is not.
    EXPECT_EQ(abort_new_login(broken).error(), "读取 Antigravity 凭据失败: bus gone");
    EXPECT_FALSE(prepare_new_login(db(), broken, "local"));
    EXPECT_FALSE(account_info(db(), broken, std::nullopt));
    EXPECT_EQ(refresh_of(item(Entry::Live)), "r") << "the real login was never touched";
}

// A plain test without the fixture, so it needs no keyring daemon and also runs where the others
// are skipped.
TEST(AntigravityWithoutBus, AccountCommandsSayTheStoreIsUnavailable) {
    tarnlex::testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
    // Opening does not fail without a bus. The Keyring is returned all the same, and the reason
    // appears at the first command that uses it.
    auto keyring = Keyring::open();
    const auto failed = auth_status(keyring);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("构造 Antigravity 凭据条目失败: 系统凭据存储不可用")) << failed.error();
    EXPECT_FALSE(abort_new_login(keyring));
}

TEST(AntigravityFilesAsText, McpConfigVerbatimAndAPlainFileInPlaceOfItsFolder) {
    tarnlex::testing::TempDir home;
    tarnlex::testing::ScopedEnv home_env("HOME", home.path().c_str());
    const auto settings = settings_address();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->local, home.path() / ".gemini" / "antigravity-cli" / "settings.json");
    // The remote form leaves $HOME unexpanded, because the home folder of another machine is not
    // known here; the local form is already a full path.
    EXPECT_EQ(settings->remote.text(), "$HOME/.gemini/antigravity-cli/settings.json");

    // A missing file reads as empty text, not as an error.
    EXPECT_EQ(read_mcp_config_text(), "");
    ASSERT_TRUE(write_mcp_config_text("{ not json, kept as written"));
    EXPECT_EQ(read_mcp_config_text(), "{ not json, kept as written");

    // Removes the folder the write above created, so that a plain file can take the name "config".
    std::filesystem::remove_all(home.path() / ".gemini");
    tarnlex::testing::write_file(home.path() / ".gemini" / "config", "a file");
    const auto refused = write_mcp_config_text("{}");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Antigravity 配置目录被同名文件占用：")) << refused.error();
    // The write is refused and the file that stands in the way keeps its content; it is neither
    // deleted nor replaced by a folder.
    EXPECT_EQ(tarnlex::testing::read_file(home.path() / ".gemini" / "config"), "a file");
}

}  // namespace
}  // namespace tarnlex::tool_config::antigravity
