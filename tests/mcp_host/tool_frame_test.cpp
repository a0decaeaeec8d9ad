// The frame every tool shares: the tag rule of relayed failures, the argument helpers, the scope
// gates and ping's answer.
#include <gtest/gtest.h>

#include "mcp_host/fixture.h"
#include "mcp_host/tool_dispatch.h"
#include "mcp_host/tool_frame.h"

namespace tarnlex::mcp_host {
namespace {

using json = nlohmann::json;

TEST(ToolFrame, TaggedTextsBecomeKinds) {
    struct Case {
        std::string text, kind, message;
    };
    // A tag counts only in lower case and at the very start. White space after it is skipped,
    // including the full-width space U+3000, but none is required and trailing blanks stay. Text
    // without a valid tag becomes kind "error" with nothing cut off, whereas "[error] boom" loses
    // its tag.
    const std::vector<Case> cases = {
        {"[timeout]   page did not settle  ", "timeout", "page did not settle  "},
        {"[notfound]#x", "notfound", "#x"},
        {"[denied] no", "denied", "no"},
        {"[blocked] rm -rf", "blocked", "rm -rf"},
        {"[approval] queued", "approval", "queued"},
        {"[unsupported] nope", "unsupported", "nope"},
        {"[error] boom", "error", "boom"},
        {"[Timeout] other case", "error", "[Timeout] other case"},
        {"plain failure", "error", "plain failure"},
        {" [timeout] not at the start", "error", " [timeout] not at the start"},
        {"[timeout]\u3000全角空格", "timeout", "全角空格"},
    };
    for (const auto& c : cases) {
        auto f = split_error_kind(c.text);
        EXPECT_EQ(f.kind, c.kind) << c.text;
        EXPECT_EQ(f.message, c.message) << c.text;
    }
}

TEST(ToolFrame, RequiredTextsAndTheScopeGates) {
    const json args = {{"path", "  a b  "}, {"blank", " \t "}, {"number", 3}};
    // Trimming only decides whether a text is blank; the value itself is returned with its spaces.
    EXPECT_EQ(require_str_arg(args, "path").value(), "  a b  ");
    // A blank text, a wrong type and an absent key all give the same message.
    for (const char* key : {"blank", "number", "missing"}) {
        auto missing = require_str_arg(args, key);
        ASSERT_FALSE(missing) << key;
        EXPECT_EQ(missing.error().kind, "error");
        EXPECT_EQ(missing.error().message, std::string("缺少必填参数 ") + key);
    }
    // Arguments that are no object give a failure instead of an exception.
    EXPECT_FALSE(require_str_arg(nullptr, "path"));
    EXPECT_FALSE(require_str_arg(json::array({"path"}), "path"));

    json x = 1.5;
    EXPECT_TRUE(has_number_arg(&x));
    json s = "1";
    EXPECT_FALSE(has_number_arg(&s));
    // A null pointer stands for an argument that was not given.
    EXPECT_FALSE(has_number_arg(nullptr));
    EXPECT_EQ(ok_or_failure(std::nullopt, {kind::kNotFound, "gone"}).error().message, "gone");
    EXPECT_EQ(ok_or_failure("here", {kind::kNotFound, "gone"}).value(), "here");

    // A scope without a value is unrestricted; a set limits the token to the workspaces it names.
    const TokenScope full;
    const TokenScope local = std::set<std::string>{"local"};
    const TokenScope remote = std::set<std::string>{"remote:h1"};
    EXPECT_TRUE(scope_admits_local(full));
    EXPECT_TRUE(scope_admits_local(local));
    EXPECT_FALSE(scope_admits_local(remote));
    // The deny functions return a failure to refuse and nothing to let the call pass, so false
    // here means allowed.
    EXPECT_FALSE(deny_scoped_project_tools(full));
    EXPECT_FALSE(deny_scoped_task_tools(full));
    // Even a scope that admits the local workspace is refused, because these tools ask for the
    // full scope.
    for (const auto& scoped : {local, remote}) {
        auto project = deny_scoped_project_tools(scoped);
        ASSERT_TRUE(project);
        EXPECT_EQ(project->kind, "denied");
        EXPECT_TRUE(project->message.starts_with("project_* 工具需完整作用域 token"));
        auto task = deny_scoped_task_tools(scoped);
        ASSERT_TRUE(task);
        EXPECT_EQ(task->kind, "denied");
        EXPECT_TRUE(task->message.starts_with("当前 MCP 连接用的是【受限作用域 token】"));
    }
}

TEST(ToolFrame, PingNamesTheScopeAndTheInstance) {
    testing::HostFixture default_instance;
    EXPECT_EQ(ping_data(*default_instance.state, std::nullopt),
              (json{{"pong", true}, {"scope", "full"}, {"instance_id", nullptr}}));
    testing::HostFixture numbered(2);
    // std::set iterates in sorted order, which fixes the order of limited_to in the answer.
    const TokenScope scope = std::set<std::string>{"local", "remote:h1"};
    EXPECT_EQ(ping_data(*numbered.state, scope),
              (json{{"pong", true}, {"scope", {{"limited_to", {"local", "remote:h1"}}}}, {"instance_id", 2}}));
    // Ping also succeeds through the dispatcher with null arguments and a restricted scope, so
    // neither stands in its way.
    RpcReq call{"ping", nullptr, "x", std::nullopt};
    EXPECT_TRUE(tool_dispatch(*numbered.state, call, scope));
}

}  // namespace
}  // namespace tarnlex::mcp_host
