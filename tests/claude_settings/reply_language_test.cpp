// Reply language, the one-time Chinese default and the PreCompact hook, with the hook script run
// under the real node.
#include <fmt/format.h>

#include "claude_settings/fixture.h"
#include "claude_settings/reply_language.h"
#include "core/json_utils.h"
#include "database/settings.h"

namespace tarnlex::claude_settings::test {
namespace {

namespace fs = std::filesystem;
using tarnlex::testing::read_file;
using tarnlex::testing::write_file;

// Follows one setting through the three places that must agree: the language member of
// settings.json, the PreCompact entry with its script on disk, and the settled flag in the
// database. Setting a language fills all three, clearing removes the first two but still settles,
// and the default for Chinese interfaces applies only while no language is set and the flag is
// absent. The fixture's helpers build the expected entry and read the state afresh on each call,
// so they can be used before and after a change. The last test runs the installed script itself.
class ReplyLanguageTest : public ClaudeSettingsTest {
protected:
    fs::path script() const { return config() / "hooks" / std::string(kCompactScriptName); }
    json entry() const { return compact_hook_entry(script()); }
    std::optional<std::string> settled() {
        // Two layers: the read may fail, and the setting may be missing. Both come out as nullopt
        // here, so a failed read looks like an unsettled flag.
        auto v = database::get_setting(db(), db().read(), kReplyLanguageSettledSetting);
        return v ? *v : std::nullopt;
    }
    json pre_compact() const {
        auto doc = read_settings();
        // A missing PreCompact gives a null value, which differs from an empty array. The document
        // is a local copy, so the null `hooks` that operator[] may add does not reach the file.
        return doc["hooks"].contains("PreCompact") ? doc["hooks"]["PreCompact"] : json();
    }
};

TEST_F(ReplyLanguageTest, ValuesAreTrimmedAndValidated) {
    const std::string forty(40, 'x');
    struct Case {
        std::optional<std::string> value;
        std::string error;  // "" when accepted
        std::optional<std::string> stored;
    };
    // Trimming comes before validation: the newline at the end of the first value is dropped,
    // while the one inside the second is refused. A hex escape runs on through every hex digit, so
    // the letter after \x7f or \x85 must not be one; the i of "ish" ends it.
    const Case cases[] = {
        {"  English\n", "", "English"},
        {"Eng\nlish", "语言名称不能包含换行或控制字符", std::nullopt},
        {"Eng\x7fish", "语言名称不能包含换行或控制字符", std::nullopt},
        {"Eng\xc2\x85ish", "语言名称不能包含换行或控制字符", std::nullopt},  // U+0085
        {forty, "", forty},
        {forty + "y", "语言名称过长（最多 40 个字符）", std::nullopt},
        {" 日本語", "", "日本語"},
        {"   ", "", std::nullopt},
        {std::nullopt, "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<null>"));
        // Rewritten for each case, so that a refused value has an old language to leave alone and
        // an accepted one has another member to keep.
        write_settings({{"language", "Before"}, {"model", "m"}});
        auto set = set_reply_language(&db(), c.value);
        if (!c.error.empty()) {
            ASSERT_FALSE(set);
            EXPECT_EQ(set.error(), c.error);
            EXPECT_EQ(read_settings()["language"], "Before");
            continue;
        }
        ASSERT_TRUE(set) << set.error();
        EXPECT_EQ(set->value, c.stored);
        // The hook follows the language: installed when one is stored, gone when the value is
        // blank or null.
        EXPECT_EQ(set->compact_hook_installed, c.stored.has_value());
        EXPECT_EQ(read_settings()["model"], "m");
        EXPECT_EQ(read_settings().contains("language"), c.stored.has_value());
    }
    // Forty Chinese characters count as forty.
    std::string chinese;
    // Each of these characters takes three bytes in UTF-8, so the accepted text is 120 bytes long.
    // A limit counted in bytes would refuse it.
    for (int i = 0; i < 40; ++i) chinese += "中";
    EXPECT_TRUE(set_reply_language(&db(), chinese));
    EXPECT_FALSE(set_reply_language(&db(), chinese + "中"));
}

TEST_F(ReplyLanguageTest, ClearingWithoutSettingsCreatesNothingButSettles) {
    // A script left without any settings file must still be deleted by clearing.
    write_file(script(), "stale");
    auto cleared = set_reply_language(&db(), "  ");
    ASSERT_TRUE(cleared) << cleared.error();
    EXPECT_FALSE(fs::exists(settings_path()));
    EXPECT_FALSE(fs::exists(script()));
    EXPECT_EQ(settled(), "1");
}

TEST_F(ReplyLanguageTest, ReadingTheLanguage) {
    struct Case {
        json language;
        std::optional<std::string> value;
    };
    // Strings are trimmed, and blank ones count as no language, as does null. Other kinds are
    // given as their JSON text, so the number 5 reads as "5".
    for (const auto& c : {Case{5, "5"}, Case{" 中文 ", "中文"}, Case{"  ", std::nullopt}, Case{nullptr, std::nullopt},
                          Case{json::array({"x"}), R"(["x"])"}}) {
        write_settings({{"language", c.language}});
        EXPECT_EQ(*read_settings_language(settings_path()), c.value) << core::dump_json(c.language);
    }
    write_settings_text("{bad");
    // A file that does not parse is an error, not an absent language.
    EXPECT_FALSE(get_reply_language());
}

TEST_F(ReplyLanguageTest, DefaultOnlyForTheFiveChineseTags) {
    struct Case {
        const char* ui;
        bool applied;
    };
    // Tags match after trimming and without regard to case, so " ZH-CN " counts. The underscore in
    // zh_CN is not taken for a hyphen, and the traditional variants are left out.
    const Case cases[] = {{" ZH-CN ", true}, {"zh", true},        {"zh-sg", true},   {"zh-Hans", true},
                          {"zh-hans-cn", true}, {"zh-TW", false}, {"zh-hant", false}, {"zh_CN", false},
                          {"en", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ui);
        // Both traces of an applied default have to go, because either a set language or the
        // settled flag would keep the next case from applying it.
        fs::remove(settings_path());
        database::delete_setting(db().main(), kReplyLanguageSettledSetting);
        ASSERT_TRUE(apply_reply_language_default(&db(), c.ui));
        if (c.applied) {
            EXPECT_EQ(read_settings()["language"], "简体中文");
            EXPECT_EQ(settled(), "1");
            EXPECT_EQ(pre_compact(), json::array({entry()}));
        } else {
            EXPECT_FALSE(fs::exists(settings_path()));
            EXPECT_EQ(settled(), std::nullopt);  // a later Chinese start may still apply it
        }
    }
}

TEST_F(ReplyLanguageTest, DefaultRespectsASetLanguageAndTheSettledFlag) {
    write_settings({{"language", "English"}});
    // The language already chosen stays, yet the call settles the question, so removing it later
    // does not bring the default in.
    ASSERT_TRUE(apply_reply_language_default(&db(), "zh-CN"));
    EXPECT_EQ(read_settings()["language"], "English");
    EXPECT_EQ(settled(), "1");

    // Settled (for instance by clearing): never again.
    write_settings(json::object());
    ASSERT_TRUE(apply_reply_language_default(&db(), "zh-CN"));
    EXPECT_FALSE(read_settings().contains("language"));

    database::delete_setting(db().main(), kReplyLanguageSettledSetting);
    write_settings_text("[]");
    // The refused write must leave the flag unset; otherwise the default would be lost without
    // having been applied.
    auto refused = apply_reply_language_default(&db(), "zh");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("的顶层不是 JSON 对象"), std::string::npos);
    EXPECT_EQ(settled(), std::nullopt);
}

