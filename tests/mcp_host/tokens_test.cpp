// Named tokens and the per-install token: how they are made, kept and found, and that no plain
// token is stored where another user, or a later listing, could read it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/json_utils.h"
#include "core/strict_base64.h"
#include "mcp_host/auth.h"
#include "mcp_host/fixture.h"
#include "mcp_host/install_token.h"
#include "mcp_host/named_tokens.h"
#include "platform/credential_store.h"
#include "secrets/digest.h"
#include "support/private_keyring.h"

namespace tarnlex::mcp_host {
namespace {

using json = nlohmann::json;
using tarnlex::testing::mode_of;
using tarnlex::testing::read_file;
using tarnlex::testing::ScopedEnv;
using tarnlex::testing::write_file;
using testing::HostFixture;

// The steps build on one another: the two rows made first are the ones that are listed, counted
// and deleted further down.
TEST(NamedTokens, CreationNormalisesAndShowsThePlainTokenOnce) {
    HostFixture host;
    auto& db = *host.state->db;
    // Names and list entries are trimmed, then blank entries are dropped, duplicates merged and
    // the rest sorted: b, " a ", "" and b become a, b. The second list has nothing left after
    // that, so it turns into no list at all instead of an empty one.
    auto first = create_token(db, "  laptop  ", StringList{"b", " a ", "", "b"}, StringList{" ", ""});
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->name, "laptop");
    EXPECT_EQ(first->scope_workspace_ids, (StringList{"a", "b"}));
    EXPECT_FALSE(first->ip_allowlist);
    EXPECT_EQ(first->id.size(), 36u);
    // 32 random-looking bytes are 256 bits, and at 6 bits per character unpadded base64url needs
    // 43 characters.
    EXPECT_EQ(first->token.size(), 43u);
    auto raw = core::base64::decode_url(first->token);
    ASSERT_TRUE(raw) << raw.error();
    EXPECT_EQ(raw->size(), 32u);
    EXPECT_FALSE(first->created_at.empty());
    EXPECT_EQ(host.text_at("SELECT scope_workspace_ids FROM mcp_tokens WHERE id = ?1", first->id), R"(["a","b"])");
    EXPECT_EQ(host.text_at("SELECT ip_allowlist FROM mcp_tokens WHERE id = ?1", first->id), std::nullopt);
    // The hash covers the 43-character text the client sends, not the 32 decoded bytes, so a
    // lookup can hash the incoming text directly.
    EXPECT_EQ(host.text_at("SELECT token_hash FROM mcp_tokens WHERE id = ?1", first->id), secrets::sha256_hex(first->token));

    // A name may be used twice; the id and the token tell the rows apart.
    auto second = create_token(db, "laptop", std::nullopt, std::nullopt);
    ASSERT_TRUE(second);
    EXPECT_NE(second->id, first->id);
    EXPECT_NE(second->token, first->token);
    // This JSON form carries the plain token, unlike the listed form below, and an absent scope
    // appears as null instead of being left out.
    auto created = to_json(*second);
    EXPECT_EQ(created["scopeWorkspaceIds"], nullptr);
    EXPECT_EQ(created["token"], second->token);

    auto listed = list_tokens(db);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].id, second->id) << "newest first";
    for (const auto& info : *listed) {
        // The whole serialised text is searched, so a token hidden under some other key would be
        // found too.
        const auto text = core::dump_json(to_json(info));
        EXPECT_EQ(text.find(first->token), std::string::npos);
        EXPECT_EQ(text.find(second->token), std::string::npos);
        EXPECT_FALSE(to_json(info).contains("token"));
    }
    std::vector<std::string> keys;
    // auto keeps the type to_json returns. Declared as json, whose default map sorts its keys, the
    // copy would begin with createdAt and lose the order checked here. The named copy also
    // outlives the loop over items().
    const auto newest = to_json((*listed)[0]);
    for (const auto& [key, value] : newest.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "scopeWorkspaceIds", "ipAllowlist", "createdAt", "lastUsedAt",
                                              "revoked"}));

    for (const char* blank : {"", "   ", "\t\n"}) {
        auto refused = create_token(db, blank, std::nullopt, std::nullopt);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "参数无效: token 名称不能为空");
    }
    // The refused names left no row behind.
    EXPECT_EQ(list_tokens(db)->size(), 2u);

    ASSERT_TRUE(delete_token(db, first->id));
    // Deleting an unknown id succeeds, so a repeated delete is harmless, and the count shows that
    // it took no other row with it.
    ASSERT_TRUE(delete_token(db, "no-such-id"));
    EXPECT_EQ(list_tokens(db)->size(), 1u);
    // The outer result says whether the query worked and the inner optional whether a row matched,
    // so an unknown token is an empty answer and not an error.
    EXPECT_FALSE(*lookup_token(db, first->token)) << "a deleted token is never found again";
    EXPECT_EQ((*lookup_token(db, second->token))->name, "laptop");
}

TEST(NamedTokens, HandWrittenListColumnsThatAreNoStringArraysReadAsNone) {
    HostFixture host;
    // In turn: no JSON, an object, an array of numbers, and an array with one bad element, which
    // voids the whole list instead of losing just that entry.
    for (const char* text : {"local", "{\"a\":1}", "[1,2]", "[\"a\",null]"}) {
        // Each round reuses the id 'i' and reads row 0, so the table has to be empty first.
        host.exec("DELETE FROM mcp_tokens");
        host.exec("INSERT INTO mcp_tokens (id, name, token_hash, scope_workspace_ids, ip_allowlist) VALUES ('i', 'n', 'h', ?1, ?1)",
                  {text});
        auto listed = list_tokens(*host.state->db);
        ASSERT_TRUE(listed) << text;
        EXPECT_FALSE((*listed)[0].scope_workspace_ids) << text;
        EXPECT_FALSE((*listed)[0].ip_allowlist) << text;
    }
}

