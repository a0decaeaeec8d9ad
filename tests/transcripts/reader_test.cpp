// Reading transcripts: the active branch, what is shown and what is filtered, inline images,
// the chat-history blocks and the first real prompt.
#include <gtest/gtest.h>

#include "core/json_utils.h"
#include "core/strict_base64.h"
#include "support/temp_dir.h"
#include "transcripts/chain_index.h"
#include "transcripts/line_text.h"
#include "transcripts/transcript_files.h"
#include "transcripts/transcript_reader.h"

namespace tarnlex::transcripts::claude_sessions {
namespace {

using testing::fixture;
using nlohmann::json;

// Feeds transcripts from fixtures, temporary files and JSON built in place to the readers and
// compares what is left with the expected messages. For forks, collect_chain_index gathers the
// links between lines and active_branch_uuids turns them into the set of lines to keep, or into
// nothing when there is no fork; message reading is then checked for the same choice. Other tests
// cover filtering, stored images, history blocks and the search for the first prompt. Messages are
// flattened to "role:content" so that a whole list can be compared at once.
std::vector<std::string> contents(const std::vector<SessionMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.role + ":" + m.content);
    return out;
}

// One directory for the whole run, made on first use. The image test counts every file in it, so
// another test storing a picture through test_image_dir would change that count.
tarnlex::testing::TempDir& image_root() {
    static tarnlex::testing::TempDir dir;
    return dir;
}
Fallible<std::filesystem::path> test_image_dir() { return image_root().path(); }

TEST(Reader, ShowsOnlyTheNewestBranchOfAForkedTranscript) {
    auto messages = parse_transcript_messages(fixture("forked.jsonl"), test_image_dir);
    ASSERT_TRUE(messages) << messages.error();
    // A line of type user is shown under the role "human". The answers on the abandoned branch are
    // missing from the list altogether.
    EXPECT_EQ(contents(*messages), (std::vector<std::string>{"human:start", "assistant:hello", "human:branch B question",
                                                             "assistant:branch B answer"}));
    EXPECT_EQ((*messages)[0].timestamp, "2026-01-01T10:00:00.000Z");

    auto text = read_transcript_text(fixture("forked.jsonl"));
    ASSERT_TRUE(text);
    // The same fixture again, this time to look at the set of kept lines itself, since attachments
    // and progress lines do not show up among the messages.
    ChainIndex index = collect_chain_index(text->lines);
    EXPECT_EQ(index.session_id, "sess-forked");
    ActiveSet active = active_branch_uuids(index);
    ASSERT_TRUE(active);
    // The attachment under the live leaf is taken along; the progress line under the dead one is not.
    EXPECT_TRUE(active->contains("x1"));
    EXPECT_FALSE(active->contains("p1"));
    EXPECT_FALSE(active->contains("u2a"));
}

TEST(Reader, AnUnbranchedTranscriptHasNoFilter) {
    std::vector<std::string> lines = {
        core::dump_json(testing::user_line("q", testing::at(0), "u1")),
        core::dump_json(testing::assistant_line("a", testing::at(1), "a1", "u1")),
        // A parent that is not in the file makes its own root.
        core::dump_json(testing::user_line("q2", testing::at(2), "u2", "missing-parent")),
    };
    // The file has two roots, u1 and u2, but no line with two children. Separate roots are not a
    // fork, so the result is unset, which differs from an empty set that would keep nothing.
    EXPECT_FALSE(active_branch_uuids(collect_chain_index({lines.begin(), lines.end()})));
}

TEST(Reader, EqualTimestampsGoToTheLaterLine) {
    // b1 and b2 share both the parent and the time, so the timestamp cannot decide between them.
    // The later line wins and "first" disappears.
    std::vector<std::string> lines = {
        core::dump_json(testing::user_line("root", testing::at(0), "r")),
        core::dump_json(testing::assistant_line("first", testing::at(5), "b1", "r")),
        core::dump_json(testing::assistant_line("second", testing::at(5), "b2", "r")),
    };
    // The views point into the strings of lines, which must stay alive and unchanged while they
    // are used.
    std::vector<std::string_view> views(lines.begin(), lines.end());
    EXPECT_EQ(contents(messages_of_lines(views, test_image_dir)),
              (std::vector<std::string>{"human:root", "assistant:second"}));
}

TEST(Reader, FiltersMetaInterruptsAndToolResults) {
    auto messages = parse_transcript_messages(fixture("filtering.jsonl"), test_image_dir);
    ASSERT_TRUE(messages) << messages.error();
    // An interrupt notice followed by more words is kept as a real message. Content made only of
    // spaces is kept too, and not trimmed.
    EXPECT_EQ(contents(*messages), (std::vector<std::string>{
                                       "human:plain question",
                                       "human:[Request interrupted by user] but then more words",
                                       "assistant:[使用工具: Bash]",
                                       "assistant:reading\n[使用工具: tool]",
                                       "system:── 对话已清空 /clear ──",
                                       "human:top-level content",
                                       "human:   ",
                                   }));
}

TEST(Reader, UnreadableTranscriptFailsWithTheSystemText) {
    tarnlex::testing::TempDir dir;
    EXPECT_FALSE(parse_transcript_messages(dir / "missing.jsonl"));
    // The first line is fine, but 0xff cannot occur in UTF-8, and one such byte makes the whole
    // file fail instead of costing a single line.
    tarnlex::testing::write_file(dir / "bad.jsonl", "{\"type\":\"user\"}\n\xff\xfe\n");
    auto bad = parse_transcript_messages(dir / "bad.jsonl");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "stream did not contain valid UTF-8");
}

