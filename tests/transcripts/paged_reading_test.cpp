// Reading a transcript a page at a time: the line scan agrees with the parser, the messages
// placed from it are exactly those of the whole reading (forks, /clear marks, lines that are
// not JSON, escapes, images), a line changed since is refused, and a chain opens in pages.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <random>
#include <unistd.h>

#include "core/json_utils.h"
#include "core/text.h"
#include "support/temp_dir.h"
#include "transcripts/chat_lines.h"
#include "transcripts/line_scan.h"
#include "transcripts/line_text.h"
#include "transcripts/open_transcripts.h"
#include "transcripts/transcript_files.h"

namespace tarnlex::transcripts::claude_sessions {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Checks that reading a transcript through a line index gives the same messages as parsing the
// whole file. Hand-written odd lines and generated ones are joined by all_lines(); one test
// compares the quick scan with the parser line by line, and the next writes the lines to disk and
// compares indexed reading, direct and through a viewer handle, with the whole reading. The last
// test alters the file between indexing and reading to see which changes are refused. All readings
// share one image directory that lives as long as the program, so a stored picture has the same
// root whichever of them stored it.
tarnlex::testing::TempDir& paged_image_root() {
    static tarnlex::testing::TempDir dir;
    return dir;
}
Fallible<fs::path> paged_image_dir() { return paged_image_root().path(); }

// A 1x1 PNG.
constexpr std::string_view kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// Lines written by hand for the forms a generator would rarely hit.
std::vector<std::string> hand_written_lines() {
    // Copied into a std::string because a string literal and a string_view cannot be joined with
    // +.
    const std::string png(kPng);
    // Each line aims at a place where a quick scan and a full parser could disagree: bad numbers,
    // broken or lone escapes, keys written with escapes, deep nesting. Repeated keys matter too:
    // the parser keeps the last value, so isMeta true followed by false reads as false, and a
    // second message with empty content replaces the first. 1E999 is well formed but too large for
    // a double.
    return {
        "",
        "   ",
        "not json",
        "{",
        "{\"type\":\"user\",\"message\":{\"content\":\"half",
        "[1,2]",
        "\"text\"",
        "{\"a\":1,}",
        "{\"a\":01}",
        "{\"a\":1.}",
        "{\"a\":-}",
        "{\"a\":1e5,\"type\":\"user\",\"message\":{\"content\":\"exponent\"}}",
        "{\"a\":1E999,\"type\":\"user\",\"message\":{\"content\":\"too big\"}}",
        "{\"a\":tru}",
        "{\"a\":true} x",
        "{\"type\":\"user\",\"message\":{\"content\":\"tab\tinside\"}}",
        "{\"type\":\"user\",\"message\":{\"content\":\"bad \\q escape\"}}",
        "{\"type\":\"user\",\"message\":{\"content\":\"lone \\ud800 high\"}}",
        "{\"type\":\"user\",\"message\":{\"content\":\"lone \\udc00 low\"}}",
        "{\"type\":\"user\",\"message\":{\"content\":\"pair \\ud83d\\ude00 ok\"}}",
        "\xEF\xBB\xBF{\"type\":\"user\",\"message\":{\"content\":\"after a byte-order mark\"}}",
        "{\"type\":\"user\",\"message\":{\"content\":\"bad utf-8 \xff\"}}",
        "{\"type\":\"user\",\"message\":{\"content\":\"\\n\\t \\r\\f\"}}",
        "{\"type\":\"user\",\"message\":{\"content\":\"\\u000b\\u0020\"}}",
        "{\"type\":\"user\",\"message\":{\"content\":\"\\b\"}}",
        "{\"type\":\"user\",\"message\":{\"content\":\" [Request interrupted by user] \"}}",
        "{\"type\":\"user\",\"message\":{\"content\":\"[Request \\u0069nterrupted by user]\"}}",
        "{\"type\":\"user\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\" \"},{\"type\":\"text\",\"text\":\"[Request interrupted by user for tool use]\"}]}}",
        "{\"type\":\"user\",\"message\":{\"content\":[{\"type\":\"tool_result\",\"content\":\"x\"},{\"type\":\"text\",\"text\":\"[Request interrupted by user]\"}]}}",
        "{\"type\":\"user\",\"isMeta\":true,\"message\":{\"content\":\"meta\"}}",
        "{\"type\":\"user\",\"isMeta\":\"true\",\"message\":{\"content\":\"meta as text\"}}",
        "{\"type\":\"user\",\"isMeta\":true,\"isMeta\":false,\"message\":{\"content\":\"meta taken back\"}}",
        "{\"type\":\"user\",\"interruptedMessageId\":null,\"message\":{\"content\":\"interrupted id\"}}",
        "{\"type\":\"user\",\"isMeta\":true,\"message\":{\"content\":[{\"type\":\"tool_result\",\"content\":\"meta result\"}]}}",
        "{\"type\":\"user\",\"message\":{\"role\":\"user\"},\"content\":\"top-level content\"}",
        "{\"type\":\"user\",\"message\":\"a string message\"}",
        "{\"type\":\"user\",\"message\":{\"content\":null}}",
        "{\"type\":\"user\",\"message\":{\"content\":{\"type\":\"text\",\"text\":\"object content\"}}}",
        "{\"type\":\"user\",\"message\":{\"content\":{\"x\":{\"type\":\"tool_result\"}}}}",
        "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"one\"}]},\"message\":{\"content\":[]}}",
        "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"type\":\"thinking\",\"text\":\"t\",\"thinking\":\"\"}]}}",
        "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":5}]}}",
        "{\"type\":\"assistant\",\"message\":{\"content\":[\"text\",1,null,[{\"type\":\"text\",\"text\":\"nested\"}]]}}",
        "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"te\\u0078t\",\"text\":\"escaped type\"}]}}",
        "{\"t\\u0079pe\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"escaped key\"}]}}",
        "{\"type\":\"assistant\",\"uuid\":\"u\\u0031\",\"message\":{\"content\":\"escaped uuid\"}}",
        "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"redacted_thinking\",\"data\":\"x\"}]}}",
        "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"tool_use\",\"name\":\"Read\",\"input\":{\"deep\":[[[[{\"type\":\"tool_result\"}]]]]}}]}}",
        "{\"type\":\"assistant\",\"message\":{\"content\":\"" + std::string(kClearedMarker) + "\"}}",
        "{\"type\":\"assistant\",\"message\":{\"content\":\"\\u2500\\u2500 对话已清空 /clear \\u2500\\u2500\"}}",
        "{\"type\":\"assistant\",\"message\":{\"content\":\"a box ──── drawn\"}}",
        "{\"type\":\"system\",\"subtype\":\"compact_boundary\",\"content\":\"Conversation compacted\"}",
        "{\"type\":\"system\",\"subtype\":\"other\",\"content\":\"not shown\"}",
        "{\"type\":\"system\",\"subtype\":5}",
        "{\"type\":\"user\",\"message\":{\"content\":[{\"type\":\"image\",\"source\":{\"type\":\"base64\",\"media_type\":\"image/png\",\"data\":\"" + png + "\"}}]}}",
        "{\"type\":\"user\",\"message\":{\"content\":[{\"type\":\"image\",\"source\":{\"type\":\"url\"}}]}}",
        "{\"type\":\"user\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"look\"},{\"type\":\"image\",\"source\":{\"type\":\"base64\",\"data\":\"" + png + "\"}}]}}",
        "{\"type\":\"user\",\"message\":{\"content\":[{\"type\":\"tool_result\",\"is_error\":true,\"content\":[{\"type\":\"text\",\"text\":\"failed\"}]}]}}",
        "{\"type\":\"human\",\"content\":[{\"type\":\"tool_result\"}]}",
        "{\"type\":\"summary\",\"summary\":\"a title\",\"leafUuid\":\"x\"}",
        "{\"type\":\"last-prompt\",\"leafUuid\":\"a1\"}",
        "{\"type\":5,\"message\":{\"content\":\"type is a number\"}}",
        "{\"type\":\"user\",\"type\":null,\"message\":{\"content\":\"type taken back\"}}",
        std::string(100, '[') + std::string(100, ']'),
        "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"tool_use\",\"input\":" + std::string(80, '[') +
            std::string(80, ']') + "}]}}",
    };
}

