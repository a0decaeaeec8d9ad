// The prompt table: what a client lists, and how argument values and fallbacks fill the texts.
#include <gtest/gtest.h>

#include "mcp_server/prompts.h"

namespace tarnlex::mcp_server {
namespace {

using nlohmann::json;

// Checks the prompts a client can list and the texts they produce. prompt_list must give the names
// in a fixed order, and prompt_text must fill a prompt's text from the arguments or fall back when
// one is absent, blank or not a string. Since a value can appear in several places, count tells
// how often a piece of text occurs, and the cases expect exact numbers.
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // Steps past each match, so overlapping ones count once. The part must not be empty, or the
    // search would never move on.
    for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size())) ++n;
    return n;
}

TEST(McpPrompts, ListInTableOrder) {
    json list = prompt_list();
    std::vector<std::string> names;
    for (const auto& p : list) names.push_back(p["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"resume-last", "cost-this-week", "find-snippet", "switch-profile",
                                               "project-summary", "recall-experience", "distill-experience",
                                               "spawn-agents"}));
    // A prompt without arguments omits the key and does not send an empty array. Index 1 is
    // cost-this-week and 5 is recall-experience.
    EXPECT_FALSE(list[1].contains("arguments"));
    EXPECT_EQ(list[5]["arguments"], json::parse(R"([
        {"name":"topic","description":"要回忆的主题 / 问题关键词（如 'oauth 刷新' / 'pty 卡死'）","required":true},
        {"name":"project_path","description":"限定项目绝对路径（省略 = 跨项目全局找）","required":false}])"));
}

TEST(McpPrompts, ValuesAndFallbacks) {
    struct Case {
        std::string name;
        json arguments;
        std::vector<std::pair<std::string, std::size_t>> parts;  // text and how often it appears
    };
    // The wording used when recall-experience has no project: search several likely projects.
    const std::string anywhere = "对几个最相关项目分别 `list_memories(project_path=…)`（先用 recent_projects 拿候选）";
    const std::string no_workdir = "「tasks」\n\n未指定项目路径 → 用你当前工作目录作基准；不确定就先问我。\n\n请按下面做：";
    // The number 10 is ignored and gives 5, while the string "10" is used; "abc" goes in
    // unchecked. Blank means whitespace only, including the wide space U+3000, but " /p " keeps
    // its spaces. A value is not expanded again: the topic "{scope}" stays as typed in five
    // places.
    const std::vector<Case> cases = {
        {"resume-last", nullptr, {{"recent_projects(limit=5)", 1}}},
        {"resume-last", {{"limit", 10}}, {{"recent_projects(limit=5)", 1}}},
        {"resume-last", {{"limit", "10"}}, {{"recent_projects(limit=10)", 1}}},
        {"resume-last", {{"limit", "  "}}, {{"recent_projects(limit=5)", 1}}},
        {"resume-last", {{"limit", "\u3000"}}, {{"recent_projects(limit=5)", 1}}},
        {"resume-last", {{"limit", "abc"}}, {{"recent_projects(limit=abc)", 1}}},
        {"find-snippet", json::object(), {{"「<未填>」", 2}}},
        {"switch-profile", {{"name", "so\"n"}}, {{"「so\"n」", 2}}},
        {"project-summary", {{"project_path", "/p"}}, {{"/p", 3}, {"list_memories(project_path=\"/p\", limit=20)", 1}}},
        {"recall-experience", {{"topic", "oauth"}, {"project_path", " /p "}},
         {{"`list_memories(project_path=\" /p \", limit=30)`，挑", 1}, {"oauth", 5}}},
        {"recall-experience", {{"topic", "oauth"}, {"project_path", ""}}, {{anywhere, 1}}},
        {"recall-experience", {{"topic", "{scope}"}}, {{"{scope}", 5}, {anywhere, 1}}},
        {"distill-experience", {{"limit", "3"}},
         {{"limit=3)` 拿最近 3 个", 1}, {"<未填>", 4}, {"page_size=40", 1}, {"add_memory(project_path=", 1}}},
        {"spawn-agents", {{"tasks", "tasks"}}, {{no_workdir, 1}}},
        {"spawn-agents", {{"tasks", "a / b"}, {"project_path", "/w"}}, {{"工作目录基准 = 「/w」", 1}}},
    };
    for (const auto& c : cases) {
        auto text = prompt_text(c.name, c.arguments);
        SCOPED_TRACE(c.name + " " + c.arguments.dump());
        ASSERT_TRUE(text) << text.error();
        for (const auto& [part, times] : c.parts) EXPECT_EQ(count(*text, part), times) << part;
        // The texts tell an agent how to call tools, so they must use the tools' own snake-case
        // argument names.
        EXPECT_EQ(text->find("projectPath="), std::string::npos) << "tools take project_path";
        EXPECT_EQ(text->find("pageSize"), std::string::npos);
    }
    // An argument the prompt does not know is ignored.
    auto cost = prompt_text("cost-this-week", {{"x", "y"}});
    ASSERT_TRUE(cost);
    EXPECT_EQ(cost->size(), 459u);
    // Names must match exactly, and the error repeats the name as it was given.
    for (const std::string name : {"Resume-last", " resume-last", "resume_last"})
        EXPECT_EQ(prompt_text(name, nullptr).error(), "未知 prompt: " + name);
}

}  // namespace
}  // namespace tarnlex::mcp_server
