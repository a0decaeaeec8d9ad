// The transcript summary: topic count and cut, sets of files, the command rules and the time span;
// the content search and its raw-line prefilter.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>
#include <set>

#include "core/json_utils.h"
#include "core/record_read.h"
#include "support/temp_dir.h"
#include "transcripts/analysis.h"
#include "core/text.h"
#include "transcripts/content_search.h"
#include "transcripts/line_text.h"
#include "transcripts/limits.h"
#include "transcripts/raw_prefilter.h"
#include "transcripts/text_members.h"
#include "transcripts/summed_up.h"

namespace tarnlex::transcripts::claude_session_analysis {
namespace {

using nlohmann::json;
using transcripts::testing::SummedUp;

std::vector<std::uint64_t> line_numbers(const std::vector<SearchResult>& hits) {
    std::vector<std::uint64_t> out;
    for (const auto& hit : hits) out.push_back(hit.line_number);
    return out;
}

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
    auto add = [&](const json& line) { text += core::dump_json(line) + "\n"; };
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

    // The page's form: every key, an absent time as null, read back to the same summary.
    const auto j = to_json(*s);
    EXPECT_EQ(j.size(), 10u);
    EXPECT_EQ(j["first_message_at"], "t-first");
    EXPECT_TRUE(j["last_message_at"].is_null());
    EXPECT_EQ(j["tool_use_count"], 31);
    const auto back = core::read_record<SessionSummary>(core::parse_json_or_throw(core::dump_json(j)));
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, *s);
}

TEST(TranscriptAnalysis, UnreadableFilesFail) {
    tarnlex::testing::TempDir dir;
    EXPECT_FALSE(analyze_session(dir / "missing.jsonl"));
    tarnlex::testing::write_file(dir / "bad.jsonl", "{\"type\":\"user\"}\n\xff\xfe\n");
    EXPECT_FALSE(analyze_session(dir / "bad.jsonl"));
}

// A line nested past the JSON depth limit is skipped like any line that does not parse, at once
// and without a crash; one at the limit still counts.
TEST(TranscriptAnalysis, DeeplyNestedLinesAreSkipped) {
    struct Case {
        std::size_t depth;
        std::size_t counted;
    };
    const Case cases[] = {{10, 1}, {256, 1}, {257, 0}, {1'000'000, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.depth);
        tarnlex::testing::TempDir dir;
        // The object around the array is one level.
        const std::size_t brackets = c.depth - 1;
        std::string line = R"({"type":"user","message":{"content":"hi"},"x":)";
        line += std::string(brackets, '[') + std::string(brackets, ']') + "}\n";
        tarnlex::testing::write_file(dir / "t.jsonl", line + core::dump_json(user("after")) + "\n");
        auto s = analyze_session(dir / "t.jsonl");
        ASSERT_TRUE(s) << s.error();
        EXPECT_EQ(s->human_messages, c.counted + 1);
    }
}

TEST(TranscriptAnalysis, FileChangesGroupByFileAndAWrittenFileCountsAsCreated) {
    tarnlex::testing::TempDir dir;
    std::string text;
    for (int i = 0; i < 3; ++i) text += core::dump_json(tool("Edit", {{"file_path", "/f"}, {"new_string", "n" + std::to_string(i)}})) + "\n";
    text += core::dump_json(tool("Write", {{"file_path", "/f"}, {"content", "all"}})) + "\n";
    text += core::dump_json(tool("MultiEdit", {{"file_path", "/g"}})) + "\n";
    text += core::dump_json(tool("edit", {{"file_path", "/h"}, {"old_string", 5}})) + "\n";
    tarnlex::testing::write_file(dir / "t.jsonl", text);

    auto changes = collect_file_changes(dir / "t.jsonl");
    ASSERT_TRUE(changes) << changes.error();
    EXPECT_EQ(changes->total_edits, 4u);
    EXPECT_EQ(changes->total_writes, 1u);
    EXPECT_EQ(to_json(*changes)["files"],
              core::parse_ordered_json_or_throw(R"([{"file_path":"/f","edits":[{"old_string":"","new_string":"n0"},)"
                                            R"({"old_string":"","new_string":"n1"},{"old_string":"","new_string":"n2"}],)"
                                            R"("writes":[{"content":"all"}]},)"
                                            R"({"file_path":"/h","edits":[{"old_string":"","new_string":""}],"writes":[]}])"));
    auto summary = analyze_session(dir / "t.jsonl");
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->files_created, std::vector<std::string>{"/f"});
    EXPECT_EQ(summary->files_modified, std::vector<std::string>{"/h"});
}

