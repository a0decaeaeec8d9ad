// The local git commands through the dispatcher: argument decoding, snake_case records, null
// answers and rejection texts, on a real repository.
#include <gtest/gtest.h>

#include "commands/groups.h"
#include "core/child_process.h"
#include "core/json_utils.h"
#include "ipc/dispatcher.h"
#include "ipc/registrar.h"
#include "ipc/test_transport.h"
#include "support/temp_dir.h"

using namespace tarnlex;
using tarnlex::testing::TempDir;
using tarnlex::testing::write_file;
using nlohmann::json;

namespace {

class GitCommands : public ::testing::Test {
protected:
    TempDir dir;
    std::string repo = (dir / "repo").string();
    ipc::Dispatcher dispatcher;
    std::optional<ipc::TestTransport> transport;

    void SetUp() override {
        std::filesystem::create_directories(repo);
        git({"init", "-q", "-b", "main"});
        git({"config", "user.name", "Test User"});
        git({"config", "user.email", "test@example.invalid"});
        ipc::Registrar reg(dispatcher);
        commands::register_git_commands(reg);
        transport.emplace(dispatcher);
    }
    void git(std::vector<std::string> args) {
        auto cmd = core::hidden_command("git");
        cmd.cwd = repo;
        cmd.args = std::move(args);
        auto out = core::run_hidden(cmd, std::chrono::seconds(30));
        ASSERT_TRUE(out && out->success());
    }
    ipc::Reply call(const std::string& name, json args) { return transport->call(name, std::move(args)); }
};

}  // namespace

TEST_F(GitCommands, RecordsNullAnswersAndRejections) {
    write_file(dir / "repo" / "a.txt", "a\n");
    ASSERT_EQ(call("git_stage_files", {{"projectPath", repo}, {"paths", {"a.txt"}}}).json, "null");
    auto committed = call("git_commit", {{"projectPath", repo}, {"message", "first"}});
    ASSERT_EQ(committed.kind, ipc::Reply::Kind::resolved) << committed.message;
    EXPECT_TRUE(tarnlex::core::parse_json_or_throw(committed.json).is_string());

    write_file(dir / "repo" / "b.txt", "b\n");
    auto status = call("get_git_status", {{"projectPath", repo}});
    ASSERT_EQ(status.kind, ipc::Reply::Kind::resolved) << status.message;
    EXPECT_EQ(tarnlex::core::parse_json_or_throw(status.json),
              tarnlex::core::parse_json_or_throw(R"({"is_repo":true,"branch":"main","ahead":0,"behind":0,
                              "files":[{"path":"b.txt","status":"untracked","staged":false}],
                              "staged_count":0,"modified_count":0,"untracked_count":1})"));

    auto log = call("get_git_log", {{"projectPath", repo}});  // limit and gitRef absent
    ASSERT_EQ(log.kind, ipc::Reply::Kind::resolved) << log.message;
    auto commits = tarnlex::core::parse_json_or_throw(log.json);
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_EQ(commits[0]["message"], "first");
    EXPECT_EQ(commits[0]["author"], "Test User");

    auto branches = tarnlex::core::parse_json_or_throw(call("list_git_branches", {{"projectPath", repo}, {"includeRemote", nullptr}}).json);
    ASSERT_EQ(branches.size(), 1u);
    EXPECT_EQ(branches[0], tarnlex::core::parse_json_or_throw(R"({"name":"main","is_current":true,"is_remote":false,"last_commit":"first",
                                          "upstream":null,"ahead":null,"behind":null})"));

    EXPECT_EQ(call("git_file_at_rev", {{"projectPath", repo}, {"rev", "HEAD"}, {"pathRel", "a.txt"}}).json, "\"a\\n\"");
    EXPECT_EQ(call("git_set_branch_upstream", {{"projectPath", repo}, {"branch", "main"}, {"upstream", ""}}).message,
              "git branch 设置上游失败: fatal: Branch 'main' has no upstream information");

    auto empty = call("git_commit", {{"projectPath", repo}, {"message", "  "}});
    EXPECT_EQ(empty.kind, ipc::Reply::Kind::rejected);
    EXPECT_EQ(empty.message, "提交消息不能为空");
    auto not_repo = call("git_create_branch", {{"projectPath", dir.path().string()}, {"name", "x"}});
    EXPECT_EQ(not_repo.message, "当前目录不是 Git 仓库");
    EXPECT_EQ(call("git_list_remotes", {{"projectPath", dir.path().string()}}).json, "[]");
}
