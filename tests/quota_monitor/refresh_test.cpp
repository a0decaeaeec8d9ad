// The Claude OAuth refresh: endpoint order and fallback, what is kept from the old credentials,
// and the write-back to the profile and the vault.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "api_config/profile_store.h"
#include "api_config/quota_services.h"
#include "api_config/vault_link.h"
#include "core/json_utils.h"
#include "quota_monitor/claude_refresh.h"
#include "quota_monitor/fixture.h"
#include "secrets/oauth_vault.h"
#include "support/http_stub.h"

namespace tarnlex::quota_monitor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::claude_credentials;
using testing::QuotaDb;
using tarnlex::testing::HttpStub;
using tarnlex::testing::StubRequest;
using tarnlex::testing::StubResponse;

// Runs the refresh against a local stub whose console endpoint answers 500 and whose platform
// endpoint hands out new tokens, so by default a refresh has to fall back to the second endpoint
// to succeed.
class Refresh : public QuotaDb {
protected:
    std::atomic<int> console_status{500};
    std::string token_body = R"({"access_token":"new-at","expires_in":3600,"scope":"user:inference user:profile"})";
    // The handler reads console_status and token_body at the time of each request, so a test may
    // change them after construction. Both are declared before the stub and therefore outlive it.
    HttpStub stub{[this](const StubRequest& r) {
        if (r.target.starts_with("/console")) return StubResponse{console_status.load(), "upstream down", {}};
        return StubResponse{200, token_body, {}};
    }};
    FetchContext ctx;
    std::int64_t t0 = 0;

    void SetUp() override {
        QuotaDb::SetUp();
        ctx = context(stub.base_url());
        // Expiry times are offsets from the manual clock, which stands still unless a test moves
        // it, so they can be compared exactly.
        t0 = unix_millis(clock.now());
    }
    // Unwraps the result and then the optional without a check, so the profile must exist; take a
    // copy before deleting the row.
    api_config::ApiProfile profile(const std::string& id) { return **api_config::get_profile(*db, id); }
    json stored_oauth(const std::string& id) {
        return core::parse_json(api_config::profile_oauth_credentials(profile(id))->credentials)["claudeAiOauth"];
    }
};

