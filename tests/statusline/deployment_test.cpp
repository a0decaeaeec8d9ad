// Deploying the script into a temporary Claude folder, the statusLine entry and the status record.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api_config/fixture.h"
#include "core/json_utils.h"
#include "core/record_read.h"
#include "ssh/pool.h"
#include "statusline/deployment.h"
#include "statusline/script.h"
#include "support/temp_dir.h"

namespace tarnlex::statusline {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarnlex::testing::read_file;
using tarnlex::testing::write_file;

// Members are built in declaration order, and paths is resolved last, once the temporary Claude
// folder of home is in place. Moving paths above home would ask local_paths() too early. Each test
// gets its own fixture object, so nothing deployed by one test is seen by the next.
class StatuslineDeployment : public ::testing::Test {
protected:
    api_config::testing::ClaudeHome home;
    ssh::SshConnectionPool pool;
    LocalPaths paths = *local_paths();

    // A failed call is recorded as a test failure and replaced by an empty status, so the caller
    // can go on checking fields. The error text is only evaluated when the check fails, so it is
    // not touched on success.
    StatusLineStatus status() {
        auto s = get_status(pool, "local");
        EXPECT_TRUE(s) << s.error();
        return s ? *s : StatusLineStatus{};
    }
    // Read from disk again on each call, so a check sees the file as the last step left it.
    json settings() const { return core::parse_json_or_throw(read_file(paths.settings)); }
    // Matches by name prefix only, next to the settings file. Directory order is unspecified, so a
    // caller should check the size before it relies on an index.
    std::vector<fs::path> settings_backups() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(paths.settings.parent_path()))
            if (e.path().filename().string().starts_with("settings.json.bak.")) out.push_back(e.path());
        return out;
    }
    // The path goes between single quotes without escaping, so this expected text holds for a
    // temporary path that has no single quote in it.
    std::string our_command() const { return "node '" + paths.script.string() + "'"; }
};

TEST_F(StatuslineDeployment, FreshMachineEnableDeploysAndPointsSettingsAtTheScript) {
    // The third argument switches the entry on or off; the fourth is force, which allows another
    // tool's command to be replaced.
    auto s = setup_statusline(pool, "local", true, false);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(read_file(paths.script), embedded_script());
    // The whole document is compared, so a stray extra key in the new settings file would fail
    // here too.
    EXPECT_EQ(settings(), (json{{"statusLine", {{"type", "command"}, {"command", our_command()}}}}));
    auto meta = read_deploy_meta(paths.meta);
    EXPECT_EQ(meta.version, "2.5.0");
    // This digest is what later status calls compare the script file with to find a hand edit.
    EXPECT_EQ(meta.sha256, sha256_hex(embedded_script()));
    EXPECT_GT(meta.deployed_at, 0);
    EXPECT_FALSE(meta.user_managed);
    auto j = to_json(*s);
    // The keys are collected by walking the object because their order is part of the check. They
    // are not alphabetical, so to_json must return a JSON type that keeps insertion order; a plain
    // nlohmann::json would sort them.
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"mode", "enabled", "command", "script_deployed", "script_path", "settings_path",
                                              "bundled_version", "deployed_version", "drift_detected", "user_managed",
                                              "update_available", "command_path_managed"}));
    EXPECT_EQ(j["mode"], "builtin");
    EXPECT_EQ(j["enabled"], true);
    EXPECT_EQ(j["script_deployed"], true);
    EXPECT_EQ(j["deployed_version"], "2.5.0");
    EXPECT_EQ(j["drift_detected"], false);
    EXPECT_EQ(j["update_available"], false);
    EXPECT_EQ(j["command_path_managed"], true);
    // A round trip through text: a key that is written under one name and read under another would
    // be lost here and make the two records differ.
    const auto back = core::read_record<StatusLineStatus>(core::parse_json_or_throw(core::dump_json(j)));
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, *s);

    // Disabling removes the entry only; the script and its meta file stay.
    ASSERT_TRUE(setup_statusline(pool, "local", false, false));
    // The file itself remains, holding an empty object, once its only entry is gone.
    EXPECT_EQ(settings(), json::object());
    EXPECT_TRUE(fs::exists(paths.script));
    EXPECT_TRUE(fs::exists(paths.meta));
    EXPECT_EQ(status().mode, "none");
}

