// The api_profiles store over a real sessions.db migrated by the schema chain.
#include <gtest/gtest.h>

#include "api_config/api_profile_fields.h"
#include "api_config/fixture.h"
#include "api_config/profile_store.h"
#include "core/json_utils.h"
#include "core/record_copy.h"
#include "secrets/local_crypto.h"

using namespace tarnlex;
using namespace tarnlex::api_config;
using namespace tarnlex::api_config::testing;

namespace {

// Moves on by one character per hit, so overlapping matches count: "aa" is found twice in "aaa".
// An empty needle matches at every position including the end, giving 3 for "ab".
int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

}  // namespace

TEST(ProfileStore, NullAndEmptyColumnsReadAsTheirDefaults) {
    ProfileDb t;
    // Columns given as NULL test the reader's defaults, and those left out, such as auth_type and
    // created_at, test what the schema fills in. The empty workspace must count as "local" in the
    // query too, or the listing below would not find the row.
    t.exec("INSERT INTO api_profiles (id, name, provider, api_key, base_url, is_active, model, use_proxy, oauth_payload, workspace_id) "
           "VALUES ('a', 'old', 'custom', NULL, NULL, NULL, NULL, NULL, NULL, '')");
    auto listed = list_profiles_for_tool(*t.db, "local", "claude-code");
    ASSERT_TRUE(listed) << listed.error().display();
    // Fatal, because the reference below needs an element.
    ASSERT_EQ(listed->size(), 1u);
    const ApiProfile& p = listed->front();
    EXPECT_EQ(p.api_key, "");
    EXPECT_EQ(p.base_url, "");
    EXPECT_EQ(p.model, "");
    EXPECT_FALSE(p.is_active);
    EXPECT_FALSE(p.use_proxy);
    EXPECT_EQ(p.key_auth_type, "auto");
    EXPECT_EQ(p.auth_type, "api_key");
    EXPECT_EQ(p.oauth_payload, std::nullopt);
    EXPECT_EQ(p.workspace_id, "local");
    EXPECT_FALSE(p.created_at.empty());
}

TEST(ProfileStore, KeysAreSealedAtRestAndOpenedOnRead) {
    ProfileDb t;
    auto id = t.add("one", "local", "claude-code", "custom", "sk-plain-secret");
    // scalar() returns the column as stored, while get_profile opens it, so the two checks see
    // both sides of the sealing.
    EXPECT_TRUE(t.scalar("SELECT api_key FROM api_profiles WHERE id = '" + id + "'").starts_with("enc:v1:"));
    EXPECT_EQ((*get_profile(*t.db, id))->api_key, "sk-plain-secret");
}

TEST(ProfileStore, AKeySealedUnderAnotherKeyListsEmptyWithOneWarning) {
    ProfileDb t;
    // A correctly sealed value under a key other than the process's own: the format is valid and
    // only the opening fails.
    secrets::MasterKey other{};
    other.fill(7);
    auto foreign = secrets::encrypt_with_key("sk-elsewhere", other);
    ASSERT_TRUE(foreign);
    t.add("mine", "local", "claude-code", "custom", "sk-mine");
    // Inserted with SQL so that the foreign text is stored as it is; the store's own insert would
    // seal it with the process key.
    t.exec("INSERT INTO api_profiles (id, name, provider, api_key) VALUES ('x', 'foreign', 'custom', '" + *foreign + "')");
    ::testing::internal::CaptureStderr();
    auto listed = list_claude_profiles(*t.db);
    // The capture ends before the first fatal check, so a failing assertion cannot return with
    // stderr still redirected.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    // One key that cannot be opened empties only its own member; the row stays listed and its
    // neighbour is unaffected.
    for (const auto& p : *listed) EXPECT_EQ(p.api_key, p.name == "mine" ? "sk-mine" : "") << p.name;
    EXPECT_EQ(count_of(err, "凭据解密失败（.secret_key 缺失或不匹配），该条置空"), 1) << err;
}

TEST(ProfileStore, AMalformedActiveFlagFailsTheWholeList) {
    ProfileDb t;
    t.add("fine");
    // Unlike a key that cannot be opened, a flag that is neither a number nor NULL is an error for
    // the whole call: the valid row is not returned on its own.
    t.exec("INSERT INTO api_profiles (id, name, provider, is_active) VALUES ('bad', 'bad', 'custom', 'yes')");
    EXPECT_FALSE(list_claude_profiles(*t.db));
}

