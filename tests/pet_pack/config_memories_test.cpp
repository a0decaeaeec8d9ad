// The pet's settings and memories on a real sessions.db.
#include <gtest/gtest.h>

#include <cmath>

#include "core/json_utils.h"
#include "database/database.h"
#include "database/settings.h"
#include "pet_pack/config.h"
#include "pet_pack/memories.h"
#include "support/temp_dir.h"
#include "support/migrated_database.h"

namespace tarnlex::pet_pack {
namespace {

// Runs the pet's settings and memories against a freshly migrated database for each test. The
// settings tests either store raw text and read it through get_pet_config, or save a record
// through set_pet_config and read the raw text back. The memory test uses the public functions and
// goes beneath them with SQL only to make one row older. dir_ is declared before db_, so the
// fixture lets go of the database before its folder is removed.
class PetDb : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = ::tarnlex::testing::open_migrated_database(dir_ / "sessions.db");
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a
        // null db_.
        ASSERT_TRUE(opened) << opened.error().display();
        db_ = *opened;
    }
    // An empty optional means that the key has no row, which differs from a row holding empty
    // text.
    std::optional<std::string> stored(const std::string& key) { return *database::get_setting(*db_, db_->main(), key); }
    // ASSERT_TRUE needs a function returning void, and its failure leaves only this helper, not
    // the calling test.
    void store(const std::string& key, const std::string& value) { ASSERT_TRUE(database::set_setting(*db_, db_->main(), key, value)); }

    testing::TempDir dir_;
    std::shared_ptr<database::Database> db_;
};

TEST_F(PetDb, DefaultsAndReadRules) {
    auto fresh = get_pet_config(*db_);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->members, default_pet_config().members);
    EXPECT_EQ(fresh->members.size(), 38u);
    EXPECT_EQ(core::dump_json(fresh->members["equipped"]), "{}");
    // Members keep the order in which they were added, so the first and last keys are fixed.
    EXPECT_EQ(fresh->members.begin().key(), "enabled");
    EXPECT_EQ((--fresh->members.end()).key(), "instanceBadge");

    // Only the exact text "true" could switch a flag on; "TRUE" and "1" read as false. A number
    // must fill the whole text, so " 2" falls back to the default 1.0. An empty activePackId
    // becomes "spirit", while an empty persona stays empty. Equipped must be an object of strings,
    // or it reads as {}.
    const std::tuple<const char*, const char*, nlohmann::ordered_json> cases[] = {
        {"enabled", "TRUE", false},         {"enabled", "1", false},          {"autoGreet", "false", false},
        {"scale", "abc", 1.0},              {"scale", " 2", 1.0},             {"scale", "2", 2.0},
        {"posX", "+7", 7.0},                {"posY", "-1e2", -100.0},         {"opacity", "0.85", 0.85},
        {"intimacy", "Infinity", nullptr},  {"scale", "1.", 1.0},             {"scale", ".", 1.0},
        {"activePackId", "", "spirit"},     {"persona", "", ""},              {"hiddenSide", "left", "left"},
        {"equipped", "[\"hat\"]", nlohmann::ordered_json::object()}, {"equipped", R"({"head":1})", nlohmann::ordered_json::object()},
        {"equipped", R"({"head":"hat"})", {{"head", "hat"}}},
    };
    for (const auto& [member, text, expected] : cases) {
        store(fmt::format("pet.{}", member), text);
        auto config = get_pet_config(*db_);
        ASSERT_TRUE(config);
        // JSON has no literal for infinity, so the null in the table is only a filler and the
        // value is tested directly.
        if (std::string(member) == "intimacy") {
            EXPECT_TRUE(std::isinf(config->members[member].get<double>()));
            continue;
        }
        EXPECT_EQ(config->members[member], expected) << member << " = " << text;
    }
    store("pet.scale", "nan");
    // NaN is kept as a number, not replaced by the default 1.0; it turns into null only when
    // written as JSON.
    EXPECT_EQ(core::dump_json(get_pet_config(*db_)->members["scale"]), "null");
    EXPECT_EQ(get_pet_config(*db_)->members["autoGreet"], false);
}

TEST_F(PetDb, SavingWritesShortestTextsAndRefusesIncompleteRecords) {
    nlohmann::json record = default_pet_config().members;
    record["scale"] = 1.25;
    record["posX"] = 100;
    record["longTaskMinutes"] = 10.5;
    record["chatContextChars"] = 1500;
    record["opacity"] = 0.85;
    record["posY"] = -1;
    record["activePackId"] = "";
    record["equipped"] = {{"head", "hat"}};
    record["extra"] = "ignored";
    auto config = pet_config_from_json(record);
    ASSERT_TRUE(config) << config.error().display();
    ASSERT_TRUE(set_pet_config(*db_, *config));
    // Numbers are stored in their shortest form, so 100 has no decimal part, and an object is
    // stored as compact JSON.
    const std::pair<const char*, const char*> texts[] = {{"scale", "1.25"}, {"posX", "100"}, {"longTaskMinutes", "10.5"}, {"chatContextChars", "1500"},
                                                         {"opacity", "0.85"}, {"posY", "-1"}, {"enabled", "true"}, {"equipped", R"({"head":"hat"})"},
                                                         {"activePackId", ""}, {"instanceBadge", "auto"}};
    for (auto [member, text] : texts) EXPECT_EQ(stored(fmt::format("pet.{}", member)), text) << member;
    EXPECT_FALSE(stored("pet.extra"));
    auto back = get_pet_config(*db_);
    EXPECT_EQ(back->members["scale"], 1.25);
    // The empty text was stored as given; the default is applied on reading, not on saving.
    EXPECT_EQ(back->members["activePackId"], "spirit");

    for (const char* member : {"instanceBadge", "scale"}) {
        nlohmann::json missing = record;
        missing.erase(member);
        // Changes a value that is already stored, so the last check of this test can tell whether
        // a refused record left a trace: posX must still be 100.
        missing["posX"] = 5;
        auto refused = pet_config_from_json(missing);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().detail(), fmt::format("missing field `{}`", member));
    }
    nlohmann::json wrong = record;
    wrong["equipped"] = {{"head", 1}};
    EXPECT_FALSE(pet_config_from_json(wrong));
    wrong = record;
    // The text "true" is the stored form; a record needs a real JSON boolean.
    wrong["enabled"] = "true";
    EXPECT_FALSE(pet_config_from_json(wrong));
    EXPECT_EQ(stored("pet.posX"), "100");
}

