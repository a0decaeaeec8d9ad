// The Gemini provider over chat files written by the test into a temporary GEMINI_HOME.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_utils.h"
#include "providers/gemini/chat_store.h"
#include "providers/gemini/gemini_provider.h"
#include "support/temp_dir.h"
#include "support/tool_home.h"

using namespace tarnlex;
using namespace tarnlex::providers;
using namespace tarnlex::testing;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kProject = "/home/u/proj";
// sha256("/home/u/proj"): how the CLI names the project's folder on Linux.
constexpr const char* kProjectHash = "9c09f8055a26c27736ddcc04b4e693afbffd826da1d5a8e76081fdc9244e4c09";

// An empty timestamp leaves the key out, as in a chat file that has none.
json gemini_msg(const std::string& type, json content, const std::string& ts = "") {
    json m{{"type", type}, {"content", std::move(content)}};
    if (!ts.empty()) m["timestamp"] = ts;
    return m;
}

// Gives each test a fresh GEMINI_HOME with the chats of two projects. Members are initialised in
// the order written: the folder first, then the variables that point into it, and the provider
// last, so that it is created with the variables already set.
class GeminiStore : public ::testing::Test {
protected:
    TempDir home;
    ScopedEnv home_env{"HOME", home.path().c_str()};
    ScopedToolHome gemini_env{"GEMINI_HOME", (home / "gem").c_str()};
    fs::path chats = home / "gem" / "tmp" / kProjectHash / "chats";
    gemini::GeminiProvider provider;

    // Sets the file's age by hand. Sorting by modification time would otherwise depend on how
    // quickly the files were written one after the other.
    void write_chat(const fs::path& file, const json& chat, int age_hours) {
        write_file(file, core::dump_json(chat));
        fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(age_hours));
    }

    void SetUp() override {
        // Covers several message forms at once. The first user message begins with blank lines, so
        // the title comes from the second. The last one holds an array of parts instead of text.
        // "usage" is present but empty, which makes the reader go on to "tokens".
        write_chat(chats / "session-a.json",
                   json{{"sessionId", "aaaa1111-0000-4000-8000-000000000001"},
                        {"messages", json::array({gemini_msg("user", "\n  \nignored"), gemini_msg("user", "  Fix the build\nmore", "t1"),
                                                  gemini_msg("gemini", "Done.", "t2"), gemini_msg("info", "Needle in an info line"),
                                                  gemini_msg("model", json::array({json{{"text", "parts"}}}))})},
                        {"usage", json::object()},
                        {"tokens", json{{"inputTokens", 5}}}},
                   2);
        // No "sessionId": the id is the stem; found by the short id of a full session id.
        write_chat(chats / "session-2025-09-18T02-45-3b44bc68.json",
                   json{{"messages", json::array({gemini_msg("user", std::string(81, 'x')), gemini_msg("assistant", "ok")})}}, 1);
        write_file(chats / "broken.json", "{not json");  // newest, but only latest_session sees it (by its stem)
        fs::last_write_time(chats / "broken.json", fs::file_time_type::clock::now() - std::chrono::hours(5));
        // Valid JSON under another extension: it must not turn up as a session.
        write_file(chats / "notes.txt", "{}");
        // Another project's folder, unknown to the listing, with a chat without counted messages.
        write_chat(home / "gem" / "tmp" / "other" / "chats" / "x.json",
                   json{{"sessionId", "other-1"}, {"messages", json::array({gemini_msg("user", "Other project")})}}, 3);
        write_chat(home / "gem" / "tmp" / "other" / "chats" / "empty.json",
                   json{{"sessionId", "empty-1"}, {"messages", json::array({gemini_msg("info", "x")})}}, 3);
    }
};

}  // namespace

TEST(GeminiProjectHash, HashesLinuxPathsAsTheCliDoesAndWindowsPathsInTheirOwnForm) {
    struct Case {
        const char* path;
        const char* hash;
    };
    // Blanks around a path and a slash at its end do not change the hash. For Windows paths
    // neither the direction of the slashes nor the case of the drive letter does, so the third and
    // fourth rows share one value.
    const Case cases[] = {
        {"/home/u/proj", kProjectHash},
        {" /home/u/proj/ ", kProjectHash},
        {"C:/work/app/", "1185741589b6bfe25cf364a2f0d089024daefa6be73bba96cb34c067c30d86ce"},
        {"c:\\work\\app", "1185741589b6bfe25cf364a2f0d089024daefa6be73bba96cb34c067c30d86ce"},
        {"D:\\", "25176a623236914040aa0caf4b44622e672b7b50d796b8f2812da9004a232f05"},
    };
    for (const auto& c : cases) EXPECT_EQ(gemini::project_hash(c.path), c.hash) << c.path;
}