// A token with 150 s left is kept without any request, while one with 90 s left is renewed
// although it has not expired: the renewal margin lies between the two.
TEST_F(Refresh, ValidTokensAreLeftAloneAndExpiringOnesAreRenewedFromTheSecondEndpoint) {
    const auto valid = add_claude_oauth("valid", claude_credentials("old", t0 + 150'000), std::string("v@x.io"));
    auto kept = refresh_claude_oauth_token(ctx, profile(valid));
    EXPECT_EQ(kept.status, RefreshStatus::Fresh);
    EXPECT_TRUE(stub.requests().empty());

    const auto expiring = add_claude_oauth("expiring", claude_credentials("old", t0 + 90'000), std::string("e@x.io"));
    auto renewed = refresh_claude_oauth_token(ctx, profile(expiring));
    ASSERT_EQ(renewed.status, RefreshStatus::Fresh) << renewed.detail;
    // The first request is the console's 500 and the second is the platform's 200; the valid token
    // before them added none.
    ASSERT_EQ(stub.requests().size(), 2u);
    EXPECT_EQ(stub.requests()[0].target, "/console/v1/oauth/token");
    EXPECT_EQ(stub.requests()[1].target, "/platform/v1/oauth/token");
    // The body is compared as text, so the order of its keys counts too. The token rt-old comes
    // from claude_credentials("old").
    EXPECT_EQ(stub.requests()[1].body, R"({"client_id":")" + ctx.endpoints.claude_client_id +
                                           R"(","grant_type":"refresh_token","refresh_token":"rt-old"})");
    EXPECT_EQ(stub.requests()[1].headers.at("content-type"), "application/json");

    auto oauth = stored_oauth(expiring);
    EXPECT_EQ(oauth["accessToken"], "new-at");
    EXPECT_EQ(oauth["refreshToken"], "rt-old");  // the answer had none: the old one stays
    // The answer's expires_in is in seconds and the stored expiry is in epoch milliseconds: 3600 s
    // becomes t0 + 3,600,000.
    EXPECT_EQ(oauth["expiresAt"], t0 + 3'600'000);
    // The answer's scope is one string separated by spaces, and it is stored as an array.
    EXPECT_EQ(oauth["scopes"], json({"user:inference", "user:profile"}));
    EXPECT_EQ(oauth["subscriptionType"], "max");
    // The caller gets the same text that was stored, so it can go on without reading the profile
    // again.
    EXPECT_EQ(*renewed.credentials, api_config::profile_oauth_credentials(profile(expiring))->credentials);
    EXPECT_TRUE(api_config::vault_lookup_credentials("claude-code", std::string("e@x.io")));
}

// A connection failure at the first endpoint must not end the refresh. The verdict comes from the
// second one, whose invalid_grant means that a retry with this token is no use.
TEST_F(Refresh, AnUnreachableEndpointThenInvalidGrantNeedsALogin) {
    // Nothing is expected to listen on loopback port 1, so the connection fails before any HTTP
    // answer.
    ctx.endpoints.claude_console_token = "http://127.0.0.1:1";
    token_body = R"({"error":"invalid_grant","error_description":"Refresh token revoked"})";
    HttpStub rejecting{[](const StubRequest&) { return StubResponse{400, R"({"error":"invalid_grant"})", {}}; }};
    ctx.endpoints.claude_platform_token = rejecting.base_url();
    const auto id = add_claude_oauth("p", claude_credentials("old", t0 - 1), std::string("p@x.io"));
    const auto before = api_config::profile_oauth_credentials(profile(id))->credentials;
    auto outcome = refresh_claude_oauth_token(ctx, profile(id));
    EXPECT_EQ(outcome.status, RefreshStatus::Rejected);
    EXPECT_EQ(outcome.detail, R"({"error":"invalid_grant"})");
    EXPECT_EQ(refresh_failure_text(outcome), R"(登录凭据已失效，需要重新登录: {"error":"invalid_grant"})");
    EXPECT_EQ(api_config::profile_oauth_credentials(profile(id))->credentials, before);  // nothing lost
}

// Only the platform endpoint is replaced here, so the console's 500 still comes first. An
// unreadable 200 is Failed, a 503 is Transient, and credentials without a refresh token are Failed
// whatever the endpoint would answer.
TEST_F(Refresh, FailuresKeepTheOldCredentials) {
    struct Case {
        std::string credentials;
        int second_status;
        std::string second_body;
        RefreshStatus status;
        std::string detail_start;
    };
    const std::vector<Case> cases = {
        {claude_credentials("x", t0 - 1), 200, "<html>", RefreshStatus::Failed, "解析 token 响应失败"},
        {claude_credentials("x", t0 - 1), 503, "busy", RefreshStatus::Transient, "http://127.0.0.1"},
        {R"({"claudeAiOauth":{"accessToken":"a","expiresAt":1}})", 200, "{}", RefreshStatus::Failed, "凭据里没有 refreshToken"},
    };
    for (const auto& c : cases) {
        // The stub lives for one round, so the context must be pointed at the new one before each
        // refresh.
        HttpStub second{[&](const StubRequest&) { return StubResponse{c.second_status, c.second_body, {}}; }};
        ctx.endpoints.claude_platform_token = second.base_url();
        const auto id = add_claude_oauth("p", c.credentials, std::string("f@x.io"));
        auto outcome = refresh_claude_oauth_token(ctx, profile(id));
        EXPECT_EQ(outcome.status, c.status) << outcome.detail;
        EXPECT_TRUE(outcome.detail.starts_with(c.detail_start)) << outcome.detail;
        EXPECT_FALSE(outcome.credentials);
        EXPECT_EQ(api_config::profile_oauth_credentials(profile(id))->credentials, c.credentials);
    }
}

// The row disappears between reading the profile and writing back. The endpoint does issue new
// tokens, but the outcome must not hand out credentials that were stored nowhere.
TEST_F(Refresh, ADeletedProfileIsNotWrittenBack) {
    const auto id = add_claude_oauth("gone", claude_credentials("old", t0 - 1), std::string("g@x.io"));
    // Taken before the delete, since profile() dereferences a row that must exist.
    const auto snapshot = profile(id);
    exec("DELETE FROM api_profiles WHERE id = '" + id + "'");
    auto outcome = refresh_claude_oauth_token(ctx, snapshot);
    EXPECT_EQ(outcome.status, RefreshStatus::NotStoredBack);
    EXPECT_EQ(outcome.detail, "API 档案 '" + id + "' 不存在，凭据回写失败");
    EXPECT_FALSE(outcome.credentials);
}

// The vault write fails after a refresh: the profile holds the rotated tokens, and every later
// read must take them over the vault's stale copy, or the next refresh sends a revoked token.
TEST_F(Refresh, AFailedVaultWriteNeverLetsTheStaleVaultCopyWin) {
    const std::string email = "w@x.io";
    const auto stale = claude_credentials("stale", t0 - 1);
    // The vault and the profile start with the same expired credentials, so after the refresh they
    // differ only if one of the two writes failed.
    api_config::store_credentials_in_vault("claude-code", email, stale, false);
    const auto id = add_claude_oauth("w", stale, email);

    const fs::path vault = testing::vault_dir() / "vault.json";
    const fs::path saved = testing::vault_dir() / "vault.saved";
    // The real vault file is set aside rather than deleted: its stale content has to come back for
    // the reads below.
    fs::rename(vault, saved);
    fs::create_directories(vault / "blocked");  // unreadable as a file: the vault refuses the write
    auto outcome = refresh_claude_oauth_token(ctx, profile(id));
    // The refresh still counts as Fresh because the profile took the new tokens; the vault write
    // does not decide the outcome.
    ASSERT_EQ(outcome.status, RefreshStatus::Fresh) << outcome.detail;
    // The directory has to go first, as a file cannot be renamed onto a directory.
    fs::remove_all(vault);
    fs::rename(saved, vault);

    EXPECT_EQ(api_config::vault_lookup_credentials("claude-code", email), stale);  // the write did fail
    EXPECT_EQ(stored_oauth(id)["accessToken"], "new-at");
    // The stub's answer carries no refresh token, so the old one is kept; the access token above
    // is what tells the two copies apart.
    EXPECT_EQ(stored_oauth(id)["refreshToken"], "rt-stale");
}

TEST(TruncateError, OneLineOfAtMostTwoHundredCharacters) {
    std::string body;
    for (int i = 0; i < 30; ++i) body += "line 1234\n";  // 300 characters
    const auto cut = truncate_error(body);
    EXPECT_EQ(cut.find('\n'), std::string::npos);
    EXPECT_TRUE(cut.ends_with("…"));
    // Thirty lines of ten characters make 300, cut to 200 plus the ellipsis. The ellipsis takes
    // several bytes in UTF-8, hence its size instead of 1.
    EXPECT_EQ(cut.size(), 200u + std::string("…").size());
    // The carriage return and the line feed each become a space, so two spaces remain.
    EXPECT_EQ(truncate_error("a\r\nb"), "a  b");
}

}  // namespace
}  // namespace tarnlex::quota_monitor