std::string repeat(const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(ContentSearch, SnippetsStayOnTheOriginalTextWhenCaseFoldingChangesLengths) {
    struct Case {
        std::string text, query, snippet;
    } cases[] = {
        // "İ" (2 bytes) lower-cases to "i" (1 byte): offsets in the folded text would drift.
        {repeat("İ", 100) + "NeedLe" + repeat("İ", 100), "needle", "..." + repeat("İ", 30) + "NeedLe" + repeat("İ", 30) + "..."},
        {repeat("字", 30) + "目标" + repeat("字", 30), "目标", "..." + repeat("字", 20) + "目标" + repeat("字", 20) + "..."},
        {"short\r\nline with Match", "match", "short line with Match"},
        {"anything", "", "anything"},
        {repeat("a", 10) + "ẞ" + repeat("b", 80), "ß", repeat("a", 10) + "ẞ" + repeat("b", 60) + "..."},
        // The text is lower-cased a stretch at a time: a match may run over the end of one.
        {repeat("a", static_cast<int>(limits::kSnippetFoldStretch) - 2) + "ÜNÏcode", "ünïcode", "..." + repeat("a", 60) + "ÜNÏcode"},
    };
    for (const auto& c : cases) EXPECT_EQ(match_snippet(c.text, c.query), c.snippet) << c.query;
    EXPECT_FALSE(match_snippet("nothing here", "absent"));
}

TEST(ContentSearch, FindsMessagesAcrossProjectsUpToTheLimit) {
    tarnlex::testing::TempDir dir;
    auto line = [](const std::string& type, const std::string& text) {
        return core::dump_json(json{{"type", type}, {"message", {{"content", text}}}}) + "\n";
    };
    tarnlex::testing::write_file(dir / "projects/-a/s1.jsonl",
                                 line("user", "Hello World") + line("summary", "hello") + "\n" + line("assistant", "say HELLO"));
    tarnlex::testing::write_file(dir / "projects/-a/notes.txt", line("user", "hello"));
    auto all = search_projects(dir / "projects", "hELLo", 10);
    ASSERT_TRUE(all) << all.error();
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ(core::dump_json(to_json((*all)[0])), R"({"project":"-a","session_id":"s1","role":"human","snippet":"Hello World","line_number":1})");
    EXPECT_EQ((*all)[1].role, "assistant");
    EXPECT_EQ((*all)[1].line_number, 4u);
    EXPECT_EQ(search_projects(dir / "projects", "hello", 0)->size(), 1u);
    EXPECT_TRUE(search_projects(dir / "missing", "hello", 5)->empty());
}

// The search skips lines on their raw bytes; it must find exactly what parsing every line finds,
// however the line spells the text (escapes, other case forms, the marks the text adds).
TEST(ContentSearch, PrefilterNeverLosesAHit) {
    const std::vector<std::string> lines = {
        R"({"type":"user","message":{"content":"\u4e2d\u6587 Z\u00fcrich"}})",
        R"({"type":"user","message":{"content":"she said \"Hi there\" at path\/to\/File"}})",
        R"({"type":"assistant","message":{"content":[{"type":"text","text":"İstanbul ÉCOLE"},{"type":"text","text":"second block"}]}})",
        "{\"type\":\"user\",\"message\":{\"content\":\"5 \xE2\x84\xAA\x65lvin\"}}\r",
        R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Grep","input":{}},{"type":"tool_result"}]}})",
        R"({"type":"user","message":{"content":"中文说明 and a\ttab"}})",
        "",
        R"({"type":"summary","message":{"content":"istanbul 中文"}})",
        R"({"type":"user","message":{"content":"copy C:\\Users\\Dev \"Quoted Name\" over the SFTP Tunnel archive memory"}})",
        R"({"type":"assistant","message":{"content":[{"type":"text","text":"Ünïcode phrase Straße ends"},{"type":"tool_use","input":{}}]}})",
        R"({"type":"user","message":{"content":"memory archive tunnel sftp, apart"}})",
        R"({"type":"assistant","message":{"content":[{"type":"text","text":"Run \u001b[31mred\u001b[0m then launch \ud83d\ude80 now"},{"type":"tool_use","name":"Bash","input":{"command":"ls"}}]}})",
        R"({"type":"user","message":{"content":[{"type":"tool_result","content":[{"type":"text","text":"out: Error one"},{"type":"text","text":"two"}]}]}})",
        R"({"type":"user","message":{"content":"caf\u00e9 \u00c9t\u00e9 line\nbreak and \"quoted\" tab\there"}})",
        R"({"type":"assistant","sessionId":"keyword-only","message":{"content":"caf\u00e9 without the word"}})",
        R"({"type":"user","message":{"content":"a \ud83d lone half"}})",
        R"({"type":"user","sessionId":"s","message":{"content":"say \"sessionId\": here \\"}})",
        R"({"type":"user","message":{"content":"caf\u00e9 at 5 \u212aelvin, a \u0022quoted\u0022 word"}})",
        // Both characters folding into ASCII letters, raw and escaped, beside escapes of others.
        "{\"type\":\"user\",\"message\":{\"content\":\"a \xE2\x84\xAA\xC4\xB0WI, or K\xC4\xB0wi\"}}",
        R"({"type":"user","message":{"content":"a KIWI, ki\u0057i and \u212A\u0130wi"}})",
        R"({"type":"user","message":{"content":"\u001b[0m \u0131 \u0100 k\u0131wi \u013f then kiwI"}})",
    };
    const std::vector<std::string> queries = {"中文", "zürich", "ZÜRICH", "\"hi", "hi there", "to/file", "istanbul", "école",
                                              "kelvin", "école\nsecond", "使用工具: grep", "工具结果", "grep]", "a\ttab",
                                              "中文说明 AND", "sftp tunnel archive memory", "\\users\\dev \"quoted",
                                              "name\" over", "ünïcode PHRASE straße", "straße ends\n[使用工具: tool]",
                                              "使用工具: tool", " tool]", "at path/to", "中文 zürich", "tunnel sftp, apart",
                                              "\x1b[31mred", "launch 🚀 now", "bash]", "now\n[使用工具: bash", "error one\ntwo",
                                              "one\ntw", "使用", "工具", "tool", "café été", "line\nbreak", "\"quoted\" tab\there",
                                              "ÉTÉ LINE", " bash", "bash] ", "absent", "keyword-only", "lone half",
                                              "sessionid\": here", "\"sessionid\": here \\", "here \\", "5 kelvin",
                                              "a \"quoted\" word", "kiwi", "kiwi, kiwi and kiwi", "then kiwi",
                                              "k\\u0131wi", "kıwi", "kiwi, or kiwi"};
    const std::set<std::string> without_hits = {"absent", "keyword-only", "bash] ", "lone half", "k\\u0131wi"};
    tarnlex::testing::TempDir dir;
    std::string file;
    for (const auto& line : lines) file += line + "\n";
    tarnlex::testing::write_file(dir / "projects/-p/s.jsonl", file);
    SummedUp summed(dir / "projects");
    ASSERT_EQ(summed.made(), 1u);
    for (const auto& query : queries) {
        const std::string needle = core::unicode_lower(query);
        const RawPrefilter filter(needle, claude_sessions::kAddedTexts);
        std::vector<std::uint64_t> expected;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const auto parsed = core::parse_json(lines[i]);
            if (!parsed.is_object() || claude_sessions::line_type(parsed) == "summary") continue;
            const auto text = claude_sessions::message_text(parsed);
            if (!text || !match_snippet(*text, needle)) continue;
            expected.push_back(i + 1);
            EXPECT_TRUE(filter.may_match(lines[i])) << query << " on line " << i + 1;
        }
        std::vector<std::uint64_t> found;
        const auto hits = search_projects(dir / "projects", query, 100);
        ASSERT_TRUE(hits) << hits.error();
        for (const auto& hit : *hits) found.push_back(hit.line_number);
        EXPECT_EQ(found, expected) << query;
        EXPECT_EQ(expected.empty(), without_hits.contains(query)) << query;
        std::vector<std::uint64_t> summed_found;
        for (const auto& hit : summed.search(query, 100)) summed_found.push_back(hit.line_number);
        EXPECT_EQ(summed_found, expected) << query << ", with the summaries";
    }
}