TEST_F(StatuslineDeployment, AnotherToolsCommandNeedsForceAndIsBackedUpFirst) {
    // The model key has nothing to do with the status line; it is here to show that a forced
    // change keeps unrelated settings.
    const json foreign = {{"model", "opus"}, {"statusLine", {{"type", "command"}, {"command", "ccline --x"}}}};
    write_file(paths.settings, core::dump_json(foreign));
    // Switching off is refused as well as switching on, since it would delete an entry that
    // belongs to the other tool. The error carries the found command after the colon, so a caller
    // can show what would be replaced.
    for (bool enable : {true, false}) {
        auto refused = setup_statusline(pool, "local", enable, false);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "THIRD_PARTY_DETECTED:ccline --x");
        EXPECT_EQ(settings(), foreign);
    }
    EXPECT_EQ(status().mode, "third_party");
    // A refusal must come before any backup is made, or each refused attempt would leave a file
    // behind.
    EXPECT_TRUE(settings_backups().empty());

    auto forced = setup_statusline(pool, "local", true, true);
    ASSERT_TRUE(forced) << forced.error();
    EXPECT_EQ(settings()["statusLine"]["command"], our_command());
    EXPECT_EQ(settings()["model"], "opus");
    auto backups = settings_backups();
    ASSERT_EQ(backups.size(), 1u);
    // The backup holds the document from before the change, with the other tool's command still in
    // it.
    EXPECT_EQ(core::parse_json_or_throw(read_file(backups[0])), foreign);
}

TEST_F(StatuslineDeployment, SettingsThatAreNotAnObjectAreRefusedAndKept) {
    // An array is valid JSON but has no place for a statusLine key. The raw text is compared
    // afterwards, because a parsed comparison would miss a mere reformatting.
    write_file(paths.settings, "[1, 2]");
    auto refused = setup_statusline(pool, "local", true, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), paths.settings.string() + " 的顶层不是 JSON 对象，拒绝自动修改（请先手工检查该文件）");
    EXPECT_EQ(read_file(paths.settings), "[1, 2]");
    // Text that does not parse makes the status call itself fail, rather than pass for a machine
    // with no status line.
    write_file(paths.settings, "{broken");
    EXPECT_FALSE(get_status(pool, "local"));
}

TEST_F(StatuslineDeployment, DriftUserManagedAndUpdateFromTheFileAndItsMeta) {
    const std::string old_release = "// older\nconst STATUSLINE_VERSION = \"2.4.1\";\n";
    // As text, 2.10.0 sorts before the bundled 2.5.0; as numbers it is newer. An update offered
    // for this file would mean the parts were compared as characters.
    const std::string newer = "const STATUSLINE_VERSION = \"2.10.0\";\n";
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> meta;  // none: no meta file
        bool drift, user_managed, update;
        std::optional<std::string> version;
    };
    // The version in the meta file is deliberately x: the expected versions below can then only
    // come from the script text. The digest is a parameter, so a case can record a text other than
    // the one on disk.
    auto meta_for = [](const std::string& sha, bool managed) {
        return core::dump_json(json{{"version", "x"}, {"sha256", sha}, {"deployedAt", 1}, {"userManaged", managed}});
    };
    const std::string embedded(embedded_script());
    // Drift means the file differs from the digest in its meta file, or from the bundled text when
    // there is no usable meta file. So old_release counts as drift without a digest, but not with
    // its own. A take-over reports drift even when the digest matches. The update flag is
    // separate: 2.4.1 is below 2.5.0 and sets it, and so does a text with no version line, but a
    // hand edit of the current version does not.
    const Case cases[] = {
        {"as deployed", embedded, meta_for(sha256_hex(embedded), false), false, false, false, "2.5.0"},
        {"edited by hand", embedded + "// mine\n", meta_for(sha256_hex(embedded), false), true, false, false, "2.5.0"},
        {"no meta, same text", embedded, std::nullopt, false, false, false, "2.5.0"},
        {"no meta, unknown text", old_release, std::nullopt, true, false, true, "2.4.1"},
        {"our older release", old_release, meta_for(sha256_hex(old_release), false), false, false, true, "2.4.1"},
        {"newer than ours", newer, meta_for(sha256_hex(newer), false), false, false, false, "2.10.0"},
        {"taken over", embedded, meta_for(sha256_hex(embedded), true), true, true, false, "2.5.0"},
        {"broken meta", embedded, std::string("{nope"), false, false, false, "2.5.0"},
        {"no version line", "console.log(1)\n", meta_for(sha256_hex("console.log(1)\n"), false), false, false, true, std::nullopt},
    };
    for (const auto& c : cases) {
        write_file(paths.script, c.text);
        // The folder is shared by all cases, so the previous meta file has to go first; otherwise
        // "no meta, same text" would be judged by the record of "edited by hand". Removing a file
        // that does not exist is not an error.
        fs::remove(paths.meta);
        if (c.meta) write_file(paths.meta, *c.meta);
        auto s = status();
        // The case name is added to each failure, since the line number is the same for the whole
        // table.
        EXPECT_TRUE(s.script_deployed) << c.name;
        EXPECT_EQ(s.drift_detected, c.drift) << c.name;
        EXPECT_EQ(s.user_managed, c.user_managed) << c.name;
        EXPECT_EQ(s.update_available, c.update) << c.name;
        EXPECT_EQ(s.deployed_version, c.version) << c.name;
    }
}

