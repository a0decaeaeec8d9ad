// The Grok provider over session folders written by the test, with a stub `grok` for the export.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_utils.h"
#include "providers/grok/grok_provider.h"
#include "providers/grok/session_store.h"
#include "support/temp_dir.h"
#include "support/tool_home.h"

using namespace tarnlex;
using namespace tarnlex::providers;
using namespace tarnlex::testing;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Builds one record of updates.jsonl. The extra keys are merged in beside "sessionUpdate", while
// the timestamp belongs to the outer record and is left out when it is 0.
json grok_update(const std::string& kind, json extra, std::int64_t timestamp = 0) {
    json update{{"sessionUpdate", kind}};
    update.update(extra);
    json line{{"params", {{"update", update}}}};
    if (timestamp) line["timestamp"] = timestamp;
    return line;
}

json grok_chunk(const std::string& kind, const std::string& text, std::int64_t timestamp = 0) {
    return grok_update(kind, {{"content", {{"text", text}}}}, timestamp);
}

// Writes one JSON value per line, the form the session files are read in.
std::string grok_lines(std::initializer_list<json> records) {
    std::string out;
    for (const auto& r : records) out += core::dump_json(r) + "\n";
    return out;
}

// Gives each test two readable sessions of one project and one broken one. GROK_HOME is set with a
// blank on either side, so finding the sessions at all proves that it is trimmed. The variables
// come before the provider so that they are in place when it is created.
class GrokStore : public ::testing::Test {
protected:
    TempDir home;
    ScopedEnv home_env{"HOME", home.path().c_str()};
    ScopedToolHome grok_env{"GROK_HOME", (" " + (home / "grok").string() + " ").c_str()};
    fs::path one = home / "grok" / "sessions" / "g1" / "s-one";
    fs::path two = home / "grok" / "sessions" / "g1" / "s-two";
    grok::GrokProvider provider;

