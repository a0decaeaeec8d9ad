// The CodeBuddy provider over session files written by the test into a temporary config folder.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_utils.h"
#include "providers/codebuddy/codebuddy_provider.h"
#include "providers/codebuddy/session_store.h"
#include "support/temp_dir.h"
#include "support/tool_home.h"

using namespace tarnlex;
using namespace tarnlex::providers;
using namespace tarnlex::testing;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Writes one record per line, each closed by a line feed. Other tests add raw text behind the
// result, so the last line must be closed too.
std::string codebuddy_lines(std::initializer_list<json> records) {
    std::string out;
    for (const auto& r : records) out += core::dump_json(r) + "\n";
    return out;
}

// The fields of extra are merged over the basic record, and one with the same name would replace
// the basic value.
json cb_message(const std::string& role, json content, json extra = json::object()) {
    json r{{"type", "message"}, {"role", role}, {"content", std::move(content)}};
    r.update(extra);
    return r;
}

// The store lies in a temporary folder that is named by the environment before the provider is
// built. The folder "home-u-proj" is what "/home/u/proj" is encoded to, which lets the tests ask
// by path.
class CodeBuddyStore : public ::testing::Test {
protected:
    TempDir home;
    ScopedEnv home_env{"HOME", home.path().c_str()};
    ScopedToolHome cb_env{"CODEBUDDY_CONFIG_DIR", (home / "cb").string()};
    fs::path project = home / "cb" / "projects" / "home-u-proj";
    codebuddy::CodeBuddyProvider provider;

    void age(const fs::path& file, int hours) {
        fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(hours));
    }

    void SetUp() override {
        // One file carries most of the cases: an AI title, a prompt and a summary that compete for
        // the title, texts that are empty or of another role, and usage in three different shapes.
        // The first usage comes twice under the message id "m1". The broken and the blank line at
        // the end must not spoil the rest.
        write_file(project / "s1.jsonl",
                   codebuddy_lines({json{{"type", "ai-title"}, {"aiTitle", "AI title"}},
                                    cb_message("user", "Fix <b>it</b>\nplease", {{"cwd", "/home/u/proj"}, {"timestamp", 1'700'000'000'000}}),
                                    json{{"type", "summary"}, {"summary", "  The summary  "}},
                                    cb_message("assistant",
                                               json::array({json{{"type", "input_text"}, {"text", "a"}},
                                                            json{{"type", "image"}, {"text", "x"}},
                                                            json{{"type", "output_text"}, {"text", "b"}}}),
                                               {{"timestamp", "2025-01-01 10:00:00"},
                                                {"providerData", {{"messageId", "m1"}, {"usage", {{"inputTokens", 10}, {"outputTokens", 2},
                                                                                                   {"inputTokensDetails", json::array({json{{"cached_tokens", 0}}})}}}}}}),
                                    cb_message("user", ""),
                                    cb_message("tool", "tool output"),
                                    json{{"type", "other"}, {"providerData", {{"messageId", "m1"}, {"usage", {{"inputTokens", 99}, {"outputTokens", 99}}}}}},
                                    json{{"type", "other"}, {"message", {{"usage", {{"input_tokens", 1}, {"output_tokens", 1}, {"cache_read_input_tokens", 4}}}}}},
                                    json{{"type", "other"}, {"providerData", {{"rawUsage", {{"prompt_tokens", 3}, {"completion_tokens", 5}, {"prompt_cache_write_tokens", 6}}}}}}}) +
                       "not json\n\n");
        // The three sessions are one, two and three hours old, which fixes the order of every
        // listing below.
        age(project / "s1.jsonl", 1);
        // No record of this session has a cwd. It is listed when its project is asked for by path,
        // but the listing of all projects cannot place it.
        write_file(project / "s2.jsonl",
                   codebuddy_lines({json{{"type", "ai-title"}, {"aiTitle", "Only AI"}, {"sessionId", "s2"}},
                                    cb_message("user", "<system-reminder>note</system-reminder> Add tests\nmore",
                                               {{"sessionId", "s2"}, {"timestamp", 1'600'000'000'000}})}));
        age(project / "s2.jsonl", 2);
        // A session outside its project's folder is still found by the scan of every folder.
        write_file(home / "cb" / "projects" / "elsewhere" / "s3.jsonl",
                   codebuddy_lines({cb_message("user", "Stray", {{"cwd", "/stray"}})}));
        age(home / "cb" / "projects" / "elsewhere" / "s3.jsonl", 3);
    }
};

}  // namespace