TEST_F(StatuslineDeployment, UpdateKeepsAHandEditAsideAndClearsTheTakeOver) {
    ASSERT_TRUE(setup_statusline(pool, "local", true, false));
    write_file(paths.script, "// my own line\n");
    // With the mark set, the update below shows that an explicit request overrides the take-over,
    // unlike the refresh at startup.
    ASSERT_TRUE(set_user_managed(pool, "local", true));
    auto updated = update_script(pool, "local");
    ASSERT_TRUE(updated) << updated.error();
    // The user's text is copied to the backup path before the bundled script overwrites it, so the
    // edit can still be recovered.
    EXPECT_EQ(read_file(paths.script_backup), "// my own line\n");
    EXPECT_EQ(read_file(paths.script), embedded_script());
    // The mark is checked in the meta file as well as in the returned status, because the next
    // call reads it from disk.
    EXPECT_FALSE(read_deploy_meta(paths.meta).user_managed);
    EXPECT_FALSE(updated->drift_detected);
    EXPECT_FALSE(updated->user_managed);
}

TEST_F(StatuslineDeployment, TakeOverIsLocalOnlyAndStopsTheStartupRefresh) {
    ASSERT_TRUE(setup_statusline(pool, "local", true, false));
    // No host was ever connected to this pool, and the error still speaks of the unsupported mark,
    // so the refusal rests on the kind of workspace and not on a failed connection.
    auto remote = set_user_managed(pool, "remote:h", true);
    ASSERT_FALSE(remote);
    EXPECT_EQ(remote.error(), "远程 workspace 不支持脚本接管标记");
    // The refused remote call must not fall through to the local meta file.
    EXPECT_FALSE(read_deploy_meta(paths.meta).user_managed);

    auto marked = set_user_managed(pool, "local", true);
    ASSERT_TRUE(marked) << marked.error();
    EXPECT_TRUE(marked->user_managed);
    // The script text has not changed since deployment; the mark alone turns drift on.
    EXPECT_TRUE(marked->drift_detected);
    const std::string older = "const STATUSLINE_VERSION = \"1.0.0\";\n";
    // Version 1.0.0 is below the bundled 2.5.0, so a newer text is at hand and the file must still
    // be left as it is.
    write_file(paths.script, older);
    refresh_builtin_script();
    EXPECT_EQ(read_file(paths.script), older);
}

// Every release reads the meta file back by these keys, in the order they have always been written.
TEST_F(StatuslineDeployment, MetaFileKeysInTheirOrder) {
    ASSERT_TRUE(setup_statusline(pool, "local", true, false));
    ASSERT_TRUE(set_user_managed(pool, "local", true));
    // ordered_json keeps the keys as they stand in the file. A plain json would sort them to
    // deployedAt, sha256, userManaged, version and hide a change of order.
    auto meta = nlohmann::ordered_json::parse(read_file(paths.meta));
    std::vector<std::string> keys;
    for (const auto& [key, value] : meta.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "sha256", "deployedAt", "userManaged"}));
    EXPECT_EQ(meta["version"], "2.5.0");
    EXPECT_EQ(meta["sha256"], sha256_hex(embedded_script()));
    EXPECT_TRUE(meta["deployedAt"].is_number_integer());
    EXPECT_EQ(meta["userManaged"], true);
    // The first four characters are the brace, a line break and two spaces, which pins the
    // indented layout as opposed to a single line.
    EXPECT_EQ(read_file(paths.meta).substr(0, 4), "{\n  ");
}