// A line whose every occurrence of the word is in a key is skipped unparsed; one more occurrence
// in a value, however it is spelled there, makes it a hit. Broken lines must neither crash nor
// hide the hits after them; the last hit sits among the last bytes of the file.
TEST(ContentSearch, AWordHeldAsAKeyIsSkippedAndAsAValueFound) {
    const std::string padding(100'000, 'x');
    struct Case {
        std::string line;
        std::vector<std::string> hits, misses;  // queries this line is, and is not, a hit of
    };
    const std::vector<Case> cases = {
        {R"({"type":"user","sessionId":"k","message":{"content":")" + padding + R"(sessionid tail"}})", {"sessionid", "xsessionid t"}, {"sessionid\""}},
        {R"({"type":"user","message":{"content":")" + padding + R"("},"sessionId":"s"})", {}, {"sessionid"}},
        {R"({"type":"user","sessionId":"abc","message":{"content":"hello"}})", {}, {"sessionid", "sessionid\": \"abc"}},
        {R"({"type":"user","sessionId"  :	"abc","message":{"content":"hello"}})", {}, {"sessionid"}},
        {R"({"type":"user","message":{"content":"the SessionId: abc"}})", {"sessionid", "sessionid: abc"}, {}},
        {R"({"type":"user","sessionId":"abc","message":{"content":"sessionID"},"x":1})", {"sessionid"}, {}},
        {R"({"type":"user","sessionId":"a","message":{"content":"\u0073essionid one"}})", {"sessionid", "sessionid one"}, {}},
        {R"({"type":"user","sessionId":"a","message":{"content":"\u0053ESS\u0069\u004FNID two"}})", {"sessionid two"}, {}},
        {R"({"type":"user","sessionId":"a","message":{"content":"sess\u0130onid three"}})", {"sessionid three"}, {}},
        {R"({"\u0073essionId":"a","type":"user","message":{"content":"four"}})", {"four"}, {"sessionid"}},
        {R"({"say \"sessionId\"":1,"type":"user","message":{"content":"five"}})", {"five"}, {"\"sessionid\""}},
        {R"({"type":"user","message":{"content":"say \"sessionId\" six"}})", {"\"sessionid\" six", "sessionid\" six"}, {}},
        {R"({"type":"user","message":{"content":"C:\\users\\sessionid seven"}})", {"sessionid seven", "\\users\\sessionid"}, {}},
        {R"({"type":"user","message":{"content":"C:\\u0073essionid eight"}})", {"\\u0073essionid", "u0073"}, {"sessionid eight"}},
        {R"({"type":"user","sessionId":"a","message":{"content":"\uD83D\ude80 sessionid nine"}})", {"🚀 sessionid"}, {}},
        {R"({"type":"user","message":{"content":"\u6a21\u578b\u7edf\u8ba1\u7f13\u5b58 ten"}})", {"模型统计缓存 ten"}, {}},
        {R"({"type":"user","message":{"content":[{"tool_use_id":"t","type":"text","text":"eleven"}]}})", {"eleven"}, {"使用工具"}},
        {R"({"type":"user","message":{"content":"\ud800 sessionid lone"}})", {}, {"sessionid lone"}},
        {R"({"type":"user","message":{"content":"sessionid cut)", {}, {"sessionid cut"}},
        {R"({"type":"user","sessionId)", {}, {"sessionid"}},
        {R"({"type":"user","message":{"content":"after the broken ones: sessionid twelve"}})", {"sessionid twelve"}, {}},
        // Found on its last bytes only by the character that folds into "i", past where the
        // longer text it is searched with could begin.
        {R"({"type":"user","message":{"content":"ends in two sessİ"}})", {"two sessi"}, {}},
    };
    tarnlex::testing::TempDir dir;
    std::string file;
    std::set<std::string> queries;
    for (const auto& c : cases) {
        file += c.line + "\n";
        queries.insert(c.hits.begin(), c.hits.end());
        queries.insert(c.misses.begin(), c.misses.end());
    }
    tarnlex::testing::write_file(dir / "projects/-p/s.jsonl", file);
    SummedUp summed(dir / "projects");
    ASSERT_EQ(summed.made(), 1u);
    for (const auto& query : queries) {
        const std::string needle = core::unicode_lower(query);
        const RawPrefilter filter(needle, claude_sessions::kAddedTexts);
        std::vector<std::uint64_t> expected;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const auto& c = cases[i];
            const auto parsed = core::parse_json(c.line);
            const auto text = parsed.is_object() ? claude_sessions::message_text(parsed) : std::nullopt;
            const bool hit = text && match_snippet(*text, needle);
            auto lists = [&](const std::vector<std::string>& queries) { return std::ranges::find(queries, query) != queries.end(); };
            if (lists(c.hits)) {
                EXPECT_TRUE(hit) << query << " on line " << i + 1;
            }
            if (lists(c.misses)) {
                EXPECT_FALSE(hit) << query << " on line " << i + 1;
            }
            if (!hit) continue;
            expected.push_back(i + 1);
            EXPECT_TRUE(filter.may_match(c.line)) << query << " on line " << i + 1;
        }
        std::vector<std::uint64_t> found;
        const auto hits = search_projects(dir / "projects", query, 100);
        ASSERT_TRUE(hits) << hits.error();
        for (const auto& hit : *hits) found.push_back(hit.line_number);
        EXPECT_EQ(found, expected) << query;
        std::vector<std::uint64_t> summed_found;
        for (const auto& hit : summed.search(query, 100)) summed_found.push_back(hit.line_number);
        EXPECT_EQ(summed_found, expected) << query << ", with the summaries";
    }
    // The lines holding the word only in keys are not parsed.
    const RawPrefilter key("sessionid", claude_sessions::kAddedTexts);
    for (std::size_t i : {1u, 2u, 3u}) EXPECT_FALSE(key.may_match(cases[i].line)) << "line " << i + 1;
}

