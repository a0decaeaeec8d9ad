// Profile rotation on a real sessions.db: configuration clamping, the hourly throttle, the pick
// order with wrap-around, cooling expiry, the quota verdicts and the preflight.
#include <gtest/gtest.h>

#include "api_config/fixture.h"
#include "api_config/rotation.h"
#include "core/json_utils.h"
#include "support/http_stub.h"

using namespace tarnlex;
using namespace tarnlex::api_config;
using namespace tarnlex::api_config::testing;
using tarnlex::testing::HttpStub;
using tarnlex::testing::StubRequest;
using tarnlex::testing::StubResponse;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

namespace {

class FakeAccounts : public QuotaServices {
public:
    std::vector<QuotaAccount> enumerate_accounts(database::Database&, std::string_view) override { return accounts; }
    RefreshOutcome refresh_claude_oauth_token(database::Database&, const ApiProfile&) override { return {}; }
    std::vector<QuotaAccount> accounts;
};

struct Rotation {
    ProfileDb t;
    FakeAccounts quota;
    std::string p1, p2, p3;
    Rotation() {
        p1 = t.add("P1");
        p2 = t.add("P2");
        p3 = t.add("P3");
        t.exec("UPDATE api_profiles SET rotation_order = 1 WHERE id = '" + p1 + "';"
               "UPDATE api_profiles SET rotation_order = 2 WHERE id = '" + p2 + "';"
               "UPDATE api_profiles SET rotation_order = 3 WHERE id = '" + p3 + "'");
        RotationConfig c{"local", "claude-code", true, 3, "", true, false, 95};
        EXPECT_TRUE(set_rotation_config(*t.db, c));
    }
    RotationPickResult pick(std::optional<std::string> current) {
        auto r = pick_next_rotation_profile(*t.db, "local", "claude-code", current, quota, Clock::now());
        EXPECT_TRUE(r) << (r ? "" : r.error().display());
        return *r;
    }
    void log_switch(const std::string& created_at, const std::string& outcome = "switched") {
        t.exec("INSERT INTO rotation_log (workspace_id, tool_id, trigger, outcome, created_at) VALUES ('local', 'claude-code', "
               "'quota', '" + outcome + "', '" + created_at + "')");
    }
    void snapshot(const std::string& key, const std::string& exhausted_at, const std::string& hint, const std::string& meters) {
        auto q = [](const std::string& v) { return v.empty() ? std::string("NULL") : "'" + v + "'"; };
        t.exec("INSERT OR REPLACE INTO quota_account_state (account_key, tool_id, exhausted_at, exhausted_reset_hint, meters) "
               "VALUES ('" + key + "', 'claude-code', " + q(exhausted_at) + ", " + q(hint) + ", " + q(meters) + ")");
    }
};

std::string rfc3339(Clock::time_point t) {
    const std::time_t secs = Clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string meter(const std::string& fields) { return R"({"id":"m","label":"m","kind":"window","countsTowardHealth":true,)" + fields + "}"; }

}  // namespace

TEST(Rotation, ConfigurationDefaultsAndClamping) {
    ProfileDb t;
    auto fresh = get_rotation_config(*t.db, "remote:h", "codex");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(core::dump_json(to_json(*fresh)),
              R"({"workspace_id":"remote:h","tool_id":"codex","enabled":false,"max_switches_per_hour":3,"resume_prompt":"",)"
              R"("preflight_check":true,"proactive_enabled":false,"proactive_threshold":95})");
    FakeAccounts none;
    EXPECT_EQ(pick_next_rotation_profile(*t.db, "remote:h", "codex", {}, none, Clock::now())->reason, PickReason::Disabled);

    struct Case {
        int switches, threshold, stored_switches, stored_threshold;
    };
    for (const auto& c : std::vector<Case>{{0, 10, 1, 50}, {50, 100, 20, 99}, {7, 80, 7, 80}}) {
        ASSERT_TRUE(set_rotation_config(*t.db, {"local", "codex", true, c.switches, "go on", false, true, c.threshold}));
        auto stored = *get_rotation_config(*t.db, "local", "codex");
        EXPECT_EQ(stored.max_switches_per_hour, c.stored_switches);
        EXPECT_EQ(stored.proactive_threshold, c.stored_threshold);
        EXPECT_EQ(stored.resume_prompt, "go on");
        EXPECT_FALSE(stored.preflight_check);
    }
}

TEST(Rotation, ThrottleCountsOnlyRecentSwitches) {
    Rotation r;
    const auto now = Clock::now();
    r.log_switch(local_stamp(now - minutes(10)));
    r.log_switch(local_stamp(now - minutes(50)));
    r.log_switch(local_stamp(now - minutes(61)));
    r.log_switch(local_stamp(now - minutes(5)), "failed");
    EXPECT_EQ(r.pick({}).reason, PickReason::Ok);
    EXPECT_EQ(r.pick({}).switches_last_hour, 2);
    r.log_switch(local_stamp(now - minutes(1)));
    const auto throttled = r.pick({});
    EXPECT_EQ(throttled.reason, PickReason::Throttled);
    EXPECT_EQ(throttled.switches_last_hour, 3);
    EXPECT_FALSE(throttled.profile_id);

    // The count is answered from the (workspace, tool, time) index.
    auto guard = database::lock_conn(r.t.db->main());
    ASSERT_TRUE(guard);
    auto st = (*guard)->prepare("EXPLAIN QUERY PLAN " + std::string(kSwitchesLastHourQuery));
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_all(std::string("local"), std::string("claude-code")));
    std::string details;
    while (*st->step()) details += *st->get_text(3) + "\n";
    EXPECT_NE(details.find("idx_rotation_log_scope_time"), std::string::npos) << details;
}

