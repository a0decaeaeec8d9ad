// The Claude usage read: the shared cache's rules, the 429 cool-down shared with the status-line
// script, stale answers, the status flags and the process's two-minute memory.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "core/json_utils.h"
#include "quota_monitor/claude_usage.h"
#include "quota_monitor/fetchers.h"
#include "quota_monitor/fixture.h"
#include "support/http_stub.h"

namespace tarnlex::quota_monitor {
namespace {

using nlohmann::json;
using testing::claude_credentials;
using testing::now_ms;
using testing::QuotaDb;
using tarnlex::testing::HttpStub;
using tarnlex::testing::StubRequest;
using tarnlex::testing::StubResponse;
using tarnlex::testing::read_file;
using tarnlex::testing::write_file;

// The 42 in five_hour is the mark later tests look for to tell that a cached or fetched answer
// came through. The null seven_day_opus must end as an absent window, while seven_day is a window
// that merely lacks a reset time.
constexpr const char* kUsageBody =
    R"({"five_hour":{"utilization":42.0,"resets_at":"2030-01-01T05:00:00Z"},"seven_day":{"utilization":10,"resets_at":null},"seven_day_opus":null})";

// A cache entry is the vendor's body with bookkeeping members added beside the windows; _cached_at
// is in Unix seconds. With error set the windows stay in place, so a refusal of that entry can
// only be due to the error member.
std::string cache_text(double cached_at, std::optional<std::string> account, bool error = false) {
    json doc = core::parse_json(kUsageBody);
    doc["_cached_at"] = cached_at;
    if (account) doc["_account"] = *account;
    if (error) doc["error"] = "boom";
    return core::dump_json(doc);
}

// The answer's keys in this order, a window without a reading and every absent value as null.
TEST(ClaudeUsageAnswer, WrittenByteForByte) {
    ClaudeQuota q;
    q.five_hour = ClaudeQuotaWindow{42.5, "2030-01-01T05:00:00Z"};
    q.seven_day = ClaudeQuotaWindow{10, std::nullopt};
    q.plan = "max";
    q.status_code = 200;
    q.fetched_at = "t";
    q.has_data = true;
    q.stale = true;
    // The comparison is on text, not on parsed JSON, so a changed key order or number format fails
    // too. The whole number 10 is written as 10.0 because the percentage is a floating-point
    // value.
    EXPECT_EQ(core::dump_json(to_json(q)),
              R"({"fiveHour":{"usedPercent":42.5,"resetsAt":"2030-01-01T05:00:00Z"},"sevenDay":{"usedPercent":10.0,"resetsAt":null},)"
              R"("sevenDayOpus":null,"sevenDaySonnet":null,"plan":"max","email":null,"statusCode":200,"fetchedAt":"t",)"
              R"("hasData":true,"needsRefresh":false,"needsLogin":false,"blockedByRegion":false,"error":null,"stale":true})");
}

TEST(ClaudeUsageCache, OnlyAFreshAnswerOfThisAccountIsTaken) {
    // One instant serves both for building the entries and as the reader's clock, so the ages do
    // not depend on how long the test runs. The entry at t - 120 has reached the 120-second limit
    // and is refused, while the one at t - 10 is well inside it.
    const auto now = std::chrono::system_clock::now();
    const double t = static_cast<double>(unix_seconds(now));
    const std::optional<std::string> me = "Ann@x.io";
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> email;
        bool taken;
    };
    // The account is compared only when both the cache and the caller name one; if either is
    // unknown the entry is accepted. The other rows are fresh or stale entries of the right
    // account, or texts without any usable window.
    const std::vector<Case> cases = {
        {"fresh, same account ignoring case", cache_text(t - 10, "ann@X.IO"), me, true},
        {"another account", cache_text(t - 10, "bob@x.io"), me, false},
        {"no account in the cache", cache_text(t - 10, std::nullopt), me, true},
        {"no e-mail known", cache_text(t - 10, "bob@x.io"), std::nullopt, true},
        {"written in the future", cache_text(t + 5, "ann@x.io"), me, false},
        {"too old", cache_text(t - 120, "ann@x.io"), me, false},
        {"an error answer", cache_text(t - 10, "ann@x.io", true), me, false},
        {"no windows", R"({"_cached_at":)" + std::to_string(t) + R"(,"five_hour":null})", me, false},
        {"not JSON", "<html>", me, false},
    };
    for (const auto& c : cases) {
        auto got = cache_entry_from_json(c.text, c.email, "max", now, 120);
        EXPECT_EQ(got.has_value(), c.taken) << c.name;
        // EXPECT_EQ does not stop the test, so this check keeps a wrongly refused entry from being
        // dereferenced.
        if (got) {
            EXPECT_EQ(got->first.five_hour->used_percent, 42) << c.name;
        }
    }
}

class ClaudeUsage : public QuotaDb {
protected:
    std::atomic<int> status{200};
    std::string body = kUsageBody;
    // The handler looks at status and body on each request, so assigning them changes the next
    // answer without a new server. The stub is declared after both and is therefore destroyed
    // before them.
    HttpStub stub{[this](const StubRequest&) { return StubResponse{status.load(), body, {}}; }};
    FetchContext ctx;

