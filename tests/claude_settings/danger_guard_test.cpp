// The guard's entry in settings.json, and the script's rules under the real node.
#include <future>

#include "claude_settings/danger_guard.h"
#include "claude_settings/fixture.h"
#include "claude_settings/settings_document.h"
#include "core/child_process.h"
#include "core/json_utils.h"

namespace tarnlex::claude_settings::test {
namespace {

namespace fs = std::filesystem;
using tarnlex::testing::read_file;

class DangerGuardTest : public ClaudeSettingsTest {
protected:
    fs::path script() const { return config() / "hooks" / std::string(kGuardScriptName); }
    // The expected group for this test's script path. EntryHasTheHookShape pins its literal form,
    // which lets the other tests compare against entry() itself.
    json entry() const { return guard_hook_entry(script()); }
};

TEST_F(DangerGuardTest, EntryHasTheHookShape) {
    EXPECT_EQ(entry(), core::parse_json_or_throw(R"({"matcher":"Bash|PowerShell","hooks":[{"type":"command","timeout":130000,
        "command":"node ')" + script().string() + R"('"}]})"));
}

// The hook command reaches the script through the shell that runs it, whatever its path holds.
TEST(NodeCommand, PathsStayOneWord) {
    // Each path holds something the shell would act on if left unquoted or wrongly quoted: a
    // blank, a double quote, a variable, a command substitution, or the single quote that would
    // end the quoting early.
    for (std::string path : {"/plain/x.cjs", "/a b/x.cjs", "/q\"uote/x.cjs", "/d$HOME/x.cjs", "/b`id`/x.cjs", "/it's/x.cjs",
                             "/-n/x.cjs"}) {
        SCOPED_TRACE(path);
        const std::string command = node_command(path);
        ASSERT_TRUE(command.starts_with("node "));
        // Cuts off the five characters of "node " and lets the shell print the rest. If the path
        // fell apart into words, printf would repeat %s and join them without the blank: /a
        // b/x.cjs would come out as /ab/x.cjs, so the comparison catches it.
        auto out = core::run_hidden(core::Command{"sh", {"-c", "printf %s " + command.substr(5)}}, std::chrono::seconds(10));
        ASSERT_TRUE(out);
        EXPECT_EQ(out->stdout_data, path);
    }
}

TEST_F(DangerGuardTest, InstallTwiceLeavesOneGroupAtTheEnd) {
    const json other = {{"matcher", "Write"}, {"hooks", json::array({{{"type", "command"}, {"command", "lint"}}})}};
    // Its guard command names another folder, /x, so the old entry has to be recognised by the
    // script's file name and not by the full path of this installation.
    const json mixed = {{"matcher", "Bash"},
                        {"hooks", json::array({{{"type", "command"}, {"command", "node /x/dangerous-command-guard.cjs"}},
                                               {{"type", "command"}, {"command", "audit"}}})}};
    write_settings({{"model", "m"}, {"hooks", {{"PreToolUse", json::array({mixed, other})}, {"Stop", json::array()}}}});
    ASSERT_TRUE(install_danger_guard());
    // The second install must replace the first one's group; a plain append would leave two
    // entries and fail the comparison below.
    ASSERT_TRUE(install_danger_guard());
    auto doc = read_settings();
    // The user group holding the guard goes whole, with its other hook.
    EXPECT_EQ(doc["hooks"]["PreToolUse"], json::array({other, entry()}));
    // Other events and other top-level keys pass through the rewrite unchanged, even an empty
    // array.
    EXPECT_EQ(doc["hooks"]["Stop"], json::array());
    EXPECT_EQ(doc["model"], "m");
    EXPECT_EQ(read_file(script()), guard_script());
    EXPECT_TRUE(is_guard_installed());

    ASSERT_TRUE(uninstall_danger_guard());
    // Only the guard's group goes. The mixed group was already dropped by the install and does not
    // come back.
    EXPECT_EQ(read_settings()["hooks"]["PreToolUse"], json::array({other}));
    EXPECT_FALSE(is_guard_installed());
    EXPECT_FALSE(fs::exists(script()));  // nothing runs it any more

    write_settings({{"hooks", {{"PreToolUse", json::array({entry()})}}}});
    ASSERT_TRUE(uninstall_danger_guard());
    EXPECT_EQ(read_settings(), json({{"hooks", {{"PreToolUse", json::array()}}}}));  // an emptied array stays
}