// Random lines made of the parts the chat view looks at, some of them cut short or escaped.
std::vector<std::string> generated_lines(std::size_t count) {
    // The seed is fixed and the standard defines the numbers mt19937 yields, so every run tests
    // the same lines and a failure can be repeated.
    std::mt19937 rng(47);
    // Gives 0 to n - 1. n must not be zero, since the remainder would then be undefined. A plain
    // remainder is used because the standard distributions may give different results with
    // different libraries.
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    // The number and the null put values that are not strings where a text is expected.
    const std::vector<json> texts = {"", " ", "\n\t", "hello", "[Request interrupted by user]", std::string(kClearedMarker),
                                     "Ärger ✓", 5, nullptr};
    auto text = [&] { return texts[pick(texts.size())]; };
    auto block = [&]() -> json {
        switch (pick(8)) {
            case 0: return {{"type", "text"}, {"text", text()}};
            case 1: return {{"type", "thinking"}, {"thinking", text()}};
            case 2: return {{"type", "tool_use"}, {"id", "t"}, {"name", "Bash"}, {"input", {{"command", text()}}}};
            // A result's content comes in both accepted shapes, a bare value or an array of text
            // blocks.
            case 3: return {{"type", "tool_result"}, {"tool_use_id", "t"}, {"content", pick(2) ? json(text()) : json::array({{{"type", "text"}, {"text", text()}}})}};
            case 4: return {{"type", "image"}, {"source", {{"type", "base64"}, {"data", std::string(kPng)}}}};
            case 5: return {{"type", "unknown"}};
            // A bare value standing in the array where a block object is expected.
            case 6: return text();
            default: return {{"text", "no type"}};
        }
    };
    auto content = [&]() -> json {
        // One content in three is a bare value. The rest are arrays of zero to three blocks, so an
        // empty array occurs as well.
        if (pick(3) == 0) return text();
        json blocks = json::array();
        for (std::size_t n = pick(4); n > 0; --n) blocks.push_back(block());
        return blocks;
    };
    const std::vector<std::string> types = {"user", "assistant", "system", "human", "progress"};
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) {
        json line = {{"type", types[pick(types.size())]}, {"timestamp", testing::at(static_cast<int>(i))}};
        // About one line in four stays without a uuid, so a later line may name a parent that is
        // not in the file.
        if (pick(4)) line["uuid"] = "g" + std::to_string(i);
        if (i > 0 && pick(4)) line["parentUuid"] = "g" + std::to_string(i - 1 - pick(std::min<std::size_t>(i, 3)));
        // Set whatever the type is, so the subtype also turns up on lines where it should have no
        // effect.
        if (pick(5) == 0) line["subtype"] = "compact_boundary";
        if (pick(8) == 0) line["isMeta"] = pick(2) == 0;
        if (pick(10) == 0) line["interruptedMessageId"] = "m";
        // A quarter of the lines carry content at the top level, a quarter have a message that is
        // a bare value, and half have the usual message object.
        switch (pick(4)) {
            case 0: line["content"] = content(); break;
            case 1: line["message"] = text(); break;
            default: line["message"] = {{"role", "x"}, {"content", content()}};
        }
        std::string raw = core::dump_json(line);
        switch (pick(12)) {
            // Keeps between zero and all but one of the bytes, so the line may end up empty or
            // stop in the middle of a string.
            case 0: raw = raw.substr(0, pick(raw.size())); break;
            case 1: raw = core::replace_all(raw, "e", "\\u0065"); break;
            // Puts a second type key right after the opening brace. The line's own type comes
            // later and so is the one that counts.
            case 2: raw.insert(1, "\"type\":\"assistant\","); break;
            default: break;
        }
        out.push_back(std::move(raw));
    }
    return out;
}

