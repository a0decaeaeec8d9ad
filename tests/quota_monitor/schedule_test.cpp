// Probes and passes on a manual clock with scripted fetches: next due times, notices once per
// window (also across a restart), recovery, one probe per pass, purging only after a complete
// enumeration, the manual refresh's spacing and the account list's enrolment flags.
#include <gtest/gtest.h>

#include <deque>
#include <fmt/format.h>

#include "quota_monitor/fixture.h"
#include "quota_monitor/limits.h"
#include "quota_monitor/monitor.h"
#include "quota_monitor/services.h"

namespace tarnlex::quota_monitor {
namespace {

using std::chrono::seconds;
using testing::QuotaDb;

std::string rfc(SystemTime t) { return *rfc3339_utc(unix_seconds(t)); }

MonitoredAccount account(std::string key, bool current = false, std::vector<std::string> linked = {}) {
    return {key, "claude-code", std::move(linked), key.substr(key.find(':') + 1), std::nullopt, current};
}

// A successful answer with a single window. Tests that need a second window push it onto meters;
// without a reset time the window has no end to schedule by.
QuotaFetchOutcome window_answer(double percent, std::optional<std::string> reset, std::string id = "claude:5h") {
    QuotaFetchOutcome out;
    out.meters = {window_meter(id, "5 小时", percent, std::move(reset))};
    out.status_code = 200;
    out.has_data = true;
    return out;
}

// Runs the real probe and pass logic with fetching, enumeration and notices replaced by callbacks.
// A test queues answers, lets a probe consume them and then checks the stored state, the recorded
// notices and the order of fetches.
class Schedule : public QuotaDb {
protected:
    Monitor monitor;
    // Consumed from the front, one for each fetch. When it is empty a fetch succeeds with a
    // default outcome, so tests that only care who was probed need not fill it.
    std::deque<Result<QuotaFetchOutcome>> answers;
    std::vector<std::string> fetched;
    std::vector<notification::NotificationPayload> notices;
    std::map<std::string, AccountEnumeration> enumerations;

