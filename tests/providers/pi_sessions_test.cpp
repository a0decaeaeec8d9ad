// The Pi provider over session files written by the test into a temporary agent folder.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>

#include "core/json_utils.h"
#include "providers/pi/pi_provider.h"
#include "providers/pi/session_store.h"
#include "support/temp_dir.h"
#include "support/tool_home.h"

using namespace tarnlex;
using namespace tarnlex::providers;
using namespace tarnlex::testing;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// One record per line, each closed by a newline, as the session files need.
std::string pi_lines(std::initializer_list<json> records) {
    std::string out;
    for (const auto& r : records) out += core::dump_json(r) + "\n";
    return out;
}

// A null usage or timestamp leaves the key out of the record. The timestamp belongs to the outer
// record, the usage to the message inside it.
json pi_message(const std::string& role, json content, json usage = nullptr, json timestamp = nullptr) {
    json m{{"role", role}, {"content", std::move(content)}};
    if (!usage.is_null()) m["usage"] = std::move(usage);
    json r{{"type", "message"}, {"message", std::move(m)}};
    if (!timestamp.is_null()) r["timestamp"] = std::move(timestamp);
    return r;
}

// Lays out four files in one project folder, each with a different answer to whether it has an id,
// a working folder or any conversation. The home folder comes first because the environment
// entries and the project path are built from it.
class PiStore : public ::testing::Test {
protected:
    TempDir home;
    ScopedEnv home_env{"HOME", home.path().c_str()};
    ScopedToolHome pi_env{"PI_CODING_AGENT_DIR", (home / "pi").string()};
    fs::path project = home / "pi" / "sessions" / "---home-u-proj--";
    pi::PiProvider provider;

    // Files written one after another have nearly equal times; setting them whole hours apart
    // makes the order by age certain.
    void age(const fs::path& file, int hours) {
        fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(hours));
    }

    void SetUp() override {
        // Four of the six messages count, the tool result and the image do not. Three of them
        // carry usage, but the one with input 100 has no output and is ignored. The two names and
        // the unparsable time check which value is kept.
        write_file(project / "2025-01-01T10-00-00-000Z_aaa.jsonl",
                   pi_lines({json{{"type", "session"}, {"id", "aaa"}, {"cwd", "/home/u/proj"}, {"timestamp", "2025-01-01T10:00:00Z"}},
                             json{{"type", "session_info"}, {"name", "  Named  "}},
                             json{{"type", "session_info"}, {"name", "Other"}},
                             pi_message("user", "Hello there", nullptr, 1'700'000'000'000),
                             pi_message("assistant", json::array({json{{"type", "text"}, {"text", "Hi"}}, json{{"type", "text"}, {"text", "you"}}}),
                                        json{{"input", 10}, {"output", 2}, {"cacheWrite", 3}, {"cost", {{"total", 0.5}}}}, "not a time"),
                             pi_message("assistant", "", json{{"input", 1}, {"output", 1}, {"cost", {{"total", 1}}}}),
                             pi_message("assistant", "x", json{{"input", 100}}),
                             pi_message("toolResult", "output"),
                             pi_message("user", json::array({json{{"type", "image"}}}))}));
        age(project / "2025-01-01T10-00-00-000Z_aaa.jsonl", 2);
        // The name has two underscores, and its only message is a command, with no session record
        // before it.
        write_file(project / "a_b_c.jsonl", pi_lines({pi_message("user", "<command-message>review</command-message>\nmore")}));
        age(project / "a_b_c.jsonl", 1);
        // Not aged, so it is the newest file in the folder; without an underscore its name gives
        // no id.
        write_file(project / "x.jsonl.jsonl", pi_lines({pi_message("user", "no id")}));
        write_file(project / "t_tools.jsonl", pi_lines({pi_message("toolResult", "only tools")}));
        age(project / "t_tools.jsonl", 3);
    }
};

}  // namespace

TEST(PiNames, FoldersAndSessionIds) {
    // Separators become dashes and the result is wrapped in two more on each side: "/home/u/proj"
    // turns into "-home-u-proj" and then "---home-u-proj--". In the Windows path below the colon
    // becomes a dash too.
    EXPECT_EQ(pi::project_folder_name("/home/u/proj"), "---home-u-proj--");
    EXPECT_EQ(pi::project_folder_name("C:\\work\\app"), "--C--work-app--");
    // The id is what follows the last underscore.
    EXPECT_EQ(pi::session_id_of_file_name("a_b_c.jsonl"), "c");
    EXPECT_EQ(pi::session_id_of_file_name("2025_x.jsonl.jsonl"), "x");
    EXPECT_EQ(pi::session_id_of_file_name("x.jsonl.jsonl"), std::nullopt);

    TempDir home;
    ScopedToolHome pi_env{"PI_CODING_AGENT_DIR", (home / "pi").string()};
    write_file(home / "pi" / "sessions" / "--C--Work-App--" / "t_s1.jsonl", "{}\n");
    // The folder on disk is spelled "Work-App" and the path asked for is in lower case, so the
    // lookup ignores case.
    EXPECT_EQ(**pi::find_session_file("C:\\work\\app", "s1"), home / "pi" / "sessions" / "--C--Work-App--" / "t_s1.jsonl");
    // An id with path parts finds nothing, so it cannot lead out of the project folder.
    EXPECT_FALSE(*pi::find_session_file("C:\\work\\app", "../s1"));
}