TEST(Rotation, PickWrapsAroundAndSkipsUnavailableProfiles) {
    Rotation r;
    EXPECT_EQ(r.pick(r.p2).profile_id, r.p3);
    EXPECT_EQ(r.pick(r.p2).profile_name, "P3");
    EXPECT_EQ(r.pick(r.p3).profile_id, r.p1);
    EXPECT_EQ(r.pick({}).profile_id, r.p1);
    EXPECT_EQ(r.pick("not-listed").profile_id, r.p1);

    // Cooling until the past is available again; until the future, or unreachable, is not.
    const auto now = Clock::now();
    ASSERT_TRUE(mark_profile_cooling(*r.t.db, r.p3, local_stamp(now + hours(1)), "429", now));
    EXPECT_EQ(r.pick(r.p2).profile_id, r.p1);
    ASSERT_TRUE(mark_profile_cooling(*r.t.db, r.p3, local_stamp(now - seconds(1)), std::nullopt, now));
    EXPECT_EQ(r.pick(r.p2).profile_id, r.p3);
    const auto meta = *list_rotation_meta(*r.t.db, "local", "claude-code");
    EXPECT_EQ(meta[2].state, "available");
    EXPECT_FALSE(meta[2].cooled_until);

    ASSERT_TRUE(mark_unreachable(*r.t.db, r.p3, "dns"));
    ASSERT_TRUE(set_rotation_order(*r.t.db, {{r.p1, 1, false}}));
    EXPECT_EQ(r.pick(r.p2).reason, PickReason::Exhausted);  // the current profile is never the pick
    ASSERT_TRUE(mark_profile_available(*r.t.db, r.p3));
    EXPECT_EQ(r.pick(r.p2).profile_id, r.p3);
    EXPECT_EQ(r.t.scalar("SELECT COALESCE(last_error, 'null') FROM profile_health WHERE profile_id = '" + r.p3 + "'"), "null");

    // A profile with no workspace (stored empty) belongs to "local" and takes part.
    const std::string p4 = r.t.add("P4");
    r.t.exec("UPDATE api_profiles SET rotation_order = 9, workspace_id = '' WHERE id = '" + p4 + "'");
    EXPECT_EQ(r.pick(r.p3).profile_id, p4);
}

TEST(Rotation, OrderIsWrittenInOneTransactionOrNotAtAll) {
    Rotation r;
    r.t.exec("CREATE TRIGGER refuse BEFORE UPDATE OF rotation_order ON api_profiles WHEN NEW.rotation_order = 99 "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto failed = set_rotation_order(*r.t.db, {{r.p1, 7, false}, {"missing", 3, true}, {r.p2, 99, true}});
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().display().find("refused"), std::string::npos);
    EXPECT_EQ(r.t.scalar("SELECT rotation_order || '/' || rotation_enrolled FROM api_profiles WHERE id = '" + r.p1 + "'"), "1/1");
    ASSERT_TRUE(set_rotation_order(*r.t.db, {{r.p3, 0, true}, {r.p1, 5, false}}));
    const auto meta = *list_rotation_meta(*r.t.db, "local", "claude-code");
    ASSERT_EQ(meta.size(), 3u);
    EXPECT_EQ(meta[0].profile_id, r.p3);
    EXPECT_EQ(meta[2].profile_id, r.p1);
    EXPECT_FALSE(meta[2].rotation_enrolled);
}