    void SetUp() override {
        QuotaDb::SetUp();
        // The remembered answer belongs to the process, not to the fixture. Without this an
        // earlier test's answer could be returned and no request would reach the stub.
        clear_memory_cache();
        ctx = context(stub.base_url());
        // The access token has an hour left while the refresh expiry is already a second past. The
        // tests below still get data, so a spent refresh token alone does not stop a read.
        write_file(homes.claude / ".credentials.json", claude_credentials("tok", now_ms() + 3'600'000, now_ms() - 1000));
        write_file(homes.claude / ".claude.json", R"({"oauthAccount":{"emailAddress":"ann@x.io"}})");
    }
    ClaudeQuota read(bool force) {
        auto got = fetch_with_cache(ctx, force);
        EXPECT_TRUE(std::holds_alternative<ClaudeQuota>(got));
        // On the wrong alternative an empty quota is returned, so the caller's checks fail
        // normally instead of std::get throwing.
        return std::holds_alternative<ClaudeQuota>(got) ? std::get<ClaudeQuota>(got) : ClaudeQuota{};
    }
    // The file is read again on each call, so every check sees what the latest fetch left on disk.
    json lock_file() { return core::parse_json(read_file(homes.claude / ".statusline-refresh.lock")); }
};

TEST_F(ClaudeUsage, AnAnswerIsCachedForEveryoneAndKeptTwoMinutes) {
    auto q = read(false);
    EXPECT_TRUE(q.has_data);
    EXPECT_EQ(q.email, "ann@x.io");
    EXPECT_EQ(q.plan, "max");
    EXPECT_FALSE(q.seven_day_opus);
    ASSERT_EQ(stub.requests().size(), 1u);
    const auto sent = stub.requests()[0];
    EXPECT_EQ(sent.target, "/api/oauth/usage");
    EXPECT_EQ(sent.headers.at("authorization"), "Bearer tok");
    EXPECT_EQ(sent.headers.at("anthropic-beta"), "oauth-2025-04-20");
    auto cache = core::parse_json(read_file(homes.claude / ".quota-cache.json"));
    EXPECT_EQ(cache["_account"], "ann@x.io");
    EXPECT_TRUE(cache["_cached_at"].is_number());
    EXPECT_TRUE(lock_file()["anthropic"].is_number());

    // The fixture's clock is moved by hand. At 119 seconds the remembered answer still serves and
    // the count stays 1; two more seconds make 121, past the two minutes, and a second request
    // goes out.
    clock.advance(std::chrono::seconds(119));
    read(false);
    EXPECT_EQ(stub.requests().size(), 1u);
    clock.advance(std::chrono::seconds(2));
    read(false);
    EXPECT_EQ(stub.requests().size(), 2u);
}

TEST_F(ClaudeUsage, RateLimitsDoubleTheSharedCooldownAndShowTheCacheAsStale) {
    status = 429;
    const double t = static_cast<double>(unix_seconds(clock.now()));
    // This entry is four hours old: too old to pass as fresh, yet still good enough to be shown
    // with the stale flag when the vendor answers 429.
    write_file(homes.claude / ".quota-cache.json", cache_text(t - 4 * 3600, "ann@x.io"));
    for (int i = 0; i < 3; ++i) {
        // With the process's memory emptied, each round must send its own request and take the 42
        // from the cache file.
        clear_memory_cache();
        auto q = read(true);
        EXPECT_TRUE(q.stale);
        EXPECT_EQ(q.status_code, 429);
        EXPECT_EQ(q.five_hour->used_percent, 42);
    }
    EXPECT_EQ(lock_file()["anthropic_cooldown_streak"], 3);
    // The clock never moves here, so all three cool-downs are counted from t. Doubling up to 1200
    // seconds at the third 429 means 300 and 600 before it.
    EXPECT_EQ(lock_file()["anthropic_cooldown_until"].get<double>(), t + 1200);

    // Inside the cool-down nothing is sent unless forced; a seven-hour-old cache is not shown.
    write_file(homes.claude / ".quota-cache.json", cache_text(t - 7 * 3600, "ann@x.io"));
    clear_memory_cache();
    auto q = read(false);
    // The count is still the three forced reads, so the unforced one was answered without a
    // request. Its message turns the remaining 1200 seconds into 20 minutes.
    EXPECT_EQ(stub.requests().size(), 3u);
    EXPECT_FALSE(q.stale);
    EXPECT_FALSE(q.has_data);
    EXPECT_EQ(q.error, "额度接口限流中，约 20 分钟后自动重试");

    status = 200;
    clear_memory_cache();
    // The cool-down is still running, so only a forced read can reach the vendor. Its success
    // removes both the deadline and the streak, which leaves no old count for a later 429 to build
    // on.
    EXPECT_TRUE(read(true).has_data);
    EXPECT_FALSE(lock_file().contains("anthropic_cooldown_until"));
    EXPECT_FALSE(lock_file().contains("anthropic_cooldown_streak"));
}

TEST_F(ClaudeUsage, StatusFlagsAndBadBodies) {
    struct Case {
        int status;
        std::string body;
        std::optional<std::int64_t> refresh_expires;
        bool needs_refresh, needs_login, blocked;
        std::string error;
    };
    // Expiry is judged on the monitor's clock, which stands still from the fixture's start: the
    // times are taken from it, not from the wall clock that runs on through a slow set-up.
    const std::int64_t now = unix_millis(clock.now());
    // For a 401 the refresh expiry decides: already past means a new login, a day ahead means a
    // refresh is enough. The blocked 403 page sets only the region flag. A 200 whose body is not
    // JSON is an error as well, and neither it nor the 503 sets a flag.
    const std::vector<Case> cases = {
        {401, "{}", now - 1000, false, true, false, "额度接口返回 401"},
        {401, "{}", now + 86'400'000, true, false, false, "额度接口返回 401"},
        {403, "<html>blocked</html>", std::nullopt, false, false, true, "额度接口返回 403"},
        {200, "<html>", std::nullopt, false, false, false, "额度响应不是合法 JSON"},
        {503, "", std::nullopt, false, false, false, "额度接口返回 503"},
    };
    for (const auto& c : cases) {
        status = c.status;
        body = c.body;
        auto got = fetch_usage(ctx, std::string("ann@x.io"), claude_credentials("t", now_ms(), c.refresh_expires), false);
        auto& q = std::get<ClaudeQuota>(got);
        EXPECT_EQ(q.needs_refresh, c.needs_refresh) << c.status;
        EXPECT_EQ(q.needs_login, c.needs_login) << c.status;
        EXPECT_EQ(q.blocked_by_region, c.blocked) << c.status;
        EXPECT_EQ(q.error, c.error) << c.status;
        EXPECT_FALSE(q.has_data);
    }
    // A token of blanks counts as no login and gives NoCredentials, not a quota with an error.
    EXPECT_TRUE(std::holds_alternative<NoCredentials>(fetch_usage(ctx, std::nullopt, claude_credentials("  ", now_ms()), false)));
    // A 401 answer becomes a credential problem that needs the user.
    status = 401;
    auto outcome = *claude_usage_outcome(fetch_usage(ctx, std::nullopt, claude_credentials("t", now_ms()), false));
    EXPECT_TRUE(outcome.meters.empty());
    EXPECT_EQ(outcome.error_kind, QuotaErrorKind::Credential);
    EXPECT_TRUE(outcome.needs_user_action);
}

TEST_F(ClaudeUsage, NoLoginIsNoCredentials) {
    // The e-mail file from SetUp is still there, so a known address without a token does not count
    // as a login. The empty request list shows that this is settled before anything is sent.
    write_file(homes.claude / ".credentials.json", claude_credentials(" ", now_ms()));
    EXPECT_TRUE(std::holds_alternative<NoCredentials>(fetch_with_cache(ctx, false)));
    EXPECT_TRUE(stub.requests().empty());
}

}  // namespace
}  // namespace tarnlex::quota_monitor
