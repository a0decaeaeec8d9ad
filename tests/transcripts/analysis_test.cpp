// The transcript summary: topic count and cut, sets of files, the command rules and the time span.
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "transcripts/analysis.h"

namespace tarnlex::transcripts::claude_session_analysis {
namespace {

using nlohmann::json;

json user(const std::string& text, std::optional<std::string> ts = std::nullopt) {
    json line = {{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}}};
    if (ts) line["timestamp"] = *ts;
    return line;
}

json tool(const std::string& name, json input) {
    return {{"type", "assistant"},
            {"timestamp", "t-a"},
            {"message", {{"content", json::array({{{"type", "tool_use"}, {"name", name}, {"input", input}}})}}}};
}

TEST(TranscriptAnalysis, CountsTopicsFilesAndCommands) {
    tarnlex::testing::TempDir dir;
    std::string text;
    auto add = [&](const json& line) { text += line.dump() + "\n"; };
    add(user(std::string(121, 'a') + "\nsecond line", "t-first"));
    add(user(std::string(120, 'b')));
    for (int i = 0; i < 10; ++i) add(user("topic " + std::to_string(i)));
    add(tool("Edit", {{"file_path", "/b"}}));
    add(tool("edit", {{"file_path", "/b"}}));
    add(tool("Write", {{"file_path", "/a"}}));
    add(tool("Bash", {{"command", std::string(201, 'x')}}));
    add(tool("Bash", {{"command", "   "}}));
    for (int i = 0; i < 25; ++i) add(tool("bash", {{"command", " c" + std::to_string(i) + " "}}));
    add(tool("Read", {{"file_path", "/r"}}));
    text += "garbage\n\n";
    add(user("last, without a time"));
    tarnlex::testing::write_file(dir / "t.jsonl", text);

    auto s = analyze_session(dir / "t.jsonl");
    ASSERT_TRUE(s) << s.error();
    ASSERT_EQ(s->key_topics.size(), 10u);
    EXPECT_EQ(s->key_topics[0], std::string(117, 'a') + "...");
    EXPECT_EQ(s->key_topics[1], std::string(120, 'b'));
    EXPECT_EQ(s->files_modified, std::vector<std::string>{"/b"});
    EXPECT_EQ(s->files_created, std::vector<std::string>{"/a"});
    ASSERT_EQ(s->commands_executed.size(), 20u);
    EXPECT_EQ(s->commands_executed.front(), "c5");
    EXPECT_EQ(s->commands_executed.back(), "c24");
    EXPECT_EQ(s->human_messages, 13u);
    EXPECT_EQ(s->assistant_messages, 31u);
    EXPECT_EQ(s->total_messages, 44u);
    EXPECT_EQ(s->tool_use_count, 31u);
    EXPECT_EQ(s->first_message_at, "t-first");
    EXPECT_FALSE(s->last_message_at);
}

TEST(TranscriptAnalysis, UnreadableFilesFail) {
    tarnlex::testing::TempDir dir;
    EXPECT_FALSE(analyze_session(dir / "missing.jsonl"));
    tarnlex::testing::write_file(dir / "bad.jsonl", "{\"type\":\"user\"}\n\xff\xfe\n");
    EXPECT_FALSE(analyze_session(dir / "bad.jsonl"));
}

}  // namespace
}  // namespace tarnlex::transcripts::claude_session_analysis