TEST_F(PiStore, ListsWithNamesCommandsCountsAndStartTimes) {
    auto rows = *provider.list_sessions("/home/u/proj");
    ASSERT_EQ(rows.size(), 3u);  // x.jsonl.jsonl has no id
    // The newest file comes first: c is one hour old, aaa two and tools three.
    EXPECT_EQ(rows[0].id, "c");
    // The command tag in the prompt is turned into a slash command for the title; the export below
    // keeps the raw text as content.
    EXPECT_EQ(rows[0].title, "/review");
    EXPECT_EQ(rows[1].id, "aaa");
    EXPECT_EQ(rows[1].title, "Named");  // the first session name, trimmed
    EXPECT_EQ(rows[1].message_count, 4u);  // the empty assistant text counts; tools and images do not
    // The start time comes from the session record, not from the first message or the file.
    EXPECT_EQ(rows[1].created_at, pi::message_timestamp(json{{"timestamp", "2025-01-01T10:00:00Z"}}));
    EXPECT_EQ(*provider.latest_session("/home/u/proj"), "c");  // the newer x.jsonl.jsonl names no session

    auto all = *provider.list_all_sessions();
    ASSERT_EQ(all.size(), 1u);  // only aaa names its working folder
    EXPECT_EQ(all[0].project_path, "/home/u/proj");
}

TEST_F(PiStore, MessagesTimestampsTokensAndExport) {
    auto messages = *provider.read_messages("aaa", "");
    // One fewer than the count of 4 in the listing: the assistant message with empty text is
    // counted there but not returned here.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].role, "human");
    EXPECT_EQ(messages[0].timestamp, pi::message_timestamp(json{{"timestamp", 1'700'000'000'000}}));
    EXPECT_NE(messages[0].timestamp, std::nullopt);
    // Text parts of one message are joined with a space.
    EXPECT_EQ(messages[1].content, "Hi you");
    // A time that cannot be parsed is passed on as it stands.
    EXPECT_EQ(messages[1].timestamp, "not a time");
    EXPECT_EQ(messages[1].token_usage->cost_usd, 0.5);

    auto usage = **provider.token_stats("aaa", "");
    // 10 + 1; the ignored record would have made it 111. The same two records give 2 + 1 output
    // tokens and a cost of 0.5 + 1.
    EXPECT_EQ(usage.input_tokens, 11u);  // the usage without "output" is ignored
    EXPECT_EQ(usage.output_tokens, 3u);
    EXPECT_EQ(usage.cache_creation_tokens, 3u);
    // No record has a cache read count, so the field stays unset.
    EXPECT_FALSE(usage.cache_read_tokens);
    EXPECT_EQ(usage.cost_usd, 1.5);

    // The session exists but holds only a tool result, so there is no conversation to write out.
    EXPECT_EQ(provider.export_markdown("tools", "").error().display(), "会话 tools 没有可导出的对话内容");
    auto md = *provider.export_markdown("c", "/p");
    EXPECT_EQ(md, "# /review\n\n> **项目路径**: `/p`  \n> **会话 ID**: `c`  \n> **消息数**: 1\n\n---\n\n## 用户\n\n"
                  "<command-message>review</command-message>\nmore\n\n");
}

TEST_F(PiStore, SearchUsesTheFileSummary) {
    write_file(project / "t_long.jsonl", pi_lines({pi_message("user", "0123456789needle" + std::string(484, 'z'))}));
    auto hits = *provider.search_sessions("NEEDLE", 5);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].session_id, "long");
    // The 10 characters before the match are kept whole, but of the 484 after it only 60 remain,
    // followed by dots for the cut.
    EXPECT_EQ(hits[0].matched_text, "0123456789needle" + std::string(60, 'z') + "...");
    auto hello = *provider.search_sessions("hello", 5);
    ASSERT_EQ(hello.size(), 1u);
    EXPECT_EQ(hello[0].project_path, "/home/u/proj");
    EXPECT_EQ(hello[0].title, "Named");
}

TEST_F(PiStore, CloneSortsKeysAndRenamesTheSession) {
    auto id = **provider.clone_session("aaa", "/home/u/proj");
    std::optional<fs::path> copy;
    // The copy's name begins with a time the test cannot know, so the file is found by the id at
    // its end.
    for (const auto& e : fs::directory_iterator(project))
        if (e.path().filename().string().ends_with("_" + id + ".jsonl")) copy = e.path();
    ASSERT_TRUE(copy);
    EXPECT_TRUE(std::regex_match(copy->filename().string(),
                                 std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}-\d{3}Z_[0-9a-f-]{36}\.jsonl)")));
    const std::string text = read_file(*copy);
    // Only the id changes in the session record; the original start time is kept. The keys come
    // out sorted, with cwd first and type last.
    EXPECT_EQ(text.substr(0, text.find('\n')),
              R"({"cwd":"/home/u/proj","id":")" + id + R"(","timestamp":"2025-01-01T10:00:00Z","type":"session"})");
    // The name records were copied too, and the title is found under the new id.
    EXPECT_EQ(*provider.session_title(id, ""), "Named");
}