// The bytes and the declared media type are given separately, so a block can claim a type its
// bytes contradict.
json image_block(const std::string& bytes, const std::string& media) {
    std::vector<std::uint8_t> raw(bytes.begin(), bytes.end());
    return {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", media}, {"data", core::base64::encode(raw)}}}};
}

TEST(Reader, InlineImagesAreStoredOnceByContent) {
    // The eight-byte PNG signature followed by plain text. It is no real picture, so telling the
    // format can rest only on the leading bytes.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
    json only_image = {{"type", "user"}, {"message", {{"content", json::array({image_block(png, "image/jpeg")})}}}};
    json text_and_two = {{"type", "user"},
                         {"message",
                          {{"content", json::array({{{"type", "text"}, {"text", "look"}}, image_block(png, "image/png"),
                                                    image_block("GIF89a-data", "image/gif")})}}}};
    std::vector<std::string> lines = {core::dump_json(only_image), core::dump_json(text_and_two)};
    auto messages = messages_of_lines({lines.begin(), lines.end()}, test_image_dir);
    ASSERT_EQ(messages.size(), 2u);
    // A message without text gets a placeholder as its content. The second message has text, so
    // its content is just "look" and its pictures appear only in the parts.
    EXPECT_EQ(messages[0].content, "[Image #1]");
    ASSERT_TRUE(messages[0].parts);
    ASSERT_EQ(messages[0].parts->size(), 1u);
    // PNG bytes declared as JPEG keep the PNG extension.
    EXPECT_EQ(std::filesystem::path((*messages[0].parts)[0].path).extension(), ".png");
    // The declared type is passed on as it came, although the extension follows the bytes.
    EXPECT_EQ((*messages[0].parts)[0].media_type, "image/jpeg");

    EXPECT_EQ(messages[1].content, "look");
    ASSERT_TRUE(messages[1].parts);
    // Parts keep the order of the blocks: the text, the PNG, then the GIF.
    ASSERT_EQ(messages[1].parts->size(), 3u);
    EXPECT_EQ((*messages[1].parts)[0].kind, SessionMessagePart::Kind::Text);
    // The same picture in two lines is one file.
    EXPECT_EQ((*messages[1].parts)[1].path, (*messages[0].parts)[0].path);
    EXPECT_EQ(std::filesystem::path((*messages[1].parts)[2].path).extension(), ".gif");
    EXPECT_EQ(tarnlex::testing::read_file((*messages[0].parts)[0].path), png);
    std::size_t files = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(image_root().path())) ++files;
    // Three image blocks, but the PNG occurs twice with the same bytes, so two files remain.
    EXPECT_EQ(files, 2u);
}

