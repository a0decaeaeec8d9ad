// The voice history on a real sessions.db: the switch, blank texts, the keep count, list limits.
#include <gtest/gtest.h>

#include "voice/fixture.h"
#include "voice/history.h"

namespace tarnlex::voice {
namespace {

using testing::VoiceDb;

// Runs the voice history against a real migrated database: rows go in through add_history, or in
// bulk through SQL, and come back newest first through list_history. Settings stored in the middle
// of a test change how the later calls behave, so the order of the steps matters. The two helpers
// add a row and count what is listed.
class History : public VoiceDb {
protected:
    // An error fails the test here, whereas an empty result is a valid outcome: the call worked
    // but stored nothing.
    std::optional<std::int64_t> add(const std::string& raw, const std::string& polished = "p",
                                     std::optional<std::string> instance = std::nullopt) {
        auto id = add_history(*db, {raw, polished, "inApp", std::nullopt, false}, instance);
        EXPECT_TRUE(id) << id.error().display();
        return id ? *id : std::nullopt;
    }
    // A limit of 1000 is honoured while 5000 falls back to 200, so this counts up to 1000 rows.
    std::size_t rows() { return list_history(*db, 1000)->size(); }
};

TEST_F(History, SwitchAndBlankTexts) {
    set("voiceHistory.enabled", "false");
    EXPECT_EQ(add("spoken"), std::nullopt);
    EXPECT_EQ(rows(), 0u);
    set("voiceHistory.enabled", "False");  // only the exact "false" switches it off
    // An entry is dropped only when both texts are blank; the next line shows that a polished text
    // alone is enough to store it.
    EXPECT_EQ(add("   ", ""), std::nullopt);
    EXPECT_NE(add("", "a"), std::nullopt);
    auto id = add_history(*db, {" raw ", "polished", "hotkey", "formal", true}, "2");
    ASSERT_TRUE(id && *id);
    auto listed = list_history(*db, 1);
    ASSERT_EQ(listed->size(), 1u);
    const auto row = to_json(listed->front());
    EXPECT_EQ(row["raw_text"], " raw ");
    EXPECT_EQ(row["skill_id"], "formal");
    EXPECT_EQ(row["polish_enabled"], true);
    EXPECT_EQ(row["instance_id"], "2");
    std::vector<std::string> keys;
    for (const auto& item : row.items()) keys.push_back(item.key());
    // These keys are not in alphabetical order, so to_json has to return a type that keeps
    // insertion order; a default nlohmann::json would sort them.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "raw_text", "polished_text", "source", "skill_id", "polish_enabled",
                                              "instance_id", "created_at"}));
    // The last row is the oldest, the one the helper added without an instance.
    EXPECT_TRUE(list_history(*db, 1000)->back().instance_id == std::nullopt);
}

TEST_F(History, InstanceIdOfTheSlot) {
    EXPECT_EQ(history_instance_id(2, true), "2");
    EXPECT_EQ(history_instance_id(0, false), std::nullopt);
}

TEST_F(History, KeepCountRule) {
    struct Case {
        std::optional<std::string> stored;
        std::int64_t keep;
    };
    // A value that is not used falls back to 100 and is not clamped: "5001" gives 100, not 5000,
    // and " 3" fails on its leading space. Both ends of the range, 1 and 5000, are accepted.
    const Case cases[] = {{std::nullopt, 100}, {"0", 100}, {"-5", 100}, {"6000", 100}, {" 3", 100},
                          {"abc", 100},        {"3", 3},   {"5000", 5000}, {"5001", 100}, {"1", 1}};
    for (const auto& c : cases) EXPECT_EQ(keep_count_of(c.stored), c.keep) << c.stored.value_or("<absent>");

    set("voiceHistory.keepCount", "3");
    std::vector<std::int64_t> ids;
    // With a keep count of 3 the fourth insert pushes out the first row, leaving ids[3] at the
    // front and ids[1] at the back.
    for (int i = 0; i < 4; ++i) ids.push_back(*add("t" + std::to_string(i)));
    auto left = list_history(*db, std::nullopt);
    ASSERT_EQ(left->size(), 3u);
    EXPECT_EQ(left->front().id, ids[3]);
    EXPECT_EQ(left->back().id, ids[1]);
}

TEST_F(History, ListLimitsDeleteAndClear) {
    EXPECT_EQ(*clear_history(*db), 0);
    set("voiceHistory.keepCount", "5000");
    // 1,001 rows in one statement, so the limits have something to cut.
    {
        // The connection is held only inside this block and is let go before list_history uses the
        // same database.
        auto conn = database::lock_conn(db->main());
        ASSERT_TRUE(conn);
        ASSERT_TRUE((*conn)->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1001)"
                                  " INSERT INTO voice_history (raw_text, polished_text) SELECT 'r' || i, '' FROM n"));
    }
    struct Case {
        std::optional<std::int64_t> limit;
        std::size_t rows;
    };
    // Limits outside the range also fall back instead of being clamped: 5000 gives 200 rows, while
    // 1000 gives 1000 of the 1,001.
    const Case cases[] = {{std::nullopt, 200}, {0, 200}, {-1, 200}, {5000, 200}, {1000, 1000}, {1, 1}};
    for (const auto& c : cases) EXPECT_EQ(list_history(*db, c.limit)->size(), c.rows) << c.limit.value_or(-99);
    EXPECT_EQ(list_history(*db, 1)->front().raw_text, "r1001");
    // An unknown id is a successful call that answers false, not an error.
    EXPECT_FALSE(*delete_history(*db, 999'999));
    EXPECT_TRUE(*delete_history(*db, list_history(*db, 1)->front().id));
    // 1,001 rows less the one just deleted.
    EXPECT_EQ(*clear_history(*db), 1000);
}

}  // namespace
}  // namespace tarnlex::voice