TEST(Rotation, QuotaVerdicts) {
    const auto now = Clock::now();
    using K = QuotaVerdict::Kind;
    struct Case {
        std::string name;
        QuotaSnapshot snapshot;
        K kind;
        std::string reason;
        double percent = 0;
    };
    auto limited = [](std::optional<double> used, std::optional<double> remaining = {}, std::optional<std::string> resets = {},
                      bool counts = true, std::string entitlement = "limited") {
        return QuotaMeterView{entitlement, used, remaining, resets, counts};
    };
    const std::string two_hours_ago = local_stamp(now - hours(2));
    const std::string six_hours_ago = local_stamp(now - hours(6));
    const std::string future_hint = rfc3339(now + hours(1));
    const std::vector<Case> cases = {
        {"hint ahead", {two_hours_ago, future_hint, {}}, K::Blocked, "上次撞限额后尚未重置（预计 " + future_hint + "）"},
        {"hint passed, meters decide", {two_hours_ago, rfc3339(now - minutes(1)), {limited(40)}}, K::Usage, "", 40},
        {"hint unparsable, meters decide", {two_hours_ago, "soon", {}}, K::NoData, ""},
        {"hit within 5 h", {two_hours_ago, std::nullopt, {}}, K::Blocked, two_hours_ago + " 撞过限额，短窗口尚未过去"},
        {"hit in the future", {local_stamp(now + hours(1)), std::nullopt, {}}, K::Blocked,
         local_stamp(now + hours(1)) + " 撞过限额，短窗口尚未过去"},
        {"hit 6 h ago, no full meter", {six_hours_ago, std::nullopt, {limited(99.5)}}, K::Usage, "", 99.5},
        {"hit 6 h ago, full meter", {six_hours_ago, std::nullopt, {limited(100.5)}}, K::Blocked, "额度快照显示已用 100%"},
        {"remaining only", {std::nullopt, std::nullopt, {limited({}, 0.0)}}, K::Blocked, "额度快照显示已用 100%"},
        {"half to even", {std::nullopt, std::nullopt, {limited(102.5)}}, K::Blocked, "额度快照显示已用 102%"},
        {"ignored meters", {std::nullopt, std::nullopt,
                            {limited(100, {}, {}, false), limited(100, {}, {}, true, "unlimited"),
                             limited(100, {}, rfc3339(now - seconds(1))), limited({})}},
         K::NoData, ""},
        {"highest counted", {std::nullopt, std::nullopt, {limited(20), limited(70, {}, rfc3339(now + hours(2))), limited(30)}},
         K::Usage, "", 70},
    };
    for (const auto& c : cases) {
        const QuotaVerdict v = describe_quota_block(c.snapshot, now);
        EXPECT_EQ(v.kind, c.kind) << c.name;
        EXPECT_EQ(v.reason, c.reason) << c.name;
        if (c.kind == K::Usage) {
            EXPECT_DOUBLE_EQ(v.percent, c.percent) << c.name;
        }
    }
}

TEST(Rotation, QuotaSnapshotsHoldBackAccountsAndReportUsage) {
    Rotation r;
    const auto now = Clock::now();
    r.quota.accounts = {{"claude-code:a@x.io", "claude-code", r.p3, {r.p1}, "a@x.io"},
                        {"claude-code:b@x.io", "claude-code", r.p2, {}, "b@x.io"},
                        {"claude-code:none", "claude-code", std::nullopt, {}, std::nullopt}};
    r.snapshot("claude-code:a@x.io", local_stamp(now - hours(2)), "", "");
    r.snapshot("claude-code:b@x.io", "", "", "[" + meter(R"("entitlement":"limited","usedPercent":42.4,"resetsAt":")" + rfc3339(now + hours(3)) + "\"") + "]");
    EXPECT_EQ(r.pick({}).profile_id, r.p2);
    EXPECT_EQ(r.pick(r.p2).reason, PickReason::Exhausted);

    auto usage = *get_profile_quota_usage(*r.t.db, "claude-code", r.p2, r.quota, now);
    ASSERT_TRUE(usage);
    EXPECT_DOUBLE_EQ(usage->used_percent, 42.4);
    EXPECT_EQ(usage->detail, "额度快照已用 42%");
    EXPECT_EQ(usage->resets_at, local_stamp(now + hours(3)));
    auto blocked = *get_profile_quota_usage(*r.t.db, "claude-code", r.p1, r.quota, now);
    ASSERT_TRUE(blocked);
    EXPECT_EQ(blocked->used_percent, 100);
    EXPECT_FALSE(blocked->resets_at);
    EXPECT_FALSE(*get_profile_quota_usage(*r.t.db, "claude-code", "unknown", r.quota, now));

    // Meters that do not parse count as no data, not as an error.
    r.snapshot("claude-code:b@x.io", "", "", "{not json");
    EXPECT_FALSE(*get_profile_quota_usage(*r.t.db, "claude-code", r.p2, r.quota, now));
    EXPECT_EQ(r.pick(r.p3).profile_id, r.p2);
}