    // Calling this a second time acts as a restart: the database is reopened and the callbacks are
    // set again, while the clock and the recorded lists keep their values.
    void SetUp() override {
        QuotaDb::SetUp();
        monitor.db = db;
        monitor.clock = &clock;
        monitor.fetch = [this](const FetchContext&, const MonitoredAccount& a) -> Result<QuotaFetchOutcome> {
            // Recorded before an answer is chosen, so a fetch scripted to fail is counted too.
            fetched.push_back(a.account_key);
            if (answers.empty()) return QuotaFetchOutcome{};
            auto next = answers.front();
            answers.pop_front();
            return next;
        };
        // A tool the test did not script has no accounts.
        monitor.enumerate = [this](ProfileSource&, std::string_view tool) {
            auto it = enumerations.find(std::string(tool));
            return it == enumerations.end() ? AccountEnumeration{} : it->second;
        };
        monitor.notify = [this](const notification::NotificationPayload& p) -> Fallible<void> {
            notices.push_back(p);
            return {};
        };
    }
    // Settings are read for each probe, so a set() between two probes takes effect. A probe called
    // this way does not wait for the account's due time.
    Result<void> probe(const MonitoredAccount& a) { return probe_account(monitor, read_pass_settings(*db), a); }
    QuotaAccountState state(const std::string& key) { return **get_state(*db, key); }
    // Seconds from the manual clock to the stored due time. That time is dereferenced unchecked,
    // so the account must have been probed before.
    std::int64_t due_in(const std::string& key) {
        auto next = state(key).next_probe_at;
        return unix_seconds(*parse_local(*next)) - unix_seconds(clock.now());
    }
    static std::optional<SystemTime> parse_local(const std::string& text) {
        std::tm tm{};
        if (!strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm)) return std::nullopt;
        // The stored text is local time without an offset. With -1 mktime works out itself whether
        // daylight saving applies; the zero left by the initialiser would shift summer times by an
        // hour.
        tm.tm_isdst = -1;
        return std::chrono::system_clock::from_time_t(std::mktime(&tm));
    }
};

// Numbers are held between 50 and 99: 30 is raised to 50, and 99.5 comes out as 99. Text that is
// no number and a missing setting both give 85, and surrounding spaces are ignored.
TEST(LowThreshold, ClampedWithADefault) {
    EXPECT_EQ(low_threshold_of(std::string("30")), 50);
    EXPECT_EQ(low_threshold_of(std::string("99.5")), 99);
    EXPECT_EQ(low_threshold_of(std::string("abc")), 85);
    EXPECT_EQ(low_threshold_of(std::nullopt), 85);
    EXPECT_EQ(low_threshold_of(std::string(" 70 ")), 70);
}

TEST(ResetWindowKey, MinutesRounded) {
    EXPECT_EQ(reset_window_key(std::string("1970-01-01T00:01:29Z")), "1m");
    EXPECT_EQ(reset_window_key(std::string("1970-01-01T00:01:30Z")), "2m");
    EXPECT_EQ(reset_window_key(std::nullopt), "no-reset");
    EXPECT_EQ(reset_window_key(std::string("soon")), "no-reset");
}

// The first part checks the wait after a single probe for each kind of answer, the second how the
// wait grows while failures repeat.
TEST_F(Schedule, NextDueTimes) {
    struct Case {
        const char* name;
        Result<QuotaFetchOutcome> answer;
        bool current;
        std::int64_t due;
    };
    // At 85 percent the default threshold is reached, so the account counts as busy. A reset 600 s
    // away moves the next probe to 600 + 90 = 690 s, just past the reset; with the reset a day
    // away the busy wait of 1800 s applies.
    QuotaFetchOutcome busy = window_answer(85, rfc(clock.now() + seconds(600)));
    QuotaFetchOutcome later = window_answer(85, rfc(clock.now() + seconds(86'400)));
    QuotaFetchOutcome idle = window_answer(20, std::nullopt);
    // This reset is already 10 s past, so the 95 percent describes a window that has ended and the
    // account gets the idle wait of 7200 s.
    QuotaFetchOutcome stale_high = window_answer(95, rfc(clock.now() - seconds(10)));
    QuotaFetchOutcome denied = error_outcome("bad", QuotaErrorKind::Credential, true);
    const std::vector<Case> cases = {
        {"busy profile, reset in 10 min", busy, false, 600 + 90},
        {"busy profile, reset far", later, false, 1800},
        {"idle profile", idle, false, 7200},
        {"a stale high meter does not count", stale_high, false, 7200},
        {"current login", idle, true, 600},
        {"needs the user", denied, false, 86'400},
        {"invalid grant text", std::unexpected(AppError::custom("刷新失败: invalid_grant")), false, 86'400},
    };
    // Each case has its own key, so no case inherits state from the one before. Counting starts at
    // 0, which makes case6 the last row, the invalid grant.
    int n = 0;
    for (const auto& c : cases) {
        const auto key = fmt::format("claude-code:case{}@x.io", n++);
        answers = {c.answer};
        ASSERT_TRUE(probe(account(key, c.current)));
        EXPECT_EQ(due_in(key), c.due) << c.name;
    }
    // The fetch failed with plain text and no status code; finding invalid_grant in the text is
    // enough to store a credential error with status 401.
    EXPECT_EQ(state("claude-code:case6@x.io").error_kind, QuotaErrorKind::Credential);
    EXPECT_EQ(state("claude-code:case6@x.io").status_code, 401);

    // Failures back off: 1800, 3600, 7200, 14400, ... 14400; meters and plan stay from the last success.
    const auto key = std::string("claude-code:fail@x.io");
    // One success comes first, so the failures have a meter and a success time that they must
    // leave in place.
    answers = {window_answer(10, std::nullopt)};
    ASSERT_TRUE(probe(account(key)));
    // The wait doubles from 1800 s with each failure in a row and stops at 14400 s: the third
    // gives 1800 * 4 = 7200, the fourth 14400, and the fifth would be 28800 without the cap.
    const std::vector<std::int64_t> waits = {1800, 3600, 7200, 14400, 14400, 14400, 14400, 14400, 14400};
    for (std::size_t i = 0; i < waits.size(); ++i) {
        answers = {std::unexpected(AppError::custom("Connection refused"))};
        ASSERT_TRUE(probe(account(key)));
        EXPECT_EQ(due_in(key), waits[i]) << i;
    }
    const auto failing = state(key);
    EXPECT_EQ(failing.consecutive_errors, 9);
    EXPECT_EQ(failing.error_kind, QuotaErrorKind::Network);
    // No HTTP answer arrived, so the status is 0 and the kind is taken from the error text.
    EXPECT_EQ(failing.status_code, 0);
    EXPECT_EQ(failing.meters.size(), 1u);
    EXPECT_TRUE(failing.last_success_at);
}

// Two records guard against repeated notices: the account's snapshot and the notification log. The
// test removes the first to show that the second is enough.
TEST_F(Schedule, LowOncePerWindowAcrossARestartThenRecovery) {
    const auto key = std::string("claude-code:ann@x.io");
    const auto reset = rfc(clock.now() + seconds(3600));
    answers = {window_answer(90, reset)};
    ASSERT_TRUE(probe(account(key)));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].event, "quota_low");
    // The payload carries the used percentage in its elapsed field.
    EXPECT_EQ(notices[0].elapsed, "90%");
    EXPECT_EQ(notices[0].message_preview, "Claude Code 账号 ann@x.io 的5 小时已用 90%（阈值 85%），接近上限。");

    // The same window again, after a restart that lost the snapshot: the log still knows.
    notices.clear();
    // Only the snapshot goes; the log table stays in the same database file, which SetUp then
    // opens again.
    exec("DELETE FROM quota_account_state");
    SetUp();
    answers = {window_answer(95, reset)};
    ASSERT_TRUE(probe(account(key)));
    EXPECT_TRUE(notices.empty());
    // Its reset reported 100 s later counts as the same window.
    answers = {window_answer(96, rfc(clock.now() + seconds(3700)))};
    ASSERT_TRUE(probe(account(key)));
    EXPECT_TRUE(notices.empty());

    // Marked exhausted; the window moved by hours and sits at 10 %: one recovery, mark cleared.
    ASSERT_TRUE(mark_exhausted(*db, key, "claude-code", "ann@x.io", std::nullopt));
    // Five hours pass the old reset, which was an hour ahead, so the 10 percent belongs to a new
    // window and not to a correction of the old one.
    clock.advance(seconds(5 * 3600));
    answers = {window_answer(10, rfc(clock.now() + seconds(5 * 3600)))};
    ASSERT_TRUE(probe(account(key)));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].event, "quota_recovered");
    EXPECT_FALSE(state(key).exhausted_at);
}

// An account is usable again when all its windows are, so one window that has reset is not a
// recovery while the other is still high.
TEST_F(Schedule, RecoveryWaitsWhileAnotherWindowIsHighAndSwitchesAreHonoured) {
    const auto key = std::string("claude-code:bob@x.io");
    // The weekly reset is computed from the clock at the time of the call, so it moves along when
    // the clock is advanced; the five-hour reset is passed in.
    auto two = [&](double five, double week, SystemTime five_reset) {
        auto out = window_answer(five, rfc(five_reset));
        out.meters.push_back(window_meter("claude:7d", "7 天", week, rfc(clock.now() + seconds(6 * 86'400))));
        return out;
    };
    answers = {two(90, 95, clock.now() + seconds(600))};
    ASSERT_TRUE(probe(account(key)));
    EXPECT_EQ(notices.size(), 2u);  // both windows low
    ASSERT_TRUE(mark_exhausted(*db, key, "claude-code", "bob@x.io", std::nullopt));
    clock.advance(seconds(5 * 3600));
    notices.clear();
    // The five-hour window has started afresh at 10 percent, but the weekly one still stands at
    // 95, above the threshold of 85.
    answers = {two(10, 95, clock.now() + seconds(5 * 3600))};
    ASSERT_TRUE(probe(account(key)));
    EXPECT_TRUE(notices.empty());
    EXPECT_TRUE(state(key).exhausted_at);  // the account is still unusable

    // Both switches off: nothing is sent and the mark stays, even for a real recovery.
    set("quota.notifyLow", "false");
    set("quota.notifyRecovered", "false");
    clock.advance(seconds(6 * 3600));
    answers = {two(10, 10, clock.now() + seconds(5 * 3600))};
    ASSERT_TRUE(probe(account(key)));
    EXPECT_TRUE(notices.empty());
    EXPECT_TRUE(state(key).exhausted_at);
}

// The reminder is about the refresh token's expiry, after which a login is needed; the access
// token here has an hour left and plays no part.
TEST_F(Schedule, RefreshTokenReminderOnceWithinFourDays) {
    // Stores a profile whose refresh token expires left_ms from now and probes an account linked
    // to it. The link matters: the expiry is in the profile's credentials, not in the scripted
    // answer.
    auto remind = [&](const std::string& email, std::int64_t left_ms) {
        const auto creds = testing::claude_credentials("t", unix_millis(clock.now()) + 3'600'000,
                                                       unix_millis(clock.now()) + left_ms);
        const auto id = add_claude_oauth(email, creds, email);
        MonitoredAccount a{"claude-code:" + email, "claude-code", {id}, email, id, false};
        answers = {window_answer(10, std::nullopt)};
        EXPECT_TRUE(probe(a));
        return a;
    };
    // 3 * 24 + 2 = 74 hours lie within four days, and the notice shows whole days, rounded down to
    // 3.
    auto a = remind("r1@x.io", (3 * 24 + 2) * 3'600'000LL);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].event, "quota_credential");
    EXPECT_EQ(notices[0].elapsed, "3 天");
    EXPECT_EQ(notices[0].project_path, "登录凭据");
    answers = {window_answer(10, std::nullopt)};
    // The same credentials probed again must not bring a second reminder.
    ASSERT_TRUE(probe(a));
    EXPECT_EQ(notices.size(), 1u);
    // Exactly four days is still too early, and a token that expired a second ago, as below, gets
    // no reminder either.
    remind("r2@x.io", 4 * 86'400'000LL);
    remind("r3@x.io", -1000);
    EXPECT_EQ(notices.size(), 1u);
}

// A pass probes a single account, so three accounts take three passes. A due row that belongs to
// no watched account must not use up a pass.
TEST_F(Schedule, OnePassProbesOneAccountAndNeverStallsOnAnUnwatchedRow) {
    set("quota.monitorEnabled", "true");
    enumerations["claude-code"] = {{account("claude-code:a@x.io"), account("claude-code:b@x.io"), account("claude-code:c@x.io")}, false};
    // A due row of a tool that is switched off would head the queue of a plain due query.
    set("quota.monitor.codex", "false");
    QuotaAccountState off;
    off.account_key = "codex:off@x.io";
    off.tool_id = "codex";
    // Older than any other due time, so this row would come first if rows were picked by due time
    // alone.
    off.next_probe_at = "2000-01-01 00:00:00";
    ASSERT_TRUE(save_state(*db, off));
    // Each probe sets a later due time for its account, so the next pass moves on to another one.
    for (int pass = 1; pass <= 3; ++pass) EXPECT_EQ(*run_due_probes(monitor), 1) << pass;
    // The accounts are equally due at the start, so the test does not depend on the order in which
    // they are picked.
    std::sort(fetched.begin(), fetched.end());
    EXPECT_EQ(fetched, (std::vector<std::string>{"claude-code:a@x.io", "claude-code:b@x.io", "claude-code:c@x.io"}));
    EXPECT_EQ(*run_due_probes(monitor), 0);  // nothing due now
    // A tool that is switched off keeps its row: it is neither probed nor purged.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM quota_account_state WHERE tool_id = 'codex'"), "1");

    set("quota.monitorEnabled", "false");
    // A day is as long as the longest wait in NextDueTimes, so the 0 below comes from the master
    // switch and not from a wait still running.
    clock.advance(seconds(86'400));
    EXPECT_EQ(*run_due_probes(monitor), 0);
}

// An account missing from an incomplete enumeration may simply not have been read, so its row has
// to stay. Once the enumeration is complete, its absence means that it is gone.
TEST_F(Schedule, PurgesOnlyAfterACompleteEnumeration) {
    set("quota.monitorEnabled", "true");
    QuotaAccountState old;
    old.account_key = "claude-code:old@x.io";
    old.tool_id = "claude-code";
    // Far in the future, so no pass probes this row and a change to it can only come from purging.
    old.next_probe_at = "2999-01-01 00:00:00";
    ASSERT_TRUE(save_state(*db, old));
    enumerations["claude-code"] = {{account("claude-code:new@x.io")}, true};
    run_due_probes(monitor);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM quota_account_state WHERE account_key = 'claude-code:old@x.io'"), "1");
    // Listing the accounts enumerates them as well and must be just as careful with an incomplete
    // result.
    ASSERT_TRUE(list_quota_accounts(monitor));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM quota_account_state WHERE account_key = 'claude-code:old@x.io'"), "1");
    enumerations["claude-code"].incomplete = false;
    run_due_probes(monitor);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM quota_account_state WHERE account_key = 'claude-code:old@x.io'"), "0");
}

// A manual refresh takes the enrolled accounts whether or not they are due and waits between two
// probes, on the manual clock, so the test itself does not wait.
TEST_F(Schedule, ManualRefreshProbesEveryEnrolledAccountThreeSecondsApart) {
    const auto off = add_profile("off", "claude-code", "anthropic", "k");
    const auto on = add_profile("on", "claude-code", "anthropic", "k");
    // Account a is the current login without a profile, b is linked only to the unenrolled
    // profile, and c to both. One enrolled profile is enough to keep c in.
    enumerations["claude-code"] = {{account("claude-code:a@x.io", true), account("claude-code:b@x.io", false, {off}),
                                    account("claude-code:c@x.io", false, {off, on})},
                                   false};
    ASSERT_TRUE(set_quota_account_enrolled(*db, {off}, false));
    // Taken in the order of probing: a succeeds and c fails.
    answers = {window_answer(10, std::nullopt), std::unexpected(AppError::custom("boom"))};
    EXPECT_EQ(refresh_all_quota_accounts(monitor), 2);  // a failed fetch is recorded, not a failed probe
    EXPECT_EQ(fetched, (std::vector<std::string>{"claude-code:a@x.io", "claude-code:c@x.io"}));
    // Two probes make one gap, so there is no wait before the first or after the last.
    EXPECT_EQ(clock.slept(), limits::kManualRefreshSpacing);

    // The list shows the unenrolled account while its row exists.
    QuotaAccountState b;
    // The refresh skipped b, so it has no state row yet and gets one here.
    b.account_key = "claude-code:b@x.io";
    b.tool_id = "claude-code";
    b.email = "b@x.io";
    ASSERT_TRUE(save_state(*db, b));
    // As the page reads them.
    const auto listed = list_quota_accounts(monitor);
    ASSERT_TRUE(listed);
    auto views = nlohmann::ordered_json::array();
    for (const auto& view : *listed) views.push_back(to_json(view));
    ASSERT_EQ(views.size(), 3u);
    EXPECT_EQ(views[0]["accountKey"], "claude-code:a@x.io");
    EXPECT_EQ(views[0]["quotaEnrolled"], true);
    // Without a linked profile there is nowhere to save the flag, so the page cannot offer the
    // choice; as the current login the account is watched anyway.
    EXPECT_EQ(views[0]["quotaEnrollable"], false);
    EXPECT_EQ(views[1]["accountKey"], "claude-code:b@x.io");
    EXPECT_EQ(views[1]["quotaEnrolled"], false);
    EXPECT_EQ(views[1]["quotaEnrollable"], true);
    EXPECT_EQ(views[2]["quotaEnrolled"], true);
    // The text boom names neither a credential nor a network problem, so the error is filed as
    // upstream; Connection refused in NextDueTimes was a network error.
    EXPECT_EQ(views[2]["errorKind"], "upstream");
    EXPECT_EQ(views[2]["lastError"], "boom");
}

// The tool list has a fixed order, and the checks below go by position: grok is at index 2 and
// stays in the list although it is switched off.
TEST_F(Schedule, SwitchesAndMarks) {
    EXPECT_EQ(set_quota_tool_enabled(*db, "gemini", true).error().display(), "不支持额度监控的工具: gemini");
    ASSERT_TRUE(set_quota_tool_enabled(*db, "grok", false));
    // As the page reads them.
    auto caps = nlohmann::ordered_json::array();
    for (const auto& tool : list_quota_tool_capabilities(*db)) caps.push_back(to_json(tool));
    ASSERT_EQ(caps.size(), 7u);
    EXPECT_EQ(caps[2]["toolId"], "grok");
    EXPECT_EQ(caps[2]["enabled"], false);
    EXPECT_EQ(caps[0]["enabled"], true);
    // Names a person reads, never the ids.
    const std::vector<std::string> names{"Claude Code", "Codex", "Grok", "Antigravity", "Kimi Code", "MiniMax", "OpenCode Go"};
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(caps[i]["displayName"], names[i]) << caps[i]["toolId"];
    EXPECT_EQ(caps[4]["canProbeInactive"], true);
    // The flag is stored on profiles, so an empty list of ids is refused with an explanation
    // instead of passing as a change that did nothing.
    EXPECT_EQ(set_quota_account_enrolled(*db, {}, true).error().display(),
              "该账号没有可保存勾选状态的配置档案（当前登录态账号恒被监控）");
    // No account is found to mark, so the call succeeds with registered false and must not leave a
    // row behind.
    auto kimi = *quota_mark_exhausted(*db, "kimi-code", std::nullopt);
    EXPECT_FALSE(kimi.registered);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM quota_account_state"), "0");
}

// The log is purged by pass number, apart from the probing, so a pass that fails must not keep old
// entries alive.
TEST_F(Schedule, TheJobPurgesEveryFourteenHundredFortiethPassEvenWhenPassesFail) {
    ASSERT_TRUE(log_notification(*db, "k", "low", "w", "1m"));
    // Forty days back puts the entry beyond the time the log is kept, so the next purge has to
    // remove it.
    exec("UPDATE quota_notify_log SET notified_at = datetime('now', 'localtime', '-40 days')");
    exec("DROP TABLE quota_account_state");  // every pass fails
    set("quota.monitorEnabled", "true");
    enumerations["claude-code"] = {{account("claude-code:a@x.io")}, false};
    // 1439 is one short of the multiple, so the old entry survives this pass, and 1440 removes it.
    quota_monitor_pass(*db, 1439, monitor);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM quota_notify_log"), "1");
    quota_monitor_pass(*db, 1440, monitor);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM quota_notify_log"), "0");
}

}  // namespace
}  // namespace tarnlex::quota_monitor