std::vector<std::string> all_lines() {
    auto lines = hand_written_lines();
    for (auto& l : generated_lines(3000)) lines.push_back(std::move(l));
    return lines;
}

TEST(LineScan, AgreesWithTheParserOnEveryLine) {
    // Counts the lines that reach the checks after the continue below. Without it, a scan that was
    // never sure would pass with those checks never run.
    std::size_t sure = 0;
    for (const auto& line : all_lines()) {
        const LineScan scan = scan_line(line);
        const LineHead head = read_line_head(line);
        const LineHead& got = scan.head;
        // If the two disagree on whether the line is an object at all, comparing the fields means
        // little, so the test stops here.
        ASSERT_EQ(got.object, head.object) << line;
        EXPECT_EQ(got.type, head.type) << line;
        EXPECT_EQ(got.uuid, head.uuid) << line;
        EXPECT_EQ(got.parent_uuid, head.parent_uuid) << line;
        EXPECT_EQ(got.session_id, head.session_id) << line;
        EXPECT_EQ(got.timestamp, head.timestamp) << line;
        EXPECT_EQ(got.leaf_uuid, head.leaf_uuid) << line;
        EXPECT_EQ(got.subtype, head.subtype) << line;
        EXPECT_EQ(got.has_tool_result, head.has_tool_result) << line;
        // An unsure scan still had to agree on the head above, but its facts about the content are
        // not relied on and so not compared.
        if (!head.object || scan.status != LineScan::Status::Sure) continue;
        ++sure;
        // What decides a chat message, against the parsed value.
        const json value = core::parse_json(line);
        // A null pointer means the line has no content, which the scan has to report as Absent. A
        // content that is present but yields no blocks is a different case, checked next.
        const json* content = line_content(value);
        const ContentFacts& facts = scan.content();
        EXPECT_EQ(facts.kind == ContentFacts::Kind::Absent, content == nullptr) << line;
        const auto blocks = content ? content_blocks(*content) : std::vector<ChatHistoryBlock>{};
        EXPECT_EQ(facts.blocks, !blocks.empty()) << line;
        EXPECT_EQ(facts.result, std::ranges::any_of(blocks, [](auto& b) { return b.type == ChatHistoryBlock::Type::ToolResult; }))
            << line;
        // The value is const, and reading a missing key of a const object with [] is undefined, so
        // contains has to be asked first.
        const json* meta = value.contains("isMeta") ? &value["isMeta"] : nullptr;
        // Only a boolean true marks a meta line; the text "true" does not.
        EXPECT_EQ(scan.meta, meta && meta->is_boolean() && meta->get<bool>()) << line;
        // The key's presence is enough, even when its value is null.
        EXPECT_EQ(scan.interrupted_id, value.contains("interruptedMessageId")) << line;
    }
    EXPECT_GT(sure, 1000u) << "most lines are decided by the scan alone";
}

