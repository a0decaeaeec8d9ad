// Repairs in place: the resume line is appended only when the pointer is off the live branch;
// the thinking cleaner keeps a backup and never loses a line the CLI appends meanwhile.
#include <gtest/gtest.h>

#include <fstream>

#include "core/json_utils.h"
#include "support/temp_dir.h"
#include "transcripts/repair.h"
#include "transcripts/transcript_files.h"
#include "transcripts/transcript_reader.h"

namespace tarnlex::transcripts::claude_sessions {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarnlex::testing::read_file;
using tarnlex::testing::write_file;

std::string lines_of(std::initializer_list<json> lines) {
    std::string out;
    for (const auto& l : lines) out += core::dump_json(l) + "\n";
    return out;
}

TEST(Realign, AppendsOnlyWhenThePointerIsOffTheActiveBranch) {
    tarnlex::testing::TempDir dir;
    fs::path path = dir / "s.jsonl";
    // No branches: nothing to do.
    const std::string straight = lines_of({testing::user_line("q", testing::at(0), "u1"),
                                           testing::assistant_line("a", testing::at(1), "a1", "u1")});
    write_file(path, straight);
    // The result has two layers: the outer one tells whether the call worked, the inner one holds
    // the new leaf, or nothing when no line was written.
    EXPECT_EQ(*realign_session_leaf(path, "s"), std::nullopt);
    EXPECT_EQ(read_file(path), straight);

    // The fork: the newest message is a2b; without a pointer one line is appended.
    fs::copy_file(testing::fixture("forked.jsonl"), path, fs::copy_options::overwrite_existing);
    const std::string before = read_file(path);
    auto leaf = realign_session_leaf(path, "s");
    ASSERT_TRUE(leaf) << leaf.error();
    EXPECT_EQ(*leaf, "a2b");
    // The whole file is compared, so the old bytes must stay as they were. The new record carries
    // the session id "sess-forked", not the "s" passed to the call.
    EXPECT_EQ(read_file(path),
              before + R"({"lastPrompt":"branch B question","leafUuid":"a2b","sessionId":"sess-forked","type":"last-prompt"})" "\n");
    // Now the pointer is on the live branch: a second call writes nothing.
    EXPECT_EQ(*realign_session_leaf(path, "s"), std::nullopt);

    // A file without a final line end gets one before the appended line.
    std::string cut = before.substr(0, before.size() - 1);
    // Only the final line feed is cut. Appended straight after it, the new record would run into
    // the last one and neither could be parsed.
    write_file(path, cut);
    ASSERT_TRUE(*realign_session_leaf(path, "s"));
    // The two extra characters are the added line feed and the opening brace, which also rules out
    // a blank line between them.
    EXPECT_EQ(read_file(path).substr(0, cut.size() + 2), cut + "\n{");
}

// Holds two blocks to remove, one of each thinking type, and a text block that must stay; hence
// the count of 2 in the tests below.
json assistant_with_thinking(const std::string& text) {
    return {{"type", "assistant"},
            {"message",
             {{"content", json::array({{{"type", "thinking"}, {"thinking", "t"}}, {{"type", "redacted_thinking"}, {"data", "x"}},
                                       {{"type", "text"}, {"text", text}}})}}}};
}

// The four lines cover a record without thinking, one with two blocks, one whose content is a
// string instead of an array, and one that is not JSON. The last two must pass through without
// stopping the run.
TEST(CleanThinking, RemovesBlocksKeepsABackupAndIsIdempotent) {
    tarnlex::testing::TempDir dir;
    fs::path path = dir / "s.jsonl";
    json string_content = {{"type", "assistant"}, {"message", {{"content", "plain"}}}};
    std::string original = core::dump_json(testing::user_line("q", testing::at(0))) + "\r\n" + core::dump_json(assistant_with_thinking("a")) +
                           "\r\n" + core::dump_json(string_content) + "\r\nnot json\r\n";
    write_file(path, original);
    auto removed = clean_thinking_blocks(path, "s");
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(*removed, 2u);
    EXPECT_EQ(read_file(fs::path(path.string() + ".thinking-backup")), original);
    std::string cleaned = read_file(path);
    // Line ends become plain line feeds throughout, also on lines that lost no block; only the
    // backup keeps the carriage returns.
    EXPECT_EQ(cleaned.find('\r'), std::string::npos);
    EXPECT_EQ(cleaned.find("thinking"), std::string::npos);
    EXPECT_NE(cleaned.find(R"({"message":{"content":[{"text":"a","type":"text"}]},"type":"assistant"})"), std::string::npos);
    EXPECT_NE(cleaned.find("\nnot json\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(path.string() + ".tmp"));

    EXPECT_EQ(*clean_thinking_blocks(path, "s"), 0u);
    EXPECT_EQ(read_file(path), cleaned);
    // The second run must not replace the backup with the cleaned text, or the removed blocks
    // would be lost for good.
    EXPECT_EQ(read_file(fs::path(path.string() + ".thinking-backup")), original);
}

TEST(CleanThinking, LinesAppendedWhileCleaningAreCarriedOver) {
    tarnlex::testing::TempDir dir;
    fs::path path = dir / "s.jsonl";
    write_file(path, lines_of({testing::user_line("q", testing::at(0)), assistant_with_thinking("a")}));
    const std::string appended = core::dump_json(testing::user_line("typed meanwhile", testing::at(5))) + "\n";
    // The callback runs in the middle of the cleaning and stands in for the CLI writing to the
    // same file at that moment.
    auto removed = clean_thinking_blocks(path, "s", [&] {
        std::ofstream out(path, std::ios::app | std::ios::binary);
        out << appended;
    });
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(*removed, 2u);
    std::string after = read_file(path);
    ASSERT_GE(after.size(), appended.size());
    EXPECT_EQ(after.substr(after.size() - appended.size()), appended);
    EXPECT_EQ(after.find("thinking"), std::string::npos);
    // The question, the cleaned answer and the line typed meanwhile.
    EXPECT_EQ(parse_transcript_messages(path)->size(), 3u);
}

TEST(CleanThinking, AFileRewrittenMeanwhileIsLeftAlone) {
    tarnlex::testing::TempDir dir;
    fs::path path = dir / "s.jsonl";
    write_file(path, lines_of({assistant_with_thinking("a"), testing::user_line("q", testing::at(0))}));
    const std::string replaced = "{\"type\":\"user\"}\n";
    // The new content is shorter than what was read, so it cannot be taken for an append. The call
    // must fail and keep the new content, since writing the cleaned text would undo the other
    // writer's work.
    auto removed = clean_thinking_blocks(path, "s", [&] { write_file(path, replaced); });
    EXPECT_FALSE(removed);
    EXPECT_EQ(read_file(path), replaced);
    EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
}

}  // namespace
}  // namespace tarnlex::transcripts::claude_sessions