TEST_F(GeminiStore, ListsTheProjectNewestFirstWithTitlesAndCounts) {
    auto rows = *provider.list_sessions(kProject);
    // Four files lie in the folder, but the broken one and the text file give no row.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, "session-2025-09-18T02-45-3b44bc68");
    // The 81 characters are one too many: 77 are kept and three dots bring the title to 80.
    EXPECT_EQ(rows[0].title, std::string(77, 'x') + "...");
    EXPECT_EQ(rows[1].id, "aaaa1111-0000-4000-8000-000000000001");
    EXPECT_EQ(rows[1].title, "Fix the build");  // a blank first line is passed over
    EXPECT_EQ(rows[1].message_count, 4u);       // info is not counted, the parts message is
    EXPECT_EQ(rows[1].project_path, kProject);
    EXPECT_EQ(rows[1].file_path, (chats / "session-a.json").string());
    EXPECT_EQ(*provider.latest_session(kProject), "session-2025-09-18T02-45-3b44bc68");
    EXPECT_TRUE(provider.list_sessions("/elsewhere")->empty());

    // The new files are 10 to 39 hours old and have no messages. Together with the two earlier
    // chats that makes 32 sessions, of which the list returns 30. Chats without messages are
    // listed here, unlike in discovery.
    for (int i = 0; i < 30; ++i)
        write_chat(chats / ("extra-" + std::to_string(i) + ".json"),
                   json{{"sessionId", "extra-" + std::to_string(i)}, {"messages", json::array()}}, 10 + i);
    EXPECT_EQ(provider.list_sessions(kProject)->size(), 30u);
}

TEST_F(GeminiStore, DiscoveryLabelsKnownFoldersAndSkipsChatsWithoutMessages) {
    // The empty path is passed over, and the two spellings of the project give the same hash.
    auto rows = *provider.discover_sessions({"", "/home/u/proj/", "/home/u/proj"});
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& row : rows) {
        // The folder "other" is not the hash of a known path, and a hash cannot be turned back
        // into one, so the project stays empty.
        if (row.id == "other-1") EXPECT_EQ(row.project_path, "");
        else EXPECT_EQ(row.project_path, "/home/u/proj/") << row.id;  // the first known path of the hash
        EXPECT_FALSE(row.created_at.empty());
    }
    auto all = *provider.list_all_sessions();
    EXPECT_EQ(all.size(), 3u);
    // No known paths are given to this call, so even the first project's chats carry no label.
    for (const auto& row : all) EXPECT_EQ(row.project_path, "");
}

TEST_F(GeminiStore, ReadsMessagesTitlesTokensAndExports) {
    auto messages = *provider.read_messages("aaaa1111-0000-4000-8000-000000000001", "");
    // One fewer than the count of 4 in the listing: the message made of parts is counted but has
    // no plain text to return here.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].role, "human");
    EXPECT_EQ(messages[1].content, "  Fix the build\nmore");
    EXPECT_EQ(messages[1].timestamp, "t1");
    EXPECT_EQ(messages[2].role, "assistant");

    // The second pass: a full id whose first part ends a file stem.
    EXPECT_TRUE(*provider.session_exists("3b44bc68-4f1e-4c7a-9d2b-0e5f6a7b8c9d", ""));
    EXPECT_EQ(provider.count_messages("3b44bc68-4f1e-4c7a-9d2b-0e5f6a7b8c9d", "").value(), 2u);
    // An unknown id is an ordinary answer for the existence and state calls, but an error for
    // reading.
    EXPECT_FALSE(*provider.session_exists("zzzz", ""));
    EXPECT_EQ(provider.session_state("zzzz", "").value(), ProviderSessionState::Missing);
    EXPECT_EQ(provider.read_messages("zzzz", "").error().display(), "未找到: Gemini 会话 'zzzz' 未找到");

    // The first star opens the result and the second the optional inside it, which is empty for a
    // chat without token data, as checked for other-1 below.
    auto usage = **provider.token_stats("aaaa1111-0000-4000-8000-000000000001", "");
    EXPECT_EQ(usage.input_tokens, 5u);  // "usage" is empty: "tokens" answers
    EXPECT_EQ(usage.output_tokens, 0u);
    EXPECT_FALSE(*provider.token_stats("other-1", ""));

    auto md = *provider.export_markdown("other-1", "/p");
    // Compares the header alone, up to the first message heading.
    EXPECT_EQ(md.substr(0, md.find("###")), "# Other project\n\n> **项目路径**: `/p`  \n> **会话 ID**: `other-1`  \n"
                                             "> **消息数**: 1\n\n");
    // The chat has no user message to take a title from, so the fixed title is used.
    EXPECT_EQ(*provider.export_markdown("empty-1", ""),
              "# Gemini Session\n\n> **项目路径**: ``  \n> **会话 ID**: `empty-1`  \n> **消息数**: 0\n\n");
}

TEST_F(GeminiStore, SearchMatchesAnyMessageTypeUpToTheMaximum) {
    // The case of the query is ignored, and the info line is searched although it is not counted
    // as a message.
    auto hits = *provider.search_sessions("NEEDLE", 10);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].session_id, "aaaa1111-0000-4000-8000-000000000001");
    EXPECT_EQ(hits[0].matched_text, "Needle in an info line");
    // Four readable chats exist, so 3 shows the limit at work.
    EXPECT_EQ(provider.search_sessions("", 3)->size(), 3u);  // an empty query matches every text
    EXPECT_TRUE(provider.search_sessions("o", 0)->empty());
}

TEST_F(GeminiStore, ResumesTheChosenSession) {
    SpawnOptions opts{.project_path = kProject, .mode = SpawnMode::Resume, .resume_session_id = "aaaa1111"};
    // The date is passed in so that the result does not depend on the day the test runs. The short
    // id goes to the command line as given and is not expanded to the full one.
    auto cfg = gemini::spawn_config_on(opts, std::chrono::year{2026} / std::chrono::June / std::chrono::day{1});
    EXPECT_EQ(cfg->args, (std::vector<std::string>{"--resume", "aaaa1111"}));
}