    void SetUp() override {
        write_file(one / "summary.json",
                   core::dump_json(json{{"info", {{"sessionId", "abc"}, {"cwd", "/work/app"}}},
                                        {"generated_title", "English needle title"},
                                        {"created_at", "2025-01-01T00:00:00Z"},
                                        {"updated_at", 1'700'000'000'123}}));
        // Two prompts with an answer in two chunks between them make three messages. The two
        // finished turns carry token usage and are not messages, and the last line is not JSON and
        // must be skipped without losing the rest.
        write_file(one / "updates.jsonl",
                   grok_lines({grok_chunk("user_message_chunk", "  \n修复构建\nmore", 1'700'000'000),
                               grok_chunk("agent_message_chunk", "Hel", 1'700'000'001),
                               grok_chunk("agent_message_chunk", "lo needle"),
                               grok_chunk("user_message_chunk", "Next"),
                               grok_update("turn_completed", {{"usage", {{"inputTokens", 7}, {"outputTokens", 3},
                                                                         {"costUsdTicks", 25'000'000'000}}}}),
                               grok_update("turn_completed", {{"usage", {{"inputTokens", 1}, {"cachedReadTokens", 2}}}})}) +
                       "not json\n");
        // The folder is written in other letter case and with a slash at the end, yet the session
        // must be listed under /work/app.
        write_file(two / "summary.json", core::dump_json(json{{"title", "中文标题"}, {"working_directory", "/WORK/app/"},
                                                              {"updated_at", 1'600'000'000}}));
        // This session has no updates.jsonl, so its messages come from here. The first record
        // lacks a prompt index and the second is marked synthetic, so both are dropped; the third
        // loses its query tags.
        write_file(two / "chat_history.jsonl",
                   grok_lines({json{{"type", "user"}, {"content", "no index"}},
                               json{{"type", "user"}, {"prompt_index", 0}, {"synthetic_reason", "x"}, {"content", "synthetic"}},
                               json{{"type", "user"}, {"prompt_index", 1}, {"content", " <user_query> Hi there </user_query> "}},
                               json{{"type", "assistant"}, {"content", json::array({json{{"text", "A"}}, json{{"text", "B"}}})}}}));
        write_file(home / "grok" / "sessions" / "g2" / "broken" / "summary.json", "not json");
    }

    // A stand-in for Grok's own CLI at the vendor script's location.
    void install_stub(const std::string& body) {
        // Lies under HOME and not under GROK_HOME. A later call replaces the stub of an earlier
        // one.
        const fs::path stub = home / ".grok" / "bin" / "grok";
        write_file(stub, "#!/bin/sh\n" + body);
        fs::permissions(stub, fs::perms::owner_all);
    }
};

}  // namespace

TEST_F(GrokStore, ListsWithIdsTitlesTimesAndCounts) {
    auto rows = *provider.list_sessions("/work/app");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, "abc");
    EXPECT_EQ(rows[0].title, "修复构建");  // an English generated title gives way to a Chinese prompt
    EXPECT_EQ(rows[0].message_count, 3u);
    EXPECT_EQ(rows[0].updated_at, grok::time_from_keys(json{{"t", 1'700'000'000}}, {"t"}));  // 13 digits: milliseconds
    EXPECT_EQ(rows[0].file_path, one.string());
    EXPECT_EQ(rows[1].id, "s-two");  // no id key: the folder's name
    EXPECT_EQ(rows[1].title, "中文标题");
    EXPECT_EQ(rows[1].message_count, 0u);  // the chat history is not counted
    EXPECT_EQ(rows[1].updated_at, grok::time_from_keys(json{{"t", 1'600'000'000'000}}, {"t"}));  // 10 digits: seconds
    // Exactly one trillion is still seconds; one more is milliseconds.
    auto t = [](std::int64_t v) { return grok::time_from_keys(json{{"t", v}}, {"t"}); };
    // One trillion read as seconds equals a thousand times that in milliseconds. One more is read
    // as 1'000'000'000.001 seconds, and since it equals 1'000'000'000 the fraction is dropped.
    EXPECT_EQ(t(1'000'000'000'000), t(1'000'000'000'000'000));
    EXPECT_EQ(t(1'000'000'000'001), t(1'000'000'000));
    EXPECT_EQ(*provider.latest_session("/work/app"), "abc");
    // The folder whose summary is not JSON is left out and does not make the listing fail.
    EXPECT_EQ(provider.list_all_sessions()->size(), 2u);
    EXPECT_TRUE(provider.list_sessions("/elsewhere")->empty());
}

TEST_F(GrokStore, MessagesFromUpdatesElseHistoryAndTokenTotals) {
    auto messages = *provider.read_messages("abc", "");
    ASSERT_EQ(messages.size(), 3u);
    // The blank first line is trimmed away, but the line break inside the text stays.
    EXPECT_EQ(messages[0].content, "修复构建\nmore");
    EXPECT_EQ(messages[1].content, "Hello needle");  // chunks of one speaker join without a separator
    // The joined message has the time of its first chunk; the second chunk carries none.
    EXPECT_EQ(messages[1].timestamp, grok::time_from_keys(json{{"t", 1'700'000'001}}, {"t"}));
    EXPECT_FALSE(messages[2].timestamp);

    auto history = *provider.read_messages("s-two", "");
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].content, "Hi there");
    // Parts of one history message are joined by a line break, unlike the chunks above.
    EXPECT_EQ(history[1].content, "A\nB");
    EXPECT_EQ(provider.read_messages("zzz", "").error().display(), "未找到: Grok 会话 'zzz' 未找到");

    auto usage = **provider.token_stats("abc", "");
    // Usage is summed over the finished turns: 7 + 1 input tokens. A count that no turn reports
    // stays 0.
    EXPECT_EQ(usage.input_tokens, 8u);
    EXPECT_EQ(usage.cache_read_tokens, 2u);
    EXPECT_EQ(usage.cache_creation_tokens, 0u);
    // 25'000'000'000 ticks give 2.5 dollars, so one dollar is 10'000'000'000 ticks.
    EXPECT_EQ(usage.cost_usd, 2.5);
    EXPECT_FALSE(*provider.token_stats("s-two", ""));
}

TEST_F(GrokStore, SearchGivesOneHitPerSessionTitleFirst) {
    auto hits = *provider.search_sessions("NEEDLE", 10);
    // The word is in both the title and an answer, but the session gives a single hit, with the
    // title as its text.
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].matched_text, "English needle title");
    EXPECT_EQ(hits[0].project_path, "/work/app");
    EXPECT_TRUE(provider.search_sessions("needle", 0)->empty());
    // A query of blanks finds nothing, whereas an empty query to the Gemini provider matches every
    // text.
    EXPECT_TRUE(provider.search_sessions("  ", 5)->empty());
}

TEST_F(GrokStore, ExportAsksGrokWithTheResolvedIdAndKeepsLongOutput) {
    // The stub prints its first two arguments, then 70000 characters and a newline. That is more
    // than a Linux pipe holds by default, so the output has to be read while the stub is still
    // running.
    install_stub("printf 'args:%s|%s\\n' \"$1\" \"$2\"\nhead -c 70000 /dev/zero | tr '\\0' 'x'\necho\n");
    auto md = *provider.export_markdown("abc", "/work/app");
    EXPECT_TRUE(md.starts_with("args:export|abc\n")) << md.substr(0, 40);
    // The first line has 16 characters; the newline at the very end of the output is not part of
    // the export.
    EXPECT_EQ(md.size(), std::string("args:export|abc\n").size() + 70000);

    // An unknown reference never reaches the command line.
    install_stub("touch \"$HOME/ran\"\n");
    // The text matches no session, so the call ends with NotFound before the stub could leave its
    // marker.
    EXPECT_EQ(provider.export_markdown("$(touch x); abc", "").error().kind(), AppError::Kind::NotFound);
    EXPECT_FALSE(fs::exists(home / "ran"));

    // An id from Grok's files that reads as an option never reaches its command line.
    install_stub("touch \"$HOME/ran\"\n");
    write_file(one / "summary.json", core::dump_json(json{{"info", {{"sessionId", "--output=/tmp/x"}, {"cwd", "/work/app"}}}}));
    // This id does belong to a session, so the export must succeed. It is built from the session's
    // files, which the heading and the absent marker show.
    auto own = provider.export_markdown("--output=/tmp/x", "/p");
    ASSERT_TRUE(own) << own.error().display();
    EXPECT_TRUE(own->starts_with("# ")) << *own;
    EXPECT_FALSE(fs::exists(home / "ran"));

    // A silent Grok: the export is built from the files.
    install_stub("exit 0\n");
    // Success with no output is not taken as an empty export. The header counts the 2 messages
    // read from the history, although the listing gives 0 for this session.
    EXPECT_EQ(*provider.export_markdown("s-two", "/p"),
              "# 中文标题\n\n> **项目路径**: `/p`  \n> **会话 ID**: `s-two`  \n> **消息数**: 2\n\n### 👨💻 User\n\nHi there\n\n"
              "### 🤖 Grok\n\nA\nB\n\n");
}