TEST(ProfileStore, ListingsAreOrderedByWorkspaceToolAndAge) {
    ProfileDb t;
    // Inserted in the order 3, 1, 2, 4, so neither insertion order nor id order gives the expected
    // result. Row 2 comes before 1 because it is a day older, 3 follows because "codex" sorts
    // after "claude-code", and 4 is last despite its early date because its workspace is compared
    // first.
    t.exec("INSERT INTO api_profiles (id, name, tool_id, workspace_id, created_at) VALUES "
           "('3', 'c', 'codex', 'local', '2024-01-03 00:00:00'), ('1', 'a', 'claude-code', 'local', '2024-01-02 00:00:00'), "
           "('2', 'b', 'claude-code', 'local', '2024-01-01 00:00:00'), ('4', 'd', 'claude-code', 'remote:h', '2024-01-01 00:00:00')");
    // Dereferences the Result without a check, so it is meant for listings expected to succeed.
    auto ids_of = [](const Result<std::vector<ApiProfile>>& listed) {
        std::vector<std::string> ids;
        for (const auto& p : *listed) ids.push_back(p.id);
        return ids;
    };
    EXPECT_EQ(ids_of(list_all_profiles(*t.db)), (std::vector<std::string>{"2", "1", "3", "4"}));
    EXPECT_EQ(ids_of(list_profiles_for_tool(*t.db, "local", "claude-code")), (std::vector<std::string>{"2", "1"}));
}

TEST(ProfileStore, ActivationLeavesExactlyOneActivePerToolAndWorkspace) {
    ProfileDb t;
    auto a = t.add("a");
    auto b = t.add("b");
    auto remote = t.add("r", "remote:h1");
    auto codex = t.add("c", "local", "codex");
    ASSERT_TRUE(set_active_profile(*t.db, "remote:h1", "claude-code", remote));
    ASSERT_TRUE(set_active_profile(*t.db, "local", "codex", codex));
    // Activating a and then b in the same workspace makes the second call clear a flag that is
    // really set. The remote and codex rows were activated earlier, so a clear that reached too
    // far would show.
    ASSERT_TRUE(set_active_profile(*t.db, "local", "claude-code", a));
    ASSERT_TRUE(set_active_profile(*t.db, "local", "claude-code", b));

    // Two active rows would give both names joined by a comma, so a bare "b" proves there is
    // exactly one.
    EXPECT_EQ(t.scalar("SELECT group_concat(name) FROM api_profiles WHERE is_active = 1 AND tool_id = 'claude-code' AND workspace_id = 'local'"), "b");
    EXPECT_EQ((*active_profile_for_tool(*t.db, "claude-code", "remote:h1"))->id, remote);
    EXPECT_EQ((*active_profile_for_tool(*t.db, "codex", "local"))->id, codex);
    EXPECT_EQ((*get_active_claude_profile(*t.db))->id, b);

    // No id means clear only: the tool is left without an active profile in this workspace, and
    // other workspaces keep theirs.
    ASSERT_TRUE(set_active_profile(*t.db, "local", "claude-code", std::nullopt));
    EXPECT_FALSE(*get_active_claude_profile(*t.db));
    EXPECT_EQ((*active_profile_for_tool(*t.db, "claude-code", "remote:h1"))->id, remote);
}