std::vector<std::string> dumped(const std::vector<ChatHistoryMessage>& messages) {
    std::vector<std::string> out;
    // Messages are compared as JSON text, so a mismatch prints readably and covers whatever
    // to_json writes.
    for (const auto& m : messages) out.push_back(core::dump_json(to_json(m)));
    return out;
}

// Holds one transcript file and the two steps of paged reading, index and read. GoogleTest builds
// a new fixture for each test, so each starts with an empty directory.
struct PagedFile : ::testing::Test {
    tarnlex::testing::TempDir dir;
    // Built from dir, which therefore has to stay declared before it.
    fs::path path = dir / "t.jsonl";

    void write(const std::vector<std::string>& lines) {
        // Binary mode keeps the bytes as given, and truncating lets a test write the file again
        // from scratch. The stream closes when the method returns, so the content is on disk
        // before index() opens it.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        for (const auto& l : lines) out << l << "\n";
    }
    ChatLines index() {
        // The local scan ends when this method returns, so the ChatLines handed back must hold on
        // to whatever later reading needs.
        auto scanned = ScannedTranscript::read(path, paged_image_dir);
        EXPECT_TRUE(scanned) << scanned.error();
        return index_chat_lines(**scanned, paged_image_dir);
    }
    static Fallible<std::vector<ChatHistoryMessage>> read_all(const ChatLines& lines) {
        std::vector<std::size_t> which(lines.lines.size());
        // Fills in 0, 1, 2 and so on, which asks for every indexed line in file order.
        std::iota(which.begin(), which.end(), 0);
        return read_chat_lines(lines, which);
    }
};