TEST_F(StatuslineDeployment, StartupRefreshReplacesOnlyAnUntouchedOlderRelease) {
    ASSERT_TRUE(setup_statusline(pool, "local", true, false));
    // A hand edit stays.
    write_file(paths.script, std::string(embedded_script()) + "// mine\n");
    // The digest in the meta file is still that of the bundled text, so the added line makes file
    // and record disagree and the refresh keeps its hands off.
    refresh_builtin_script();
    EXPECT_EQ(read_file(paths.script), std::string(embedded_script()) + "// mine\n");

    // Our own older release (its digest in the meta file) is brought up to date.
    const std::string older = "const STATUSLINE_VERSION = \"2.4.0\";\n";
    write_file(paths.script, older);
    // Only the digest is written, so the reader also has to cope with a meta file that lacks the
    // other keys. The matching digest is what marks the text as one that was deployed and not
    // edited.
    write_file(paths.meta, core::dump_json(json{{"sha256", sha256_hex(older)}}));
    refresh_builtin_script();
    EXPECT_EQ(read_file(paths.script), embedded_script());
    EXPECT_EQ(read_deploy_meta(paths.meta).sha256, sha256_hex(embedded_script()));

    // The same text without a digest gets a fresh meta file; a switched-off status line is left alone.
    fs::remove(paths.meta);
    // The script already equals the bundled text here, so only the missing record is written.
    refresh_builtin_script();
    EXPECT_EQ(read_deploy_meta(paths.meta).version, "2.5.0");
    ASSERT_TRUE(setup_statusline(pool, "local", false, false));
    // Script and meta are the same pair that was replaced above. The one difference is the removed
    // statusLine entry, so that is what holds the refresh back.
    write_file(paths.script, older);
    write_file(paths.meta, core::dump_json(json{{"sha256", sha256_hex(older)}}));
    refresh_builtin_script();
    EXPECT_EQ(read_file(paths.script), older);
}

TEST(StatuslineCommandPath, WhichScriptTheCommandRuns) {
    const fs::path script = "/home/u/.claude/extensions/cc_quota_statusline.js";
    struct Case {
        std::optional<std::string> command;
        bool managed;
    };
    // A command counts as managed unless it names a file called cc_quota_statusline.js at some
    // other path. So no command, another tool and the -wrapper name all give true, while the
    // .claude-2 folder gives false. The path may be bare, in double quotes or in single quotes,
    // and the empty "" argument is skipped. In the last case the shell joins the pieces to
    // /home/it's/x"y/, which is not the expected folder.
    const Case cases[] = {
        {std::nullopt, true},
        {"ccline", true},
        {"node \"/home/u/.claude/extensions/cc_quota_statusline.js\"", true},
        {"node \"/home/u/.claude-2/extensions/cc_quota_statusline.js\"", false},
        {"node /home/u/.claude/extensions/cc_quota_statusline.js  ", true},
        {"node /other/cc_quota_statusline.js --flag", false},
        {"run cc_quota_statusline.js-wrapper", true},
        {"node \"\" /home/u/.claude/extensions/cc_quota_statusline.js", true},
        {"node '/home/u/.claude/extensions/cc_quota_statusline.js'", true},
        {"node '/home/u/.claude-2/extensions/cc_quota_statusline.js'", false},
        {"node '/home/it'\\''s/x\"y/cc_quota_statusline.js'", false},
    };
    for (const auto& c : cases) EXPECT_EQ(command_path_managed(c.command, script), c.managed) << c.command.value_or("<none>");
    // Backslashes and forward slashes count as the same separator, so a Windows command matches a
    // path written with slashes.
    EXPECT_TRUE(command_path_managed("node \"C:\\u\\cc_quota_statusline.js\"", "C:/u/cc_quota_statusline.js"));
    // The dollar sign, backtick and double quote are literal inside single quotes, and '\'' stands
    // for one single quote, so the unquoted text equals the path on the right.
    EXPECT_TRUE(command_path_managed("node '/home/it'\\''s/x\"$y`/cc_quota_statusline.js'", "/home/it's/x\"$y`/cc_quota_statusline.js"));
    EXPECT_EQ(statusline::mode_of(std::nullopt), "none");
    // The second argument is a whole file name that replaces the last part of the path; it is not
    // appended to it.
    EXPECT_EQ(path_with_suffix("/a/b/settings.json", "settings.json.bak.1"), fs::path("/a/b/settings.json.bak.1"));
}

}  // namespace
}  // namespace tarnlex::statusline
