// Meters and the snapshot store on a real sessions.db.
#include <gtest/gtest.h>

#include "api_config/quota_services.h"
#include "quota_monitor/fixture.h"
#include "quota_monitor/store.h"

namespace tarnlex::quota_monitor {
namespace {

using testing::QuotaDb;

// Checks the quota meter rules, then the tables that keep account states and notices. The first
// two tests need no database: they parse and print meter text, and compare the numbers a meter
// holds after normalize(). The QuotaDb tests write through the store functions and read back with
// get_state or raw SQL, which also plants values the store itself would not write. Statements
// within such a test build on the rows left by earlier ones, so their order matters. state_of
// supplies the smallest state they save: a key, a fixed tool id and an optional next probe time.
QuotaAccountState state_of(std::string key, std::optional<std::string> next = std::nullopt) {
    QuotaAccountState s;
    s.account_key = std::move(key);
    s.tool_id = "claude-code";
    s.next_probe_at = std::move(next);
    return s;
}

// meters_from_text is all or nothing: a valid meter in front of a bad one is lost with it. A null
// usedPercent and an unknown member such as "extra" do not count as bad, so that list still reads
// as one meter.
TEST(QuotaMeterJson, StrictReadingEmptiesTheWholeListOnOneBadElement) {
    const std::string good = R"({"id":"claude:5h","label":"5 小时","kind":"window","usedPercent":40})";
    struct Case {
        std::string text;
        // An accepted "[]" also has 0 meters, so ok is what tells an empty list from a refused
        // one.
        std::size_t meters;  // 0 with ok=false: refused
        bool ok;
    };
    const std::vector<Case> cases = {
        {"[" + good + "]", 1, true},
        {"[]", 0, true},
        {"[" + good + R"(,{"id":"x","label":"y","kind":"tokens"}])", 0, false},           // unknown kind
        {"[" + good + R"(,{"id":"x","label":"y","kind":"window","kind":"pool"}])", 0, false},  // repeated member
        {R"([{"label":"y","kind":"window"}])", 0, false},                                 // no id
        {R"([{"id":"x","label":"y","kind":"window","usedPercent":"40"}])", 0, false},     // wrong type
        {R"([{"id":"x","label":"y","kind":"window","entitlement":"maybe"}])", 0, false},
        {R"([{"id":"x","label":"y","kind":"window","usedPercent":null,"extra":1}])", 1, true},
        {R"({"id":"x"})", 0, false},
    };
    for (const auto& c : cases) {
        auto parsed = meters_from_text(c.text);
        EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
        if (parsed) {
            EXPECT_EQ(parsed->size(), c.meters) << c.text;
        }
    }
    // This text leaves out entitlement and countsTowardHealth, so the next checks show the
    // defaults that reading fills in: limited, and counted toward health.
    auto read = *meters_from_text(R"([{"id":"a","label":"b","kind":"credits","remainingPercent":30}])");
    EXPECT_EQ(read[0].entitlement, Entitlement::Limited);
    EXPECT_TRUE(read[0].counts_toward_health);
    // No used percent was given, so it comes from the remaining one: 100 - 30 = 70.
    EXPECT_EQ(read[0].effective_used_percent(), 70);
    // Writing spells out the defaults and omits the values that are absent. The derived 70 is not
    // written either, and 30 comes back as 30.0 because it is held as a double.
    EXPECT_EQ(meters_to_text(read),
              R"([{"id":"a","label":"b","kind":"credits","entitlement":"limited","remainingPercent":30.0,"countsTowardHealth":true}])");
}

TEST(QuotaMeterRules, NormalisationAndKeepRule) {
    struct Case {
        const char* name;
        QuotaMeter in;
        // Expected values after normalize(); an empty optional means the field must end up absent,
        // not zero.
        std::optional<double> used_percent, remaining_percent, remaining;
        bool kept;
    };
    auto limited = [](std::optional<double> used, std::optional<double> limit, std::optional<double> remaining,
                      std::optional<double> used_pct = {}) {
        QuotaMeter m;
        m.id = "t";
        m.used = used;
        m.limit = limit;
        m.remaining = remaining;
        m.used_percent = used_pct;
        return m;
    };
    // Numbers are set on purpose, so that normalize() has something to remove from an unlimited
    // meter.
    QuotaMeter unlimited = limited(5, 10, {}, 50);
    unlimited.entitlement = Entitlement::Unlimited;
    // Worked rows: 30 of 40 gives 75 percent used, 25 percent left and 10 remaining. 50 of 40
    // would give 125, -25 and -10, which clamp to 100, 0 and 0. A percent that was supplied, such
    // as 120, stays as it is and yields no remaining percent.
    const std::vector<Case> cases = {
        {"derives from used and limit", limited(30, 40, {}), 75, 25, 10, true},
        {"over the limit clamps derived values", limited(50, 40, {}), 100, 0, 0, true},
        {"remaining without limit stays as is", limited({}, {}, 5), {}, {}, 5, true},
        {"limit alone says nothing", limited({}, 40, {}), {}, {}, {}, false},
        {"a vendor's percent is never clamped", limited({}, {}, {}, 120), 120, {}, {}, true},
        {"not finite is dropped", limited(std::nan(""), 40, {}, INFINITY), {}, {}, {}, false},
        {"unlimited keeps nothing but is kept", unlimited, {}, {}, {}, true},
    };
    // Taken by value because normalize() changes the meter in place and the table is const.
    for (auto c : cases) {
        c.in.normalize();
        EXPECT_EQ(c.in.used_percent, c.used_percent) << c.name;
        EXPECT_EQ(c.in.remaining_percent, c.remaining_percent) << c.name;
        EXPECT_EQ(c.in.remaining, c.remaining) << c.name;
        EXPECT_EQ(c.in.holds_value(), c.kept) << c.name;
    }
    // The table took a copy, so this meter still holds its 50 percent; being unlimited is enough
    // to report no used percent even before normalize().
    EXPECT_FALSE(unlimited.effective_used_percent());
    unlimited.normalize();
    EXPECT_FALSE(unlimited.counts_toward_health);

    // A meter goes stale once its time has passed; one without a time does not.
    QuotaMeter past = window_meter("w", "w", 10, "2020-01-01 00:00:00+00:00");
    EXPECT_TRUE(past.is_stale(std::chrono::system_clock::now()));
    EXPECT_FALSE(window_meter("w", "w", 10, std::nullopt).is_stale(std::chrono::system_clock::now()));
}

TEST_F(QuotaDb, MetersRoundTripWithEmptyAsNullAndBadTextAsNoMeters) {
    auto s = state_of("claude-code:a@x.io");
    ASSERT_TRUE(save_state(*db, s));
    // An empty meter list is stored as SQL NULL rather than as "[]".
    EXPECT_EQ(scalar("SELECT meters FROM quota_account_state"), "NULL");
    s.meters = {window_meter("claude:5h", "5 小时", 42.5, "2030-01-01T00:00:00Z")};
    s.error_kind = QuotaErrorKind::RateLimited;
    s.refresh_expires_at = 1234;
    // The second save uses the same key and replaces the values of the existing row.
    ASSERT_TRUE(save_state(*db, s));
    // The first star unwraps the success of the query, the second the row that was found.
    auto read = **get_state(*db, s.account_key);
    EXPECT_EQ(read.meters, s.meters);
    EXPECT_EQ(read.error_kind, QuotaErrorKind::RateLimited);
    EXPECT_EQ(read.refresh_expires_at, 1234);

    // Planted with raw SQL: the meter kind and the error kind are both unknown. Reading must still
    // succeed and give no meters and no error kind, so one bad column does not make the account
    // unreadable.
    exec("UPDATE quota_account_state SET meters = '[{\"id\":\"a\",\"label\":\"b\",\"kind\":\"x\"}]', error_kind = 'timeout'");
    read = **get_state(*db, s.account_key);
    EXPECT_TRUE(read.meters.empty());
    EXPECT_FALSE(read.error_kind);
    // An unknown key is a successful read with no row, not an error.
    EXPECT_FALSE(*get_state(*db, "nobody"));
}

TEST_F(QuotaDb, DueOrderLooksOnlyAtWatchedKeys) {
    ASSERT_TRUE(save_state(*db, state_of("a", "2030-01-01 10:00:00")));
    ASSERT_TRUE(save_state(*db, state_of("b", "2020-01-01 10:00:00")));
    ASSERT_TRUE(save_state(*db, state_of("c")));
    ASSERT_TRUE(save_state(*db, state_of("d", "2019-01-01 10:00:00")));
    // At this time "a" is not due until 2030, "b" is overdue, and "c" has no probe time, which
    // counts as due. "d" is left out of the key list.
    auto due = *due_states(*db, "2025-01-01 00:00:00", {"a", "b", "c"}, 10);
    ASSERT_EQ(due.size(), 2u);
    EXPECT_EQ(due[0].account_key, "c");  // never scheduled first
    EXPECT_EQ(due[1].account_key, "b");
    // "d" is due and earliest, but nobody watches it: it cannot hold the head.
    EXPECT_EQ((*due_states(*db, "2025-01-01 00:00:00", {"a", "b"}, 1))[0].account_key, "b");
    EXPECT_EQ(*existing_keys(*db, {"a", "zz"}), std::set<std::string>{"a"});
}

TEST_F(QuotaDb, ExhaustedMarkSurvivesSavesAndResetClearsTheRest) {
    // No row exists for this key yet, so marking has to create it; it also sets a next probe time.
    ASSERT_TRUE(mark_exhausted(*db, "codex:a@x.io", "codex", "a@x.io", std::string("2030-01-01T00:00:00Z")));
    auto marked = **get_state(*db, "codex:a@x.io");
    EXPECT_TRUE(marked.exhausted_at);
    EXPECT_EQ(marked.exhausted_reset_hint, "2030-01-01T00:00:00Z");
    EXPECT_TRUE(marked.next_probe_at);
    EXPECT_EQ(marked.email, "a@x.io");

    // This state carries no exhausted mark, as after an ordinary probe. Saving it must leave the
    // stored mark alone; otherwise each save would wipe it.
    auto probed = state_of("codex:a@x.io", "2031-01-01 00:00:00");
    probed.tool_id = "codex";
    probed.meters = {window_meter("codex:5h", "5 小时", 99, std::nullopt)};
    probed.consecutive_errors = 3;
    ASSERT_TRUE(save_state(*db, probed));
    auto kept = **get_state(*db, "codex:a@x.io");
    EXPECT_EQ(kept.exhausted_at, marked.exhausted_at);
    EXPECT_EQ(kept.exhausted_reset_hint, marked.exhausted_reset_hint);

    // The mark goes only through its own call, here before the reset, so the reset is checked on
    // meters and errors alone.
    ASSERT_TRUE(clear_exhausted_mark(*db, "codex:a@x.io"));
    EXPECT_FALSE((**get_state(*db, "codex:a@x.io")).exhausted_at);

    ASSERT_TRUE(api_config::quota_services()->reset_account_state(*db, "codex:a@x.io"));
    // The row itself outlives the reset; only its contents are emptied.
    auto reset = **get_state(*db, "codex:a@x.io");
    EXPECT_TRUE(reset.meters.empty());
    EXPECT_EQ(reset.consecutive_errors, 0);
}

TEST_F(QuotaDb, NoticesAreLoggedOnceAndPurgesNeedBothLists) {
    // True means the notice was new. Repeating all four values gives false, while a different last
    // value, 101m, counts as a new notice.
    EXPECT_TRUE(*log_notification(*db, "k", "low", "claude:5h", "100m"));
    EXPECT_FALSE(*log_notification(*db, "k", "low", "claude:5h", "100m"));
    EXPECT_TRUE(*log_notification(*db, "k", "low", "claude:5h", "101m"));
    // Moves one notice to 31 days ago, just past the 30 days kept, so the purge must take it and
    // leave 101m.
    exec("UPDATE quota_notify_log SET notified_at = datetime('now', 'localtime', '-31 days') WHERE marker = '100m'");
    ASSERT_TRUE(purge_notify_log(*db, 30));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM quota_notify_log"), "1");

    ASSERT_TRUE(save_state(*db, state_of("claude-code:gone")));
    ASSERT_TRUE(save_state(*db, state_of("claude-code:kept")));
    // With no keys to keep, every row of the tool would look stale, so an empty list on either
    // side deletes nothing.
    EXPECT_EQ(*purge_stale_snapshots(*db, {"claude-code"}, {}), 0);
    EXPECT_EQ(*purge_stale_snapshots(*db, {}, {"claude-code:kept"}), 0);
    // Neither row belongs to codex, so "gone" stays although it is missing from the keep list.
    EXPECT_EQ(*purge_stale_snapshots(*db, {"codex"}, {"claude-code:kept"}), 0);
    EXPECT_EQ(*purge_stale_snapshots(*db, {"claude-code"}, {"claude-code:kept"}), 1);
    EXPECT_EQ(scalar("SELECT account_key FROM quota_account_state"), "claude-code:kept");
}

}  // namespace
}  // namespace tarnlex::quota_monitor
