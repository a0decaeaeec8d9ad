// Listing, titles, prompts and live-session detection over a real Claude folder layout.
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "transcripts/listing.h"
#include "transcripts/live_session.h"
#include "transcripts/location.h"
#include "transcripts/transcript_files.h"

namespace tarnlex::transcripts::claude_sessions {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::at;
using testing::write_lines;

// Lays out small session folders in a temporary directory and checks what listing, title choice,
// prompt extraction and live-session detection make of them. Tests that touch the disk build their
// own directory, so no state passes between them. Files are written first and given a modification
// time afterwards, because a later write would move that time again. Title choice is also tried on
// records and lines held in memory, without a file.
TEST(Listing, SortsByModificationTextNewestFirst) {
    tarnlex::testing::TempDir dir;
    fs::path folder = dir / "projects" / "-p";
    write_lines(folder / "a.jsonl", {});
    // The session id is the name without its suffix, and here both suffixes go, leaving "b".
    write_lines(folder / "b.jsonl.jsonl", {});
    // Not a .jsonl name, so it must not count towards the two sessions expected below.
    write_lines(folder / "notes.txt", {});
    // Times are listed in whole seconds, so 999'000 ms becomes "999". The two values differ in
    // digit count because only then do text order and number order disagree.
    testing::set_mtime_ms(folder / "a.jsonl", 999'000);
    testing::set_mtime_ms(folder / "b.jsonl.jsonl", 1'000'000);
    auto sessions = list_local_sessions(dir.path());
    ASSERT_TRUE(sessions) << sessions.error();
    ASSERT_EQ(sessions->size(), 2u);
    // Compared as text: "999" sorts before "1000".
    EXPECT_EQ((*sessions)[0].session_id, "a");
    EXPECT_EQ((*sessions)[0].last_modified, "999");
    EXPECT_EQ((*sessions)[1].session_id, "b");
    EXPECT_EQ((*sessions)[1].project, "-p");
    // A root that does not exist gives an empty list, not an error.
    EXPECT_TRUE(list_local_sessions(dir / "nowhere")->empty());
}

TEST(Listing, TitlePrecedence) {
    // choose_title takes the prompt as a callable that may fail, so each case wraps its fixed
    // value in one.
    auto prompt = [](std::optional<std::string> p) {
        return [p]() -> Fallible<std::optional<std::string>> { return p; };
    };
    // An English title yields to a Chinese prompt ("English title" with "修复构建" gives the prompt)
    // but not to an English one. A title with kana keeps its place even against a Chinese prompt.
    struct Case {
        TitleRecords records;
        std::optional<std::string> prompt, title;
    } cases[] = {
        {{"Custom", "中文标题", std::nullopt}, "中文请求", "Custom"},
        {{std::nullopt, "English title", std::nullopt}, "修复构建", "修复构建"},
        {{std::nullopt, "English title", std::nullopt}, "fix build", "English title"},
        {{std::nullopt, std::nullopt, "A summary"}, std::nullopt, "A summary"},
        {{std::nullopt, "かな title", "summary"}, "修复", "かな title"},
        {{}, "first prompt", "first prompt"},
        {{}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(*choose_title(c.records, prompt(c.prompt)), c.title);

    // The empty custom title must leave the field unset. The last two lines, a character cut after
    // two of its three bytes and a lone brace, must be passed over without losing the titles
    // before them.
    std::vector<std::string> lines = {R"({"type":"ai-title","aiTitle":"AI"})", R"({"type":"summary","summary":"S"})",
                                      R"({"type":"custom-title","customTitle":""})", "\xe4\xb8", "{"};
    auto found = title_from_transcript_lines({lines.begin(), lines.end()});
    EXPECT_EQ(found.ai_title, "AI");
    EXPECT_EQ(found.summary, "S");
    EXPECT_EQ(found.custom_title, std::nullopt);
}

TEST(Listing, TranscriptTitleFallsBackToTheFirstPrompt) {
    tarnlex::testing::TempDir dir;
    // "Fix" loses to the Chinese prompt, and of the prompt only the text before the line break is
    // used.
    write_lines(dir / "t.jsonl", {testing::user_line("第一个问题\nsecond line", at(0)), {{"type", "ai-title"}, {"aiTitle", "Fix"}}});
    EXPECT_EQ(*transcript_title(dir / "t.jsonl"), "第一个问题");
    write_lines(dir / "u.jsonl", {{{"type", "summary"}, {"summary", "no prompt"}}});
    EXPECT_EQ(*transcript_title(dir / "u.jsonl"), "no prompt");
}

TEST(Listing, PromptsNewestFirst) {
    tarnlex::testing::TempDir dir;
    // A user line that holds only a tool result, which is not something the user typed.
    json result = {{"type", "user"}, {"message", {{"content", json::array({{{"type", "tool_result"}, {"content", "x"}}})}}}};
    write_lines(dir / "p.jsonl", {testing::user_line("one", at(0)), result,
                                  testing::user_line("<command-message>review</command-message>", at(1)),
                                  testing::user_line("<local-command-stdout>out</local-command-stdout>", at(2)),
                                  testing::user_line("three", at(3))});
    auto prompts = session_prompts(dir / "p.jsonl", std::nullopt);
    ASSERT_TRUE(prompts);
    std::vector<std::string> texts;
    for (const auto& p : *prompts) texts.push_back(p.content);
    // Read backwards, the five lines give "three", nothing for the command output, "review" with a
    // slash added, nothing for the tool result, then "one".
    EXPECT_EQ(texts, (std::vector<std::string>{"three", "/review", "one"}));
    EXPECT_TRUE(session_prompts(dir / "p.jsonl", 0)->empty());
    EXPECT_EQ(session_prompts(dir / "p.jsonl", 1)->size(), 1u);
}

TEST(Detection, NewestRealTranscriptSinceTheStart) {
    tarnlex::testing::TempDir dir;
    fs::path projects = dir / "projects";
    fs::path folder = projects / encode_project_dir("/w/app");
    const std::int64_t since = 1'700'000'000'000;
    auto make = [&](const std::string& id, std::int64_t mtime, std::string body) {
        tarnlex::testing::write_file(folder / (id + ".jsonl"), body);
        testing::set_mtime_ms(folder / (id + ".jsonl"), mtime);
    };
    const std::string real = R"({"type":"user","message":{"content":"hi"}})" "\n";
    // The start time itself still counts, while one millisecond before it is too early.
    make("exact", since, real);
    make("earlier", since - 1, real);
    EXPECT_EQ(detect_active_session(projects, "/w/app", "", since, {}), "exact");
    // With "exact" passed as the session to leave out, only the too early file remains.
    EXPECT_EQ(detect_active_session(projects, "/w/app", "exact", since, {}), std::nullopt);
    make("summary-only", since + 50, R"({"type":"summary","summary":"x"})" "\n");
    // Both this file and the summary are newer than "exact" yet lose to it: one has no user line,
    // the other has a space after the colon of its type.
    make("spaced", since + 60, R"({"type": "user","message":{"content":"hi"}})" "\n");
    EXPECT_EQ(detect_active_session(projects, "/w/app", "", since, {}), "exact");
    make("newer", since + 10, real);
    EXPECT_EQ(detect_active_session(projects, "/w/app", "", since, {}), "newer");
    // An id in the last argument is skipped, and the next newest candidate takes its place.
    EXPECT_EQ(detect_active_session(projects, "/w/app", "", since, {"newer"}), "exact");
    EXPECT_EQ(detect_active_session(projects, "/w/other", "", since, {}), std::nullopt);
}

}  // namespace
}  // namespace tarnlex::transcripts::claude_sessions