// A word the lines' other members hold (a key's value, the branch, a model, the type and role)
// finds only the lines whose message text holds it too, wherever in the line that text sits; a
// broken line does not carry the walk over into the next.
TEST(ContentSearch, AWordOfTheOtherMembersFindsOnlyTheMessageTexts) {
    const std::string meta = R"("parentUuid":null,"userType":"external","cwd":"/home/main","gitBranch":"main")";
    std::string many = R"("m":0)";
    for (int i = 0; i < 3000; ++i) many += ",\"m" + std::to_string(i) + R"(":"main external user")";
    const std::vector<std::string> lines = {
        "{" + meta + R"(,"type":"user","message":{"role":"user","content":"nothing here"}})",
        "{" + meta + R"(,"type":"assistant","message":{"model":"claude-main-1","role":"assistant","content":[{"type":"text","text":"the main loop"}]}})",
        "{" + meta + R"(,"type":"user","message":{"role":"user","content":[{"type":"tool_result","content":"external tool said"}]},"toolUseResult":{"stdout":"main external user"}})",
        "{" + meta + R"(,"type":"user","message":"a user message as a string"})",
        "{" + meta + R"(,"type":"user","content":"top-level content: external"})",
        "{" + meta + R"(,"type":"assistant","message":{"content":[{"type":"tool_use","name":"external_tool","input":{"path":"main"}}],"role":"assistant"}})",
        R"({"type":"user","message":{"role":"user","note":"external)",  // cut: its string runs into the line break
        R"({"type":"user","message":{"content":"found after the cut: external"}})",
        R"({"toolUseResult":{"a":[1,{"b":"external"})",  // cut inside a nested value
        R"({"type":"user","message":{"content":"and after this one: external"}})",
        "]}}",  // what would close it, had the line break not ended it
        "{" + meta + R"(,"type":"user","message":{"role":"user","content":"Main and External, USER"},"uuid":"main-external-user"})",
        R"({"type" : "user" , "gitBranch" : "main" , "message" : { "role" : "user" , "content" : "spaced main" } })",
        "{" + meta + R"(,"type":"user","mess\u0061ge":{"content":"escaped key main"}})",
        // Many members holding the words, each walked over once, before a text that holds them or not.
        "{" + many + R"(,"type":"user","message":{)" + many + R"(,"content":"nothing"}})",
        "{" + many + R"(,"type":"assistant","message":{)" + many + R"(,"content":"user main external"}})",
    };
    tarnlex::testing::TempDir dir;
    std::string file;
    for (const auto& line : lines) file += line + "\n";
    tarnlex::testing::write_file(dir / "projects/-p/s.jsonl", file);
    SummedUp summed(dir / "projects");
    ASSERT_EQ(summed.made(), 1u);
    for (const std::string query : {"external", "main", "user", "claude-main-1", "assistant", "home/main", "main\"", "toolUseResult"}) {
        const std::string needle = core::unicode_lower(query);
        std::vector<std::uint64_t> expected;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const auto parsed = core::parse_json(lines[i]);
            if (!parsed.is_object()) continue;
            const auto type = claude_sessions::line_type(parsed);
            if (type != "user" && type != "assistant") continue;
            const auto text = claude_sessions::message_text(parsed);
            if (text && match_snippet(*text, needle)) expected.push_back(i + 1);
        }
        std::vector<std::uint64_t> found;
        const auto hits = search_projects(dir / "projects", query, 100);
        ASSERT_TRUE(hits) << hits.error();
        for (const auto& hit : *hits) found.push_back(hit.line_number);
        EXPECT_EQ(found, expected) << query;
        std::vector<std::uint64_t> summed_found;
        for (const auto& hit : summed.search(query, 100)) summed_found.push_back(hit.line_number);
        EXPECT_EQ(summed_found, expected) << query << ", with the summaries";
    }
}