TEST(Reader, ChatHistoryBlocks) {
    // One character over the limit: the expected text is the first 20000 followed by the notice
    // that it was cut.
    std::string long_result(20001, 'x');
    std::vector<json> raw = {
        {{"type", "user"},
         {"message",
          {{"content", json::array({{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"is_error", true}, {"content", long_result}},
                                    {{"type", "text"}, {"text", " [Request interrupted by user for tool use] "}}})}}}},
        {{"type", "user"}, {"message", {{"content", "[Request interrupted by user]"}}}},
        {{"type", "user"}, {"isMeta", true}, {"message", {{"content", "meta"}}}},
        {{"type", "assistant"},
         {"message",
          {{"content", json::array({{{"type", "thinking"}, {"thinking", "hmm"}},
                                    {{"type", "tool_use"}, {"id", "t2"}, {"name", "Read"}, {"input", {{"file", "a"}}}}})}}}},
        {{"type", "system"}, {"subtype", "compact_boundary"}},
    };
    std::vector<std::string> lines;
    for (auto& l : raw) lines.push_back(core::dump_json(l));
    auto history = chat_history_of_lines({lines.begin(), lines.end()}, test_image_dir);
    // Five lines give three messages, because the line with only an interrupt notice and the meta
    // line are dropped. The compaction line has no content and still becomes a system message.
    ASSERT_EQ(history.size(), 3u);
    // The interrupt notice beside the tool result is dropped as a block, while the message itself
    // stays.
    ASSERT_EQ(history[0].blocks.size(), 1u);
    const auto& result = history[0].blocks[0];
    EXPECT_EQ(result.type, ChatHistoryBlock::Type::ToolResult);
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(result.text, std::string(20000, 'x') + "\n\n…[已截断，超过 20000 字符]");
    ASSERT_EQ(history[1].blocks.size(), 2u);
    EXPECT_EQ(history[1].blocks[0].type, ChatHistoryBlock::Type::Thinking);
    EXPECT_EQ(history[1].blocks[1].name, "Read");
    EXPECT_EQ(history[1].blocks[1].input, json({{"file", "a"}}));
    EXPECT_EQ(history[2].role, "system");
    // The JSON for the viewer spells the type "toolUse", unlike the "tool_use" of the transcript.
    EXPECT_EQ(to_json(history[1].blocks[1])["type"], "toolUse");
}

TEST(Reader, CommandTextOfMessage) {
    struct Case {
        // "review" gains a slash, while "/compact" does not get a second one. A tag with only
        // blanks inside is no command, so the text comes back as it was, and plain text keeps its
        // surrounding spaces.
        std::string in, out;
    } cases[] = {
        {"<command-message>review</command-message>\n<command-name>/review</command-name>", "/review"},
        {"  <command-message>/compact</command-message>", "/compact"},
        {"<command-name>/clear</command-name>", "/clear"},
        {"<command-message>  </command-message>", "<command-message>  </command-message>"},
        {"  plain text  ", "  plain text  "},
    };
    for (const auto& c : cases) EXPECT_EQ(command_text_of_message(c.in), c.out) << c.in;
}

std::optional<std::string> first_prompt(const std::vector<json>& lines) {
    // Carried from line to line, because whether a command counts as a prompt depends on a caveat
    // seen before it. Each call starts afresh.
    bool caveat = false;
    for (const auto& l : lines)
        if (auto p = first_user_prompt(caveat, l)) return p;
    return std::nullopt;
}

TEST(Reader, FirstUserPrompt) {
    json caveat = testing::user_line("<local-command-caveat>Caveat: ...</local-command-caveat>", testing::at(0));
    json command = testing::user_line("<command-name>/model</command-name>", testing::at(1));
    json request = testing::user_line("fix the build\nsecond line", testing::at(2));
    // After the caveat the command is passed over and the request is taken, up to its line break.
    // Without the caveat, in the next check, the same command is itself the first prompt.
    EXPECT_EQ(first_prompt({caveat, command, request}), "fix the build");
    EXPECT_EQ(first_prompt({command, request}), "/model");
    json meta = request;
    meta["isMeta"] = true;
    json reminder = testing::user_line("<system-reminder>x</system-reminder>", testing::at(0));
    json summary = {{"type", "summary"}, {"summary", "not a prompt"}};
    // None of the three qualifies: a meta line, a system reminder and a summary, so the search
    // ends without a prompt.
    EXPECT_EQ(first_prompt({meta, reminder, summary}), std::nullopt);
    json blocks = {{"type", "user"},
                   {"message", {{"content", json::array({{{"type", "text"}, {"text", "a"}}, {{"type", "text"}, {"text", "b"}}})}}}};
    // The text blocks of one message are joined with a space.
    EXPECT_EQ(first_prompt({blocks}), "a b");
}

}  // namespace
}  // namespace tarnlex::transcripts::claude_sessions