TEST_F(DangerGuardTest, RefusalsLeaveTheFileUntouched) {
    ASSERT_TRUE(uninstall_danger_guard());
    // Uninstalling where there is no settings file succeeds without making one.
    EXPECT_FALSE(fs::exists(settings_path()));  // nothing created
    struct Case {
        std::string text;
        std::string error;
    };
    // Each text is wrong one level deeper than the one before: the top level, then hooks, then
    // PreToolUse. The last is not JSON at all; its empty error means the message is not compared,
    // only that the install fails.
    const Case cases[] = {
        {"[]", settings_path().string() + " 的顶层不是 JSON 对象，拒绝自动修改（请先手工检查该文件）"},
        {R"({"hooks":[]})", "settings.json 的 hooks 不是对象，拒绝自动修改（请先手工检查该文件）"},
        {R"({"hooks":{"PreToolUse":{}}})", "settings.json 的 hooks.PreToolUse 不是数组，拒绝自动修改（请先手工检查该文件）"},
        {"{broken", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write_settings_text(c.text);
        auto installed = install_danger_guard();
        ASSERT_FALSE(installed);
        if (!c.error.empty()) {
            EXPECT_EQ(installed.error(), c.error);
        }
        // Compared as raw text, so even a rewrite that only changed the formatting would fail.
        EXPECT_EQ(read_file(settings_path()), c.text);
        EXPECT_FALSE(is_guard_installed());
    }
}

TEST_F(DangerGuardTest, InstalledStateAndStartupRefresh) {
    // A byte-order mark does not hide an installed guard.
    write_settings_text("\xEF\xBB\xBF" + core::dump_json(json({{"hooks", {{"PreToolUse", json::array({entry()})}}}})));
    EXPECT_TRUE(is_guard_installed());
    // The settings still hold the entry, so the refresh must bring the stale script up to the
    // shipped text.
    tarnlex::testing::write_file(script(), "old version");
    refresh_installed_guard();
    EXPECT_EQ(read_file(script()), guard_script());

    // With the entry gone from the settings the guard counts as not installed, whatever lies in
    // the hooks folder.
    write_settings(json::object());
    fs::remove(script());
    refresh_installed_guard();
    EXPECT_FALSE(fs::exists(script()));  // not installed: nothing written
}

// The rules, each with a hit and a near miss. The application is not running here (nothing
// claims the request), so a hit is refused after the pick-up limit.
TEST_F(DangerGuardTest, RulesUnderNode) {
    // Every hit has to wait out the pick-up limit, so 30 ms keeps the table quick.
    const fs::path guard = guard_script_with_timings(root(), 30, 5000);
    struct Case {
        std::string command;
        std::string rule;  // "" when nothing matches
    };
    // Where several rules could fit, one is reported and the table fixes which. The first command
    // also has -rf but is reported for --no-preserve-root, and rm -rf build gets the forced rule,
    // not the general recursive one. The near misses differ in one detail: git clean -n has no -f,
    // and chmod -r is not -R.
    const Case cases[] = {
        {"sudo rm -rf / --no-preserve-root", "rm 关闭根目录保护（--no-preserve-root），可删除整个系统"},
        {"echo --no-preserve-root", ""},
        {"rm -rf build", "rm 递归强制删除（-rf），删除的目录/文件不进回收站、不可恢复"},
        {"rm -r -f build", "rm 递归强制删除（-rf），删除的目录/文件不进回收站、不可恢复"},
        {"rm --recursive --force x", "rm 递归强制删除（-rf），删除的目录/文件不进回收站、不可恢复"},
        {"rm -f build.log", ""},
        {"rm -r build", "递归删除目录树（Remove-Item -Recurse / rm -r 等），删除整个目录"},
        {"Remove-Item x -Recurse -Force", "递归删除目录树（Remove-Item -Recurse / rm -r 等），删除整个目录"},
        {"format c:", "format 格式化磁盘分区，会清空整个盘"},
        {"clang-format src", ""},
        {"mkfs.ext4 /dev/sdb1", "mkfs 重建文件系统，会清空目标设备"},
        {"dd if=/dev/zero of=/dev/sda", "dd 直接写入块设备（of=/dev/...），会覆盖磁盘数据"},
        {"dd if=a of=b.img", ""},
        {"cat x > /dev/sda", "重定向写入块设备（> /dev/sd..），会破坏磁盘"},
        {"echo x > /dev/null", ""},
        {":(){ :|:& };:", "Fork 炸弹，会耗尽系统进程导致死机"},
        {"psql -c 'DROP TABLE users'", "SQL DROP/TRUNCATE，会删表/删库/清空表数据"},
        {"echo drop the table", ""},
        {"del /s *.tmp", "del /s 递归删除子目录下所有文件"},
        {"rd /s /q build", "rd /s（rmdir /s）递归删除整个目录树"},
        {"[System.IO.Directory]::Delete('x', $true)",
         "PowerShell 调用 .NET 删除方法（DeleteDirectory / Directory.Delete 等）"},
        {"git clean -f -d", "git clean -fd 删除所有未跟踪文件/目录，不进回收站"},
        {"git clean -fdx", "git clean -fd 删除所有未跟踪文件/目录，不进回收站"},
        {"git clean -n", ""},
        {"git reset --hard HEAD~1", "git reset --hard 丢弃所有未提交改动，不可恢复"},
        {"git reset --soft HEAD~1", ""},
        {"chmod -R 000 x", "chmod -R 000 递归移除所有权限，会导致目录不可访问"},
        {"chmod -r 000 x", ""},
        {"   ", ""},
    };
    // Independent runs: started together, checked in order.
    std::vector<std::future<NodeRun>> runs;
    // The reference capture is sound because c names an element of cases, not a loop copy. cases
    // and guard are declared before runs, and the futures wait in their destructors, so both
    // outlive every task.
    for (const auto& c : cases) runs.push_back(std::async(std::launch::async, [&] { return run_node(guard, bash_call(c.command)); }));
    // runs[i] belongs to cases[i], as the futures were pushed in table order.
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.command);
        auto run = runs[i].get();
        if (c.rule.empty()) {
            EXPECT_EQ(run.code, 0) << run.err;
            EXPECT_EQ(run.err, "");
            continue;
        }
        EXPECT_EQ(run.code, 2);
        // rfind with position 0 tests only the start of the text, so this is a prefix check: the
        // message must open with the refusal, the rule and then the command exactly as given.
        EXPECT_EQ(run.err.rfind("🛑 该删除已被「危险命令防护」拦截，用户未批准执行。\n命中规则：" + c.rule + "\n命令：" +
                                    c.command + "\n\n【重要，必须遵守】不要再尝试用其它命令",
                                0),
                  0u)
            << run.err;
        EXPECT_NE(run.err.find("或放弃本次删除）。"), std::string::npos);
    }
    // Input that does not parse, or holds no command, lets the call through without asking.
    for (const std::string input : {"not json", "{}", R"({"tool_input":{"command":""}})", R"({"tool_input":{"command":5}})"}) {
        // The text goes to the script as it stands, without bash_call, to reach inputs that helper
        // cannot build. A command that is a number, such as 5, counts as no command.
        auto run = run_node(guard, input);
        EXPECT_EQ(run.code, 0) << input << run.err;
    }
    // is_empty throws if the folder does not exist, so this also shows that the hits did create
    // it.
    EXPECT_TRUE(fs::is_empty(runtime_dir() / "tarnlex-danger-guard"));  // every unclaimed request was taken back
}

}  // namespace
}  // namespace tarnlex::claude_settings::test