// The install token's home: the Secret Service item wins, a file left over goes, a file token
// moves into the store, and without a store the file is written owner-only.
class InstallToken : public ::testing::Test {
protected:
    // Must stay declared before place_, whose initialiser reads its path. Each test gets its own
    // fixture object and so its own directory.
    tarnlex::testing::TempDir dir_;
    InstallTokenPlace place_ = install_token_place(dir_.path(), 4, "com.vornesk.tauri");
};

// The instance number ends up in both the account and the file name, which keeps the tokens of
// parallel instances apart; without a number the suffix disappears.
TEST_F(InstallToken, PlaceFollowsTheInstanceAndTheIdentifier) {
    EXPECT_EQ(place_.service, "com.vornesk.tauri.mcp");
    EXPECT_EQ(place_.account, "install-token-instance-4");
    EXPECT_EQ(place_.file, dir_ / ".mcp-install-token-instance-4");
    auto main = install_token_place(dir_.path(), std::nullopt, "x.dev");
    EXPECT_EQ(main.account, "install-token");
    EXPECT_EQ(main.file, dir_ / ".mcp-install-token");
}

TEST_F(InstallToken, WithoutABusTheFileIsWrittenOwnerOnlyAndReadBack) {
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
    // Without a bus there is no store, and the null pointer passed on from here means that only
    // the file is used.
    auto store = platform::open_secret_service();
    EXPECT_FALSE(store);
    // Under 022 a file created with default permissions would come out as 0644, so the 0600 below
    // has to come from the code itself. The umask belongs to the whole process and is put back
    // before an assertion can leave the test.
    const mode_t old_umask = ::umask(022);
    auto made = resolve_install_token(place_, store.get());
    ::umask(old_umask);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->size(), 43u);
    EXPECT_EQ(read_file(place_.file), *made);
    EXPECT_EQ(mode_of(place_.file), 0600u);
    EXPECT_EQ(resolve_install_token(place_, nullptr), made) << "later starts read the same token";
    // An existing file is taken as it stands apart from the trimming; its length is not held to
    // 43.
    write_file(place_.file, "  spaced-token \n");
    EXPECT_EQ(resolve_install_token(place_, nullptr).value(), "spaced-token");
}

TEST_F(InstallToken, AFileThatCannotBeWrittenFailsTheRun) {
    // A regular file in place of the directory makes the write fail even for root, which
    // permission bits would not.
    write_file(dir_ / "not-a-dir", "x");
    auto place = install_token_place(dir_ / "not-a-dir", std::nullopt, "com.vornesk.tauri");
    EXPECT_FALSE(resolve_install_token(place, nullptr));
}

TEST_F(InstallToken, TheSecretServiceItemWinsAndTakesOverAFileToken) {
    // Declared first and so destroyed last: the store and the bus address go before the keyring
    // they depend on.
    tarnlex::testing::PrivateKeyring keyring;
    if (!keyring.skip().empty()) GTEST_SKIP() << keyring.skip();
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", keyring.address().c_str());
    auto store = platform::open_secret_service();
    ASSERT_TRUE(store);

    // A file token with a line end moves into the store, and the file goes.
    write_file(place_.file, "file-token\n");
    EXPECT_EQ(resolve_install_token(place_, store.get()).value(), "file-token");
    // Reading the store directly shows that the trimmed text was saved, not just returned.
    EXPECT_EQ(store->read(place_.service, place_.account).value(), std::optional<std::string>("file-token"));
    EXPECT_FALSE(std::filesystem::exists(place_.file));

    // The item wins over a stale file, which is removed.
    write_file(place_.file, "stale-token");
    // The expected value is still the one stored by the step before, so these steps cannot be
    // reordered.
    EXPECT_EQ(resolve_install_token(place_, store.get()).value(), "file-token");
    EXPECT_FALSE(std::filesystem::exists(place_.file));

    // A new token goes to the store only.
    ASSERT_TRUE(store->remove(place_.service, place_.account));
    // With the item removed and the file already gone, neither place holds a token and a new one
    // is made.
    auto fresh = resolve_install_token(place_, store.get());
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->size(), 43u);
    EXPECT_EQ(store->read(place_.service, place_.account).value(), std::optional<std::string>(*fresh));
    EXPECT_FALSE(std::filesystem::exists(place_.file));
}

TEST(TokenChecks, BearerHeaderValues) {
    struct Case {
        std::optional<std::string> header;
        std::optional<std::string> token;
    };
    // The exact prefix "Bearer " is cut off once and the rest kept untouched, so a second space
    // stays in the token and a lower-case "bearer abc" comes back whole. A bare prefix gives an
    // empty token, which differs from none; a control byte or a non-ASCII byte gives none.
    const std::vector<Case> cases = {
        {"Bearer abc", "abc"},   {"abc", "abc"},          {"bearer abc", "bearer abc"},
        {"Bearer  abc", " abc"}, {"Bearer ", ""},         {std::nullopt, std::nullopt},
        {"Bearer \x01", std::nullopt}, {"Bearer t\xc3\xa9", std::nullopt},
    };
    for (const auto& c : cases) {
        http::ServerRequest request;
        if (c.header) request.headers.emplace_back("Authorization", *c.header);
        EXPECT_EQ(bearer_token_of(request), c.token) << c.header.value_or("(none)");
    }
}

}  // namespace
}  // namespace tarnlex::mcp_host