TEST(CodeBuddyFolders, FolderNamesAndTheirLookup) {
    struct Case {
        const char* path;
        const char* folder;
    };
    // Separators and the drive's colon become hyphens, the drive letter is lower-cased and the
    // other letters keep their case. Runs of separators count once and outer ones vanish, so
    // "//a//b/" gives "a-b".
    for (const Case& c : {Case{"C:\\Users\\me\\proj", "c-Users-me-proj"}, Case{"/home/u/proj", "home-u-proj"},
                          Case{"C:\\Work\\My:App", "c-Work-My-App"}, Case{"//a//b/", "a-b"}})
        EXPECT_EQ(codebuddy::project_folder_name(c.path), c.folder) << c.path;

    TempDir home;
    ScopedToolHome cb_env{"CODEBUDDY_CONFIG_DIR", (home / "cb").string()};
    // The encoded name would start with a small c, so this folder is found only if case is
    // ignored.
    write_file(home / "cb" / "projects" / "C-Work-My-App" / "a.jsonl", "{}\n");
    write_file(home / "cb" / "projects" / "x-much-longer-prefix-c-Work-My-App-and-suffix" / "b.jsonl", "{}\n");
    EXPECT_EQ(**codebuddy::find_session_file("C:\\Work\\My:App", "a"),
              home / "cb" / "projects" / "C-Work-My-App" / "a.jsonl");
    // Not the project's folder (more than twice as long), but b is still found by the full scan.
    EXPECT_TRUE(codebuddy::find_session_file("C:\\Work\\My:App", "b")->has_value());
    // None of these is a plain file name, so there is no session, even though the project path is
    // empty and "a" exists in the store. The result itself is still a success.
    for (std::string ref : {"../a", "", "..", "a/../a"}) EXPECT_FALSE(*codebuddy::find_session_file("", ref)) << ref;
}

TEST_F(CodeBuddyStore, ListsNewestFirstWithTitlesCountsAndTimes) {
    auto rows = *provider.list_sessions("/home/u/proj");
    // "s3" is not in this list: a project's listing stays in its own folder, unlike the lookup of
    // a single session.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, "s1");
    EXPECT_EQ(rows[0].title, "The summary");  // a summary outranks the first prompt and the AI title
    // Counted are the prompt, the assistant's answer and the empty user text.
    EXPECT_EQ(rows[0].message_count, 3u);     // the empty user text counts, the tool role does not
    EXPECT_EQ(rows[0].project_path, "/home/u/proj");
    EXPECT_EQ(rows[1].title, "Add tests");  // the reminder block is removed from the first line
    EXPECT_EQ(*provider.latest_session("/home/u/proj"), "s1");

    auto all = *provider.list_all_sessions();
    ASSERT_EQ(all.size(), 2u);  // s2 names no project and is dropped
    EXPECT_EQ(all[0].project_path, "/home/u/proj");
    EXPECT_EQ(all[1].project_path, "/stray");
    // The id is enough: "s3" is found in its folder "elsewhere" although another project is given.
    EXPECT_TRUE(*provider.session_exists("s3", "/home/u/proj"));

    // Removing the reminder block would leave nothing here, so the text is kept as it stands.
    codebuddy::TitleCandidates only_block{std::nullopt, std::nullopt, "<system-reminder>x</system-reminder>"};
    EXPECT_EQ(codebuddy::clean_user_text(only_block), "<system-reminder>x</system-reminder>");
    // A prompt that is only a command block is shown as the slash command it stands for.
    codebuddy::TitleCandidates command{"AI", std::nullopt, "<command-message>review</command-message>"};
    EXPECT_EQ(codebuddy::clean_user_text(command), "/review");

    for (int i = 0; i < 30; ++i) {
        write_file(project / ("extra" + std::to_string(i) + ".jsonl"), "");
        age(project / ("extra" + std::to_string(i) + ".jsonl"), 100 + i);
    }
    // The folder now holds 32 sessions, and the listing stops at 30. The added ones are older than
    // "s1" and "s2", so they are the ones cut off.
    EXPECT_EQ(provider.list_sessions("/home/u/proj")->size(), 30u);
}

// A project path that encodes to no folder name of the store's own never reads outside it: a
// session file planted beside the projects folder stays unseen.
TEST_F(CodeBuddyStore, ProjectPathsNeverLeadOutOfTheStore) {
    // A folder name of ".." would lead here, one level above the projects.
    write_file(home / "cb" / "outside.jsonl", codebuddy_lines({cb_message("user", "outside")}));
    // An empty folder name or "." would lead here, into the projects folder itself. Both places
    // need a file, or a wrong step could pass unnoticed.
    write_file(home / "cb" / "projects" / "outside.jsonl", codebuddy_lines({cb_message("user", "outside")}));
    for (const std::string path : {"/..", "..", "/./", ".", "/", "//..//"}) {
        SCOPED_TRACE(path);
        auto rows = provider.list_sessions(path);
        // The paths are no errors: they succeed and simply hold no sessions. The fatal check comes
        // before the result is opened.
        ASSERT_TRUE(rows) << rows.error().display();
        EXPECT_TRUE(rows->empty());
        EXPECT_FALSE(*provider.latest_session(path));
        auto messages = provider.read_messages("outside", path);
        ASSERT_TRUE(messages);
        EXPECT_TRUE(messages->empty());
    }
}