TEST_F(PagedFile, PagesAreWhatTheWholeReadingGives) {
    // Forks (abandoned answers of the generated tree), /clear marks, escapes, lines that are
    // not JSON and a last line ending in "\r\n".
    auto lines = all_lines();
    // A file that is not UTF-8 is refused whole, by both readings alike.
    std::erase_if(lines, [](const std::string& l) { return core::first_invalid_utf8(l).has_value(); });
    // write() adds "\n" after it, giving the "\r\n" ending. This has to follow the removal above,
    // or the changed line could be one that is then erased.
    lines.back() += "\r";
    write(lines);
    auto text = read_transcript_text(path);
    ASSERT_TRUE(text);
    const auto whole = chat_history_of_lines(text->lines, paged_image_dir);
    // Guards the comparisons below against passing on a nearly empty history.
    ASSERT_GT(whole.size(), 500u);

    // The displayed messages the /clear chain looks at, from the same scan.
    auto scanned = ScannedTranscript::read(path, paged_image_dir);
    ASSERT_TRUE(scanned);
    // The whole reading's displayed messages, a separate list from the chat history above. The
    // scan has to give the same list and the same last timestamp.
    const auto shown = messages_of_lines(text->lines, paged_image_dir);
    EXPECT_EQ((*scanned)->session_messages(), shown);
    EXPECT_EQ((*scanned)->last_timestamp(), shown.back().timestamp);

    auto indexed = index();
    auto paged = read_all(indexed);
    ASSERT_TRUE(paged) << paged.error();
    EXPECT_EQ(dumped(*paged), dumped(whole));

    // Through the viewer's handle: pages of any size, the /clear marks, a page past the end.
    TranscriptBody body;
    // The index is moved away here, so the direct reading of it had to come first.
    body.add(std::move(indexed));
    OpenTranscripts open;
    const auto outline = open.open(std::move(body));
    ASSERT_EQ(outline.total, whole.size());
    std::vector<std::size_t> clears;
    // The expected positions come from the whole reading, and the later check that they are not
    // empty keeps two empty lists from counting as agreement.
    for (std::size_t i = 0; i < whole.size(); ++i)
        if (shows_clear_mark(whole[i])) clears.push_back(i);
    EXPECT_EQ(outline.clears, clears);
    EXPECT_FALSE(clears.empty());
    std::vector<std::string> pages;
    // The step equals the page size, so the pages join without gaps or overlap as long as a page
    // may hold 77 messages. The last one is usually shorter: of 500 messages, the page at 462
    // would hold 38.
    for (std::size_t at = 0; at < outline.total; at += 77) {
        auto page = open.page(outline.handle, at, 77);
        ASSERT_TRUE(page) << page.error();
        for (const auto& m : *page) pages.push_back(core::dump_json(to_json(m)));
    }
    EXPECT_EQ(pages, dumped(whole));
    // An offset equal to the total is a valid empty page, not an error.
    EXPECT_TRUE(open.page(outline.handle, outline.total, 10)->empty());
    // Ten are asked for and one is left, so the page shrinks to what remains.
    EXPECT_EQ(open.page(outline.handle, outline.total - 1, 10)->size(), 1u);

    // Find and the prompt jump parse the lines they look at.
    std::vector<std::size_t> hits;
    for (std::size_t i = 0; i < whole.size(); ++i)
        if (core::unicode_lower(message_text(whole[i])).find("ärger") != std::string::npos) hits.push_back(i);
    EXPECT_EQ(*open.find(outline.handle, "ÄRGER"), hits);
    std::optional<std::size_t> first_hello;
    for (std::size_t i = 0; i < whole.size() && !first_hello; ++i)
        if (whole[i].role == "human" && core::trim(message_text(whole[i])).starts_with("hello")) first_hello = i;
    // Without this, both sides could be unset and the comparison below would prove nothing.
    ASSERT_TRUE(first_hello);
    EXPECT_EQ(*open.prompt_index(outline.handle, "hello"), first_hello);
}

TEST_F(PagedFile, ALineChangedSinceIsRefusedAndADeletedFileStillReads) {
    std::vector<std::string> lines;
    for (int i = 0; i < 4; ++i) lines.push_back(core::dump_json(testing::user_line("question " + std::to_string(i), testing::at(i))));
    write(lines);
    auto kept = index();
    // The index was made before the removal. On POSIX systems a removed file stays readable
    // through a descriptor that is already open.
    fs::remove(path);
    auto after_delete = read_all(kept);
    ASSERT_TRUE(after_delete) << after_delete.error();
    EXPECT_EQ(after_delete->size(), 4u);

    struct Case {
        std::string name;
        // A plain function pointer suffices because the lambdas capture nothing. They return void,
        // which ASSERT_EQ inside them requires.
        void (*change)(const fs::path&);
    };
    const std::vector<Case> cases = {
        {"a byte changed in place",
         [](const fs::path& p) {
             int fd = ::open(p.c_str(), O_WRONLY);
             // One byte is overwritten and the length stays the same, so the file size alone would
             // not reveal the change.
             ASSERT_EQ(::pwrite(fd, "X", 1, 60), 1);
             ::close(fd);
         }},
        {"cut short", [](const fs::path& p) { fs::resize_file(p, 30); }},
    };
    for (const auto& c : cases) {
        // The case before left the file damaged, so each one writes it again and indexes it before
        // making its own change.
        write(lines);
        auto indexed = index();
        c.change(path);
        EXPECT_EQ(read_all(indexed).error(), "会话记录已变化，请重新打开") << c.name;
    }
    // Lines added at the end (a live session) leave the indexed ones readable.
    write(lines);
    auto indexed = index();
    // The unnamed stream is destroyed at the end of this statement, so the added line is on disk
    // before the read. The index still answers with its own four lines, not five.
    std::ofstream(path, std::ios::app) << core::dump_json(testing::user_line("later", testing::at(9))) << "\n";
    EXPECT_EQ(read_all(indexed)->size(), 4u);
}

}  // namespace
}  // namespace tarnlex::transcripts::claude_sessions