// Which bytes of a line can be in its message text, and where a search may look on from when a
// byte cannot.
TEST(ContentSearch, TheMembersOfTheTextAreToldApartFromTheRest) {
    struct Case {
        std::string line;
        std::string mark;  // the byte asked about is this text's first in the line
        bool text;
        std::string resume_at;  // when not in a text: the text the search looks on from
    };
    const std::vector<Case> cases = {
        {R"({"userType":"external","message":{"content":"x"}})", "external", false, R"(,"message")"},
        {R"({"message":{"model":"opus","content":"x"}})", "opus", false, R"(,"content")"},
        {R"({"message":{"content":"opus"}})", "opus", true, ""},
        {R"({"message":{"content":[{"type":"text","text":"opus"}],"id":"m"}})", "opus", true, ""},
        {R"({"message":{"content":[],"id":"opus"}})", "opus", false, "}}"},
        {R"({"message":"opus"})", "opus", true, ""},
        {R"({"content":{"deep":["opus"]}})", "opus", true, ""},
        {R"({"toolUseResult":{"deep":["opus"]},"message":{"content":"x"}})", "opus", false, R"(,"message")"},
        {R"({ "a" : [ 1 , true , null , "b\"c" ] , "x" : "opus" })", "opus", false, " }"},
        {R"({"mess\u0061ge":{"id":"opus"}})", "opus", true, ""},  // an escaped key is not compared
        {R"(["opus"])", "opus", true, ""},
        {"{\"a\":\"opus\n", "opus", true, ""},  // the string meets the line's end
        {"{\"a\":{\"b\":1\n\"opus\"}}", "opus", true, ""},
    };
    for (const auto& c : cases) {
        const std::size_t at = c.line.find(c.mark);
        ASSERT_NE(at, std::string::npos) << c.line;
        const auto member = text_member_at(c.line, at);
        EXPECT_EQ(member.text, c.text) << c.line;
        if (!c.text) {
            EXPECT_EQ(c.line.substr(member.resume, c.resume_at.size()), c.resume_at) << c.line;
        }
        // Asked byte after byte of one walk, each answer is that of a walk to the byte alone.
        TextMembers walk(c.line);
        for (std::size_t i = 0; i < c.line.size(); ++i) {
            const auto alone = text_member_at(c.line, i), in_order = walk.at(i);
            EXPECT_EQ(in_order.text, alone.text) << c.line << " at " << i;
            if (!alone.text) {
                EXPECT_EQ(in_order.resume, alone.resume) << c.line << " at " << i;
            }
        }
    }
}

// A phrase is tested whole on the raw line, not only by its longest word, so that lines holding
// its words apart are skipped unparsed, escaped or not; one that may reach into a mark passes
// only lines holding the block that makes the mark.
TEST(ContentSearch, PrefilterTestsAPhraseWhole) {
    const std::string line = R"({"type":"user","message":{"content":"archive memory: a tunnel over sftp"}})";
    const RawPrefilter phrase("sftp tunnel archive memory", claude_sessions::kAddedTexts);
    ASSERT_TRUE(phrase.applies());
    EXPECT_FALSE(phrase.may_match(line));
    EXPECT_TRUE(RawPrefilter("a tunnel over sftp", claude_sessions::kAddedTexts).may_match(line));
    EXPECT_FALSE(RawPrefilter("say \"tunnel\"", claude_sessions::kAddedTexts).may_match(line));
    EXPECT_TRUE(RawPrefilter("say \"tunnel\"", claude_sessions::kAddedTexts).may_match(R"({"content":"Say \"Tunnel\""})"));
    EXPECT_FALSE(phrase.may_match(R"({"type":"user","message":{"content":"caf\u00e9: archive memory, a tunnel over sftp"}})"));
    EXPECT_TRUE(phrase.may_match(R"({"type":"user","message":{"content":"caf\u00e9: SFTP tunnel \u0061rchive memory"}})"));
    // " memory" may begin inside "[使用工具: name]": only a line with a tool call may hold it apart.
    const RawPrefilter blank_first(" memory", claude_sessions::kAddedTexts);
    EXPECT_FALSE(blank_first.may_match(R"({"content":"memory"})"));
    EXPECT_TRUE(blank_first.may_match(R"({"content":[{"type":"tool_use","name":"Memory"}]})"));
    const RawPrefilter marks("工具", claude_sessions::kAddedTexts);
    EXPECT_FALSE(marks.may_match(R"({"type":"user","message":{"content":"tools and results"}})"));
    EXPECT_TRUE(marks.may_match(R"({"type":"user","message":{"content":[{"type":"tool_result"}]}})"));
    // A key is never text, though a value may spell one.
    const RawPrefilter key("sessionid", claude_sessions::kAddedTexts);
    EXPECT_FALSE(key.may_match(R"({"type":"user","sessionId" : "x","message":{"content":"hi"}})"));
    EXPECT_TRUE(key.may_match(R"({"type":"user","message":{"content":"the \"sessionId\": field"}})"));
    // The mark's own words are no way around the text: "Bash" alone is no "bash]".
    EXPECT_FALSE(RawPrefilter("bash]", claude_sessions::kAddedTexts).may_match(R"({"content":"Bash is a shell"})"));
}