TEST(ProfileStore, AFailedActivationChangesNoFlag) {
    ProfileDb t;
    auto a = t.add("a");
    auto b = t.add("b");
    // Must run before the trigger exists, since the trigger refuses any update that sets the flag
    // to 1. It lets updates to 0 through, so the later call gets past clearing a and fails on b.
    ASSERT_TRUE(set_active_profile(*t.db, "local", "claude-code", a));
    // The second update fails inside the transaction: the first one is rolled back with it.
    t.exec("CREATE TRIGGER refuse BEFORE UPDATE OF is_active ON api_profiles WHEN NEW.is_active = 1 "
           "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_FALSE(set_active_profile(*t.db, "local", "claude-code", b));
    // Finding a still active shows the clearing was undone; without the shared transaction no
    // profile would be active.
    EXPECT_EQ((*get_active_claude_profile(*t.db))->id, a);
}

TEST(ProfileStore, UpdatesWithAndWithoutAPayload) {
    ProfileDb t;
    auto id = t.add("a");
    // An old creation time, a set flag and a known payload, so the update would be caught if it
    // touched any of them.
    t.exec("UPDATE api_profiles SET oauth_payload = 'enc:v1:old', is_active = 1, created_at = '2020-01-01 00:00:00' WHERE id = '" + id + "'");
    ProfileEdit edit{id, "renamed", "deepseek", "sk-new", "https://x", "m", true, "auth_token"};

    // The outer Result says whether the statement ran, and the bool inside whether a row matched.
    // With nullopt as the payload change the stored payload is left alone, even though auth_type
    // is rewritten.
    ASSERT_TRUE(*update_profile_full(*t.db, edit, "oauth", std::nullopt));
    auto p = **get_profile(*t.db, id);
    EXPECT_EQ(p.name, "renamed");
    EXPECT_EQ(p.api_key, "sk-new");
    EXPECT_EQ(p.auth_type, "oauth");
    EXPECT_EQ(p.oauth_payload, "enc:v1:old");
    EXPECT_TRUE(p.is_active);
    EXPECT_EQ(p.created_at, "2020-01-01 00:00:00");

    // A payload change has two levels: a change holding a string replaces the column, and a change
    // holding an empty optional, as in the next update, sets it to NULL.
    ASSERT_TRUE(*update_profile_full(*t.db, edit, "oauth", PayloadChange(std::optional<std::string>("enc:v1:new"))));
    EXPECT_EQ((**get_profile(*t.db, id)).oauth_payload, "enc:v1:new");
    ASSERT_TRUE(*update_profile_full(*t.db, edit, "api_key", PayloadChange(std::optional<std::string>())));
    EXPECT_EQ((**get_profile(*t.db, id)).oauth_payload, std::nullopt);

    edit.id = "missing";
    // An unknown id is not an error at this level but a successful call that answers false, so
    // callers must check the bool as well.
    EXPECT_FALSE(*update_profile_full(*t.db, edit, "oauth", std::nullopt));
    EXPECT_FALSE(*update_profile_basic(*t.db, edit));
    EXPECT_FALSE(*delete_profile_row(*t.db, "missing"));
    EXPECT_TRUE(*delete_profile_row(*t.db, id));
}

TEST(ProfileStore, KeyAuthTypeNormalisation) {
    EXPECT_EQ(normalize_key_auth_type("api_key"), "api_key");
    EXPECT_EQ(normalize_key_auth_type("auth_token"), "auth_token");
    // Matching is exact: neither case nor surrounding blanks are adjusted, and whatever is not one
    // of the accepted words becomes "auto".
    EXPECT_EQ(normalize_key_auth_type("AUTH_TOKEN"), "auto");
    EXPECT_EQ(normalize_key_auth_type(" api_key"), "auto");
    EXPECT_EQ(normalize_key_auth_type(std::nullopt), "auto");
}

TEST(ProfileStore, JsonRecordDefaultsAndRequiredFields) {
    // key_auth_type, auth_type, oauth_payload and workspace_id are left out, and those four have
    // defaults when a record is read.
    nlohmann::json j{{"id", "i"}, {"name", "n"}, {"provider", "p"}, {"api_key", "k"}, {"base_url", ""}, {"is_active", false},
                     {"tool_id", "codex"}, {"model", ""}, {"use_proxy", true}, {"created_at", "c"}, {"updated_at", "u"}};
    auto p = api_profile_from_json(j);
    ASSERT_TRUE(p) << p.error().display();
    EXPECT_EQ(p->key_auth_type, "auto");
    EXPECT_EQ(p->auth_type, "api_key");
    EXPECT_EQ(p->oauth_payload, std::nullopt);
    EXPECT_EQ(p->workspace_id, "local");
    // Writing, parsing and writing again must give the same text, so no member is lost or renamed
    // on the way.
    EXPECT_EQ(core::dump_json(to_json(*p)), core::dump_json(to_json(*api_profile_from_json(tarnlex::core::parse_json_or_throw(core::dump_json(to_json(*p)))))));
    // An empty model was accepted above, but a missing one is refused: the member itself is
    // required, not a value in it.
    j.erase("model");
    EXPECT_FALSE(api_profile_from_json(j));
}

// A stored profile's edit and a new row made from it take every member they share, so a member
// added to all three is not lost by one copy written out by hand.
TEST(ProfileStore, EditAndNewRowTakeEveryMemberTheyShareWithTheProfile) {
    // The values are positional and follow the struct's member order. The strings all differ, so
    // two swapped members would show up in the dumps.
    const ApiProfile p{"id1", "name1", "provider1", "key1", "https://b.example", true, "codex", "model1", true,
                       "auth_token", "oauth", "sealed", "remote:h", "c", "u"};
    // The expected text also shows what an edit cannot carry: the active flag, tool, workspace,
    // login data and timestamps are absent.
    EXPECT_EQ(core::dump_json(core::record_json(core::copy_record<ProfileEdit>(p))),
              R"({"id":"id1","name":"name1","provider":"provider1","api_key":"key1","base_url":"https://b.example",)"
              R"("model":"model1","use_proxy":true,"key_auth_type":"auth_token"})");
    // The row's workspace is optional there: the caller names it.
    EXPECT_EQ(core::dump_json(core::record_json(core::copy_record<NewProfile>(p))),
              R"({"id":"id1","name":"name1","provider":"provider1","api_key":"key1","base_url":"https://b.example",)"
              R"("tool_id":"codex","model":"model1","use_proxy":true,"key_auth_type":"auth_token","auth_type":"oauth",)"
              R"("oauth_payload":"sealed","workspace_id":null})");
    // The form has no id to give, so the edit's id stays empty and must be filled in before the
    // edit can match a row. key_auth_type is not given either and comes out as "auto".
    const KeyProfileInput form{"n", "p", "k", "https://u.example", "m", true};
    EXPECT_EQ(core::dump_json(core::record_json(core::copy_record<ProfileEdit>(form))),
              R"({"id":"","name":"n","provider":"p","api_key":"k","base_url":"https://u.example","model":"m",)"
              R"("use_proxy":true,"key_auth_type":"auto"})");
}