TEST_F(ReplyLanguageTest, HookIsIdempotentAndKeepsUserGroups) {
    const json other = {{"type", "command"}, {"command", "echo mine"}};
    // Names another folder than script(), yet is expected to be removed from the user's group
    // below, so a full path match is not what identifies our command.
    const json ours_stale = {{"type", "command"}, {"command", "node \"/old/hooks/tarnlex-compact-language.cjs\""}};
    const json user_group = {{"matcher", "manual"}, {"hooks", json::array({other, ours_stale})}};
    const json empty_group = {{"hooks", json::array()}};
    write_settings({{"hooks", {{"PreCompact", json::array({user_group, empty_group, ours_stale, entry()})},
                               {"Stop", json::array({1})}}}});
    // ours_stale sits directly in the array (no `hooks`), so it is no group of ours and stays.
    ASSERT_TRUE(set_reply_language(&db(), "Deutsch"));
    json expected_user = user_group;
    // Only our command leaves the mixed group; its matcher and the user's own command stay. The
    // group that was empty from the start is not tidied away either.
    expected_user["hooks"] = json::array({other});
    EXPECT_EQ(pre_compact(), json::array({expected_user, empty_group, ours_stale, entry()}));
    EXPECT_EQ(read_settings()["hooks"]["Stop"], json::array({1}));
    EXPECT_EQ(read_file(script()), compact_script());

    // In line already: the file is not written again.
    const auto before = fs::last_write_time(settings_path());
    const std::string text = read_file(settings_path());
    // Only the script is out of line here, so the sync has to repair it without touching
    // settings.json.
    write_file(script(), "edited by hand");
    ASSERT_TRUE(sync_compact_hook());
    EXPECT_EQ(read_file(settings_path()), text);
    EXPECT_EQ(fs::last_write_time(settings_path()), before);
    EXPECT_EQ(read_file(script()), compact_script());  // a hand edit is replaced

    // Two copies become one.
    auto doc = read_settings();
    doc["hooks"]["PreCompact"].push_back(entry());
    write_settings(doc);
    ASSERT_TRUE(sync_compact_hook());
    EXPECT_EQ(pre_compact(), json::array({expected_user, empty_group, ours_stale, entry()}));

    // Clearing removes only ours; a PreCompact holding nothing else goes, `hooks` stays.
    ASSERT_TRUE(set_reply_language(&db(), std::nullopt));
    EXPECT_EQ(pre_compact(), json::array({expected_user, empty_group, ours_stale}));
    EXPECT_FALSE(fs::exists(script()));
    write_settings({{"language", "x"}, {"hooks", {{"PreCompact", json::array({entry()})}}}});
    // An empty string clears just as nullopt does above.
    ASSERT_TRUE(set_reply_language(&db(), ""));
    EXPECT_EQ(read_settings(), json({{"hooks", json::object()}}));
}