// A block's line breaks are counted by the search for its anchors on the way, else one by one,
// also where the places it finds lie on every line outside the message texts: either way the
// lines after it are numbered as read.
TEST(ContentSearch, LinesAreNumberedAcrossReadBlocksAndAcrossFilesInOrder) {
    const std::string filler = core::dump_json(json{{"type", "user"}, {"message", {{"content", std::string(1000, 'x')}}}}) + "\n";
    struct Case {
        std::string stopper;  // a line of the first block that is no hit, where a search for an anchor stops
        std::string query;
        std::string other_members = "";  // put on every line before its message: no text holds them
    } cases[] = {
        {filler, "needle"},
        {R"({"type":"user","message":{"content":"\u006eo hit"}})" "\n", "needle"},  // an escape of a letter
        {R"({"type":"user","message":{"content":"İ alone"}})" "\n", "needle is here"},  // folds into "i"
        // An escape of no letter of the query, found by the one pattern of its letters' escapes.
        {R"({"type":"user","message":{"content":"\u001b[0m \u0131 no hit"}})" "\n", "needle is here"},
        {R"({"type":"user","needle is here":1})" "\n", "needle is here"},
        // Found on every line and refused there, by the one pass or by one of several (a slash
        // and a folding letter add patterns).
        {filler, "needle", R"("userType":"Needle",)"},
        {filler, "needle is here", R"("cwd":"\/home\/needle is here","gitBranch":"NEEDLE IS HERE",)"},
        {filler, "needle is/here", R"("cwd":"needle is\/here","slug":"İ needle is/here",)"},
    };
    for (const auto& c : cases) {
        tarnlex::testing::TempDir dir;
        std::string file = c.stopper;
        const std::string line = c.other_members.empty() ? filler : "{" + c.other_members + filler.substr(1);
        std::uint64_t lines = 1;
        for (; file.size() < 2 * limits::kSearchReadBlock + 5000; ++lines) file += line;
        file += core::dump_json(user(c.query.find('/') == std::string::npos ? "the Needle is here" : "the Needle is/here"));
        tarnlex::testing::write_file(dir / "projects/-a/big.jsonl", file);
        const auto hits = *search_projects(dir / "projects", c.query, 10);
        ASSERT_EQ(hits.size(), 1u) << c.query;
        EXPECT_EQ(hits[0].line_number, lines + 1) << c.stopper;
        // The same with the transcript summed up, read in blocks as the search reads it; and one
        // summed up before its hit was appended, which is numbered on from the lines the summary
        // counted, the blocks it covers left unread.
        SummedUp summed(dir / "projects");
        EXPECT_EQ(line_numbers(summed.search(c.query, 10)), std::vector<std::uint64_t>{lines + 1}) << c.stopper;
        tarnlex::testing::TempDir grown;
        const std::size_t hit_at = file.rfind('\n') + 1;
        tarnlex::testing::write_file(grown / "projects/-a/big.jsonl", file.substr(0, hit_at));
        SummedUp before_the_hit(grown / "projects");
        std::ofstream(grown / "projects/-a/big.jsonl", std::ios::app) << file.substr(hit_at);
        EXPECT_EQ(line_numbers(before_the_hit.search(c.query, 10)), std::vector<std::uint64_t>{lines + 1}) << c.stopper;
    }

    tarnlex::testing::TempDir dir;
    std::string big;
    std::uint64_t lines = 0;
    while (big.size() < limits::kSearchReadBlock + 5000) {
        big += filler;
        ++lines;
    }
    big += core::dump_json(user("the Needle here"));  // the last line has no line break
    tarnlex::testing::write_file(dir / "projects/-a/big.jsonl", big);
    for (int i = 0; i < 6; ++i)
        tarnlex::testing::write_file(dir / ("projects/-b" + std::to_string(i)) / "s.jsonl", core::dump_json(user("needle " + std::to_string(i))) + "\n");
    const auto all = *search_projects(dir / "projects", "NEEDLE", 100);
    ASSERT_EQ(all.size(), 7u);
    const auto in_big = std::find_if(all.begin(), all.end(), [](const auto& hit) { return hit.session_id == "big"; });
    ASSERT_NE(in_big, all.end());
    EXPECT_EQ(in_big->line_number, lines + 1);
    for (std::size_t limit : {1u, 3u}) {
        const auto first = *search_projects(dir / "projects", "needle", limit);
        ASSERT_EQ(first.size(), limit);
        for (std::size_t i = 0; i < limit; ++i) EXPECT_EQ(to_json(first[i]), to_json(all[i])) << "the same first hits";
    }
}

// A reply never holds more than a page's worth, and the pages after a hit, taken in turn, give
// exactly the hits of one search, in its order.
// Lines as other writers may spell them: members in any order and spacing, any character of a
// string written as a \u escape (a letter too, in either case of its hex digits), slashes as \/,
// the words of the queries in their other case forms, in the members a text comes from and in the
// others, cut lines and blank ones. The search finds exactly the hits that parsing every line finds.
class WrittenLines {
public:
    explicit WrittenLines(unsigned seed) : random_(seed) {}

    std::string line() {
        if (chance(3)) return "";
        std::vector<std::string> members = {member("type", string(pick(kTypes))), member("message", message())};
        if (chance(70)) members.push_back(member("userType", string(pick(kWords))));
        if (chance(50)) members.push_back(member("cwd", string("/home/" + pick(kWords))));
        if (chance(50)) members.push_back(member("gitBranch", string(pick(kWords))));
        if (chance(20)) members.push_back(member("content", string(text())));
        if (chance(20)) members.push_back(member("toolUseResult", object({member("stdout", string(text()))})));
        if (chance(30)) members.push_back(member("parentUuid", "null"));
        std::shuffle(members.begin(), members.end(), random_);
        std::string line = object(members);
        if (chance(3)) line.resize(std::uniform_int_distribution<std::size_t>(0, line.size())(random_));
        return line;
    }

    static const std::vector<std::string> kWords;

private:
    static const std::vector<std::string> kTypes;

    bool chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(random_) < percent; }
    const std::string& pick(const std::vector<std::string>& from) {
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random_)];
    }
    std::string blank() { return chance(20) ? " " : ""; }
    std::string member(const std::string& key, const std::string& value) {
        return string(key) + blank() + ":" + blank() + value;
    }
    std::string object(const std::vector<std::string>& members) {
        std::string out = "{" + blank();
        for (std::size_t i = 0; i < members.size(); ++i) out += (i ? blank() + "," + blank() : "") + members[i];
        return out + blank() + "}";
    }
    std::string text() {
        std::string out;
        for (int n = std::uniform_int_distribution<int>(1, 5)(random_); n > 0; --n)
            out += pick(kWords) + (chance(15) ? "\n" : " ");
        return out;
    }
    std::string block() {
        switch (std::uniform_int_distribution<int>(0, 3)(random_)) {
            case 0: return object({member("type", string("text")), member("text", string(text()))});
            case 1:
                return object({member("type", string("tool_use")), member("name", string(pick(kWords))),
                               member("input", object({member("path", string(pick(kWords)))}))});
            case 2:
                return object({member("type", string("tool_result")),
                               member("content", chance(50) ? string(text()) : "[" + block() + "]")});
            default: return object({member("type", string("thinking")), member("thinking", string(text()))});
        }
    }
    std::string message() {
        if (chance(10)) return string(text());
        std::string content = string(text());
        if (chance(60)) {
            content = "[" + block();
            while (chance(40)) content += "," + block();
            content += "]";
        }
        std::vector<std::string> members = {member("content", content), member("role", string(pick(kTypes)))};
        if (chance(50)) members.push_back(member("model", string(pick(kWords))));
        if (chance(30)) members.push_back(member("id", string(pick(kWords))));
        std::shuffle(members.begin(), members.end(), random_);
        return object(members);
    }
    // A JSON string as some writer spells it.
    std::string string(std::string_view text) {
        std::string out = "\"";
        for (std::size_t i = 0; i < text.size();) {
            std::size_t len = 1;
            while (i + len < text.size() && (static_cast<unsigned char>(text[i + len]) & 0xC0) == 0x80) ++len;
            const std::string_view ch = text.substr(i, len);
            i += len;
            if (const auto escape = core::json_short_escape(ch[0]); len == 1 && !escape.empty() && !chance(10)) {
                out += escape;
            } else if (len == 1 && ch[0] == '/' && chance(50)) {
                out += "\\/";
            } else if (chance(8) || (len == 1 && static_cast<unsigned char>(ch[0]) < 0x20)) {
                char32_t cp = len == 1 ? static_cast<unsigned char>(ch[0]) : static_cast<unsigned char>(ch[0]) & (0x7F >> len);
                for (std::size_t k = 1; k < len; ++k) cp = cp << 6 | (static_cast<unsigned char>(ch[k]) & 0x3F);
                auto unit = [&](unsigned u) {
                    const char* digits = chance(50) ? "0123456789abcdef" : "0123456789ABCDEF";
                    out += "\\u";
                    for (int shift = 12; shift >= 0; shift -= 4) out += digits[u >> shift & 0xF];
                };
                if (cp >= 0x10000) {
                    unit(0xD800 + ((cp - 0x10000) >> 10));
                    unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
                } else {
                    unit(cp);
                }
            } else {
                out += ch;
            }
        }
        return out + "\"";
    }

    std::mt19937 random_;
};