TEST(Rotation, HealthMarksAndTheLog) {
    Rotation r;
    std::tm tm{};
    tm.tm_year = 126;
    tm.tm_mon = 5;
    tm.tm_mday = 1;
    tm.tm_hour = 10;
    tm.tm_isdst = -1;
    const auto ten = Clock::from_time_t(std::mktime(&tm));
    ASSERT_TRUE(mark_profile_cooling(*r.t.db, r.p1, std::nullopt, std::nullopt, ten));
    EXPECT_EQ(r.t.scalar("SELECT state || ' ' || cooled_until FROM profile_health WHERE profile_id = '" + r.p1 + "'"),
              "cooling 2026-06-01 15:00:00");

    ASSERT_TRUE(mark_unreachable(*r.t.db, r.p2, "bad key"));
    ASSERT_TRUE(log_rotation(*r.t.db, {"local", "claude-code", "s1", r.p1, r.p2, "quota", "switched", std::nullopt}));
    EXPECT_EQ(r.t.scalar("SELECT state || ' ' || last_error || ' ' || (last_used_at IS NOT NULL) FROM profile_health WHERE profile_id = '" + r.p2 + "'"),
              "unreachable bad key 1");
    ASSERT_TRUE(log_rotation(*r.t.db, {"local", "claude-code", std::nullopt, std::nullopt, r.p3, "manual", "failed", "x"}));
    EXPECT_EQ(r.t.scalar("SELECT COUNT(*) FROM profile_health WHERE profile_id = '" + r.p3 + "'"), "0");

    for (int i = 0; i < 250; ++i)
        ASSERT_TRUE(log_rotation(*r.t.db, {"local", "claude-code", std::nullopt, std::nullopt, std::nullopt, "t", "n" + std::to_string(i), std::nullopt}));
    EXPECT_EQ(list_rotation_log(*r.t.db, "local", "claude-code", std::nullopt)->size(), 20u);
    EXPECT_EQ(list_rotation_log(*r.t.db, "local", "claude-code", 0)->size(), 1u);
    EXPECT_EQ(list_rotation_log(*r.t.db, "local", "claude-code", 1000)->size(), 200u);
    const auto newest = list_rotation_log(*r.t.db, "local", "claude-code", 1)->front();
    EXPECT_EQ(newest.outcome, "n249");
    EXPECT_EQ(to_json(newest)["session_id"], nullptr);
}

TEST(Rotation, PreflightTestsKeyProfilesAndMarksFailures) {
    Rotation r;
    int status = 200;
    HttpStub stub([&](const StubRequest&) { return StubResponse{status, "key revoked", {}}; });
    r.t.exec("UPDATE api_profiles SET base_url = '" + stub.base_url() + "'");
    const std::string oauth = add_oauth(r.t, "login", R"({"claudeAiOauth":{"accessToken":"a"}})", "a@x.io");

    EXPECT_EQ(*preflight_rotation_profile(*r.t.db, oauth, {}), true);
    EXPECT_EQ(*preflight_rotation_profile(*r.t.db, "missing", {}), false);
    EXPECT_TRUE(stub.requests().empty());
    EXPECT_EQ(*preflight_rotation_profile(*r.t.db, r.p1, {}), true);
    status = 401;
    EXPECT_EQ(*preflight_rotation_profile(*r.t.db, r.p2, {}), false);
    EXPECT_EQ(r.t.scalar("SELECT state || ': ' || last_error FROM profile_health WHERE profile_id = '" + r.p2 + "'"),
              "unreachable: key revoked");
    EXPECT_EQ(stub.requests().back().headers.at("x-api-key"), "sk-test-key-0123456789abcdef");
}