TEST_F(CodeBuddyStore, MessagesUsageTokensAndExport) {
    auto messages = *provider.read_messages("s1", "/home/u/proj");
    // Two messages against a count of three in the listing: the empty user text is counted but not
    // read.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].role, "human");
    // The expected text comes from the same conversion that the provider uses, so this line checks
    // that the time is passed on and does not fix its format.
    EXPECT_EQ(messages[0].timestamp, codebuddy::message_timestamp(json{{"timestamp", 1'700'000'000'000}}));
    // Blocks of input and output text are joined with a blank. The image block also has a text,
    // "x", and it must not appear.
    EXPECT_EQ(messages[1].content, "a b");
    ASSERT_TRUE(messages[1].token_usage);
    EXPECT_FALSE(messages[1].token_usage->cache_read_tokens);  // a zero cached sum is no figure

    auto usage = **provider.token_stats("s1", "");
    // The sum is 10 + 1 + 3. The second record of "m1" would have added 99. The output adds up in
    // the same way: 2 + 1 + 5 gives 8.
    EXPECT_EQ(usage.input_tokens, 14u);  // the repeated message id is counted once
    EXPECT_EQ(usage.output_tokens, 8u);
    EXPECT_EQ(usage.cache_read_tokens, 4u);
    EXPECT_EQ(usage.cache_creation_tokens, 6u);
    // A session without any usage has no figures at all, which is not the same as zeros.
    EXPECT_FALSE(*provider.token_stats("s3", ""));

    // The project line repeats the path given by the caller. It is empty here although the
    // session's own record names "/stray".
    EXPECT_EQ(*provider.export_markdown("s3", ""), "# Stray\n\n- 会话 ID：`s3`\n- 项目路径：``\n\n---\n\n## 用户\n\nStray\n\n");
    write_file(project / "bare.jsonl", "");
    // An empty file can be exported too: the heading falls back to the session id and no messages
    // follow.
    EXPECT_EQ(*provider.export_markdown("bare", "/p"), "# CodeBuddy 会话 bare\n\n- 会话 ID：`bare`\n- 项目路径：`/p`\n\n---\n\n");
    EXPECT_EQ(provider.export_markdown("s1", "")->find("## CodeBuddy（2025-01-01 10:00:00）") != std::string::npos, true);
}

TEST_F(CodeBuddyStore, SearchGivesAWindowPerMatchingLine) {
    // The match starts at byte 10, less than 60 from the beginning, so the window opens with the
    // text and gets no dots in front. Of the 484 z's behind it, 60 are shown and dots mark the
    // rest.
    write_file(project / "long.jsonl",
               codebuddy_lines({cb_message("user", "0123456789needle" + std::string(484, 'z')), cb_message("assistant", "NEEDLE again")}));
    auto hits = *provider.search_sessions("Needle", 10);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].matched_text, "0123456789needle" + std::string(60, 'z') + "...");
    EXPECT_EQ(hits[0].project_path, "home-u-proj");  // no cwd on the line: the folder's name
    EXPECT_EQ(hits[0].context, "home-u-proj");
    EXPECT_EQ(hits[1].matched_text, "NEEDLE again");
    // The two matching lines are in one file, so the limit has to hold within a session as well.
    EXPECT_EQ(provider.search_sessions("needle", 1)->size(), 1u);
    EXPECT_TRUE(provider.search_sessions("", 5)->empty());
}

TEST_F(CodeBuddyStore, CloneRewritesSessionIdsWithSortedKeys) {
    auto id = **provider.clone_session("s2", "/home/u/proj");
    const std::string copy = read_file(project / (id + ".jsonl"));
    // The whole file is compared: every sessionId must carry the new id, in the title record as
    // well as in the message, and everything else must be unchanged.
    EXPECT_EQ(copy, codebuddy_lines({json{{"type", "ai-title"}, {"aiTitle", "Only AI"}, {"sessionId", id}},
                                     cb_message("user", "<system-reminder>note</system-reminder> Add tests\nmore",
                                                {{"sessionId", id}, {"timestamp", 1'600'000'000'000}})}));
    // The keys are written in alphabetical order, which puts "aiTitle" before "type" although the
    // record was built the other way round.
    EXPECT_LT(copy.find("\"aiTitle\""), copy.find("\"type\""));
    // Cloning an unknown session gives no id and no error, and the count below shows that it left
    // no file behind either.
    EXPECT_FALSE(*provider.clone_session("nope", ""));
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(project)) ++files;
    EXPECT_EQ(files, 3u);  // s1, s2 and the copy: no temporary file is left
}