const std::vector<std::string> WrittenLines::kWords = {
    "main", "MAIN", "external", "External", "user", "USER", "\xE2\x84\xAA" "elvin", "kelvin", "\xC4\xB0stanbul",
    "istanbul", "café", "CAFÉ", "中文", "模型", "a \"quote\"", "path/to/file", "tab\there", "straße", "🚀", "bash",
    "Bash]", "[使用工具: bash]", "工具", "sessionId", "tool_use", "x"};
const std::vector<std::string> WrittenLines::kTypes = {"user", "assistant", "human", "summary", "system"};

// The same with the transcript's summary made, then after the transcript grew (the summary
// standing for the bytes it was made of), and once that summary was extended by the lines it grew by.
TEST(ContentSearch, LinesAsAnyWriterSpellsThemFindWhatParsingEveryLineFinds) {
    tarnlex::testing::TempDir dir;
    const auto projects = dir / "projects";
    WrittenLines writer(113);
    std::vector<std::string> lines;
    // Appended to the file, as a session writes.
    auto write = [&](int count) {
        std::string more;
        for (int i = 0; i < count; ++i) {
            lines.push_back(i == 0 && !lines.empty() ? core::dump_json(user("Grown only")) : writer.line());
            more += lines.back() + "\n";
        }
        std::filesystem::create_directories(projects / "-p");
        std::ofstream(projects / "-p/s.jsonl", std::ios::binary | std::ios::app) << more;
    };
    write(1200);
    std::vector<std::string> queries = WrittenLines::kWords;
    for (std::string q : {"kelvin", "istanbul", "\"quote", "to/file", "h/to", "tab\th", "bash]", "使用工具: bash", "[工具结果]",
                          "main external", "user\n", "tool]", "sessionid", "strasse", "e\nm", " x", "ser ma", "in\n[使用工具",
                          "kelvin istanbul", "é", "k", "grown only", "xyzzy"})
        queries.push_back(q);
    struct Parsed {
        std::string role, text;
    };
    auto check = [&](const std::string& label, const std::function<std::vector<SearchResult>(const std::string&)>& search) {
        std::vector<std::optional<Parsed>> parsed;
        for (const auto& line : lines) {
            const auto doc = core::parse_json(line);
            const std::string type = doc.is_object() ? claude_sessions::line_type(doc) : "";
            const auto text = doc.is_object() ? claude_sessions::message_text(doc) : std::nullopt;
            if ((type == "user" || type == "human" || type == "assistant") && text)
                parsed.push_back(Parsed{type == "assistant" ? "assistant" : "human", *text});
            else
                parsed.push_back(std::nullopt);
        }
        std::size_t hits_in_all = 0;
        for (const auto& query : queries) {
            const std::string needle = core::unicode_lower(query);
            std::vector<std::string> expected, found;
            for (std::size_t i = 0; i < lines.size() && expected.size() < limits::kSearchReplyHits; ++i)
                if (parsed[i])
                    if (const auto snippet = match_snippet(parsed[i]->text, needle))
                        expected.push_back(std::to_string(i + 1) + " " + parsed[i]->role + " " + *snippet);
            for (const auto& hit : search(query)) found.push_back(std::to_string(hit.line_number) + " " + hit.role + " " + hit.snippet);
            EXPECT_EQ(found, expected) << query << ", " << label;
            hits_in_all += expected.size();
        }
        EXPECT_GT(hits_in_all, 1000u) << "the lines hold the queries, " << label;
    };
    check("parsing every line", [&](const std::string& query) {
        const auto hits = search_projects(projects, query, limits::kSearchReplyHits);
        EXPECT_TRUE(hits) << hits.error();
        return hits ? *hits : std::vector<SearchResult>{};
    });
    SummedUp summed(projects);
    ASSERT_EQ(summed.made(), 1u);
    const auto searched = [&](const std::string& query) { return summed.search(query, limits::kSearchReplyHits); };
    check("with the summary", searched);
    // Lines holding words no line before held, as a session appends them.
    write(300);
    check("with the summary of the lines before", searched);
    summed.make();
    check("with the summary extended", searched);
}