TEST_F(ReplyLanguageTest, HooksOfTheWrongKindKeepTheLanguageButNotTheHook) {
    write_settings({{"hooks", "text"}});
    // The call succeeds although the hook could not be placed: the language is saved, the foreign
    // `hooks` value is kept, and the flag in the result tells the caller. Calling the sync
    // directly reports the reason as an error.
    auto set = set_reply_language(&db(), "English");
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(read_settings(), json({{"hooks", "text"}, {"language", "English"}}));
    EXPECT_FALSE(set->compact_hook_installed);
    EXPECT_EQ(sync_compact_hook().error(), "settings.json 的 hooks 不是对象，拒绝自动修改（请先手工检查该文件）");
    write_settings({{"language", "x"}, {"hooks", {{"PreCompact", 1}}}});
    EXPECT_EQ(sync_compact_hook().error(), "settings.json 的 hooks.PreCompact 不是数组，拒绝自动修改（请先手工检查该文件）");
    // Replaces the whole document, so the PreCompact of the wrong kind is gone and the sync can
    // install the entry.
    write_settings({{"language", 5}});
    ASSERT_TRUE(sync_compact_hook());
    EXPECT_TRUE(get_reply_language()->compact_hook_installed);  // a number reads as "5"
}

TEST_F(ReplyLanguageTest, CompactScriptPrintsTheFirstLanguageThatCounts) {
    // Writes both the script and the user settings it falls back to.
    ASSERT_TRUE(set_reply_language(&db(), "Deutsch"));
    const fs::path project = root() / "project";
    // Repeats the script's sentence word for word, so a change of wording there needs the same
    // change here.
    auto sentence = [](const std::string& lang) {
        return fmt::format("Write the entire summary in {}: every section heading, explanation, task and next step. "
                           "When listing the user's messages, quote them verbatim in their original language instead "
                           "of translating them. Keep code identifiers, file paths, commands and error messages in "
                           "their original form.",
                           lang);
    };
    auto run = [&](const std::string& input) {
        // The variable names a folder without settings, so finding Deutsch shows that the script
        // locates the user settings from its own path. Each run must also exit with 0, even when
        // its input is unusable.
        auto r = run_node(script(), input, {{"CLAUDE_CONFIG_DIR", "/nowhere"}});
        EXPECT_EQ(r.code, 0) << r.err;
        return r.out;
    };
    const std::string input = core::dump_json(json{{"cwd", project.string()}, {"trigger", "auto"}});
    EXPECT_EQ(run(input), sentence("Deutsch"));  // the user settings next to the hooks folder
    // Without readable input there is no cwd to look in, which leaves the user settings.
    EXPECT_EQ(run("not json"), sentence("Deutsch"));

    write_file(project / ".claude" / "settings.json", R"({"language":"Français"})");
    // The project's language now goes before the user's Deutsch.
    EXPECT_EQ(run(input), sentence("Français"));
    // The local file wins; one that does not count (control character, not a string, blank,
    // broken) is skipped; a byte-order mark is dropped.
    for (const std::string local : {R"({"language":"a\u0007b"})", R"({"language":5})", R"({"language":"  "})", "{bad"}) {
        write_file(project / ".claude" / "settings.local.json", local);
        // Skipping a local value means going on to the next file, not giving up: with 5 in the
        // local file the project's Français is printed.
        EXPECT_EQ(run(input), sentence("Français")) << local;
    }
    // The three bytes in front are the UTF-8 byte-order mark, which JSON.parse would reject. The
    // blanks around the name are trimmed as well.
    write_file(project / ".claude" / "settings.local.json", "\xEF\xBB\xBF{\"language\":\" 한국어 \"}");
    EXPECT_EQ(run(input), sentence("한국어"));

    write_settings(json::object());
    fs::remove_all(project);
    // With no language in any of the three files the script prints nothing and still succeeds.
    EXPECT_EQ(run(input), "");
}

}  // namespace
}  // namespace tarnlex::claude_settings::test