TEST(PetNumbers, TextForms) {
    // Written without an exponent at any size: 1e21 becomes a one and 21 zeros. Each text must
    // also read back to the same double.
    const std::pair<double, const char*> forms[] = {{1, "1"}, {-1, "-1"}, {1500, "1500"}, {0.85, "0.85"}, {10.5, "10.5"}, {1e21, "1000000000000000000000"}, {1e-7, "0.0000001"}};
    for (auto [value, text] : forms) {
        EXPECT_EQ(number_text(value), text);
        EXPECT_EQ(parse_number_text(text), value);
    }
    for (const char* bad : {"", "+", "-", "1e", "0x10", "1 ", "nan(1)", "e5", "1,5"}) EXPECT_FALSE(parse_number_text(bad)) << bad;
    // Infinity is read in any case and with either sign. A number too large for a double, such as
    // 1e999, becomes infinity instead of being refused.
    for (const char* inf : {"inf", "-INF", "+infinity", "1e999"}) EXPECT_TRUE(std::isinf(*parse_number_text(inf))) << inf;
}

TEST_F(PetDb, Memories) {
    auto first = create_memory(*db_, {"  likes tea  ", std::nullopt, std::nullopt});
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->content, "likes tea");
    EXPECT_EQ(first->source, "auto");
    EXPECT_FALSE(first->pinned);
    EXPECT_EQ(first->id.size(), 36u);
    // A UUID has 36 characters, and its version digit comes after 8 digits, a hyphen, 4 digits and
    // a hyphen, at index 14.
    EXPECT_EQ(first->id[14], '4');
    // The duplicate is found by the trimmed content. The existing row comes back, and the new
    // source and pin are dropped.
    auto same = create_memory(*db_, {"likes tea", std::string("chat"), true});
    ASSERT_TRUE(same);
    EXPECT_EQ(same->id, first->id);
    EXPECT_FALSE(same->pinned);  // returned unchanged
    EXPECT_EQ(*count_memories(*db_), 1);
    // Content is compared with case, so this is a new row. An empty source that was given is kept;
    // only an absent one becomes "auto".
    auto upper = create_memory(*db_, {"Likes tea", std::string(""), std::nullopt});
    ASSERT_TRUE(upper);
    EXPECT_NE(upper->id, first->id);
    EXPECT_EQ(upper->source, "");
    EXPECT_EQ(create_memory(*db_, {" \t ", std::nullopt, std::nullopt}).error().display(), "参数无效: 记忆内容不能为空");

    // Both in the same second: the pinned one leads whatever its age.
    {
        // The inner block releases the connection's lock before the calls below use the database
        // again.
        auto guard = database::lock_conn(db_->main());
        ASSERT_TRUE((*guard)->execute("UPDATE pet_memory SET created_at = '2000-01-01 00:00:00' WHERE id = ?1", first->id));
    }
    // With neither row pinned the newer one leads, so the pin alone explains the change of order
    // further down.
    EXPECT_EQ(query_memories(*db_)->front().id, upper->id);
    EXPECT_EQ(set_memory_pinned(*db_, first->id, true), true);
    EXPECT_EQ(set_memory_pinned(*db_, first->id, true), true);  // unchanged value still matches
    auto listed = query_memories(*db_);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ(listed->front().id, first->id);
    EXPECT_TRUE(listed->front().pinned);
    EXPECT_EQ(core::dump_json(to_json(listed->front())).substr(0, 7), R"({"id":")");

    EXPECT_EQ(set_memory_pinned(*db_, "missing", true), false);
    EXPECT_EQ(delete_memory(*db_, "missing"), false);
    EXPECT_EQ(delete_memory(*db_, upper->id), true);
    // The result is the number of rows removed: one is left after the delete above, and none the
    // second time.
    EXPECT_EQ(clear_memories(*db_), 1);
    EXPECT_EQ(clear_memories(*db_), 0);

    // A null source counts as absent and unknown members are ignored, but content is required.
    auto input = create_pet_memory_input_from_json(nlohmann::json{{"content", "x"}, {"source", nullptr}, {"other", 1}});
    ASSERT_TRUE(input);
    EXPECT_FALSE(input->source);
    EXPECT_FALSE(create_pet_memory_input_from_json(nlohmann::json{{"source", "s"}}));
}

}  // namespace
}  // namespace tarnlex::pet_pack