TEST(ContentSearch, PagesGoOnAfterTheLastHitUpToTheReplyCap) {
    tarnlex::testing::TempDir dir;
    auto lines = [](int n, const std::string& word) {
        std::string text;
        for (int i = 0; i < n; ++i) text += core::dump_json(user(word + " " + std::to_string(i))) + "\n";
        return text;
    };
    tarnlex::testing::write_file(dir / "projects/-a/s1.jsonl", lines(7, "Needle") + lines(2, "other"));
    tarnlex::testing::write_file(dir / "projects/-a/s2.jsonl", lines(1, "needle"));
    tarnlex::testing::write_file(dir / "projects/-b/s3.jsonl", lines(4, "NEEDLE"));
    const auto all = *search_projects(dir / "projects", "needle", 100);
    ASSERT_EQ(all.size(), 12u);
    for (std::size_t page : {1u, 3u, 5u}) {
        std::vector<SearchResult> paged;
        std::optional<SearchPosition> after;
        for (int turns = 0; turns < 20; ++turns) {
            const auto next = *search_projects(dir / "projects", "needle", page, after);
            paged.insert(paged.end(), next.begin(), next.end());
            if (next.size() < page) break;
            after = SearchPosition{next.back().project, next.back().session_id, next.back().line_number};
        }
        ASSERT_EQ(paged.size(), all.size()) << "pages of " << page;
        for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(to_json(paged[i]), to_json(all[i])) << "pages of " << page;
    }
    EXPECT_TRUE(search_projects(dir / "projects", "needle", 5, SearchPosition{"-a", "gone", 1})->empty());

    tarnlex::testing::write_file(dir / "projects/-c/big.jsonl", lines(static_cast<int>(limits::kSearchReplyHits) + 5, "word"));
    const auto capped = *search_projects(dir / "projects", "word", 1'000'000'000);
    ASSERT_EQ(capped.size(), limits::kSearchReplyHits);
    const auto rest = *search_projects(dir / "projects", "word", 1'000'000'000,
                                       SearchPosition{"-c", "big", capped.back().line_number});
    ASSERT_EQ(rest.size(), 5u);
    EXPECT_EQ(rest.front().line_number, limits::kSearchReplyHits + 1);
}

}  // namespace
}  // namespace tarnlex::transcripts::claude_session_analysis
