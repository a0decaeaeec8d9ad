// The Kimi Code provider over an index, a workspace file and session folders written by the test.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_utils.h"
#include "providers/file_times.h"
#include "providers/kimi_code/kimi_code_provider.h"
#include "providers/kimi_code/session_clone.h"
#include "providers/kimi_code/session_store.h"
#include "support/temp_dir.h"
#include "support/tool_home.h"

using namespace tarnlex;
using namespace tarnlex::providers;
using namespace tarnlex::testing;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Each record ends with a newline, the last one too, so raw text can follow the result directly,
// as the broken line does in SetUp.
std::string kimi_lines(std::initializer_list<json> records) {
    std::string out;
    for (const auto& r : records) out += core::dump_json(r) + "\n";
    return out;
}

// Without an origin the key is left out altogether rather than written as null. Times are
// milliseconds since the epoch.
json kimi_prompt(const std::string& text, std::int64_t time, const char* origin = nullptr) {
    json r{{"type", "turn.prompt"}, {"input", json::array({json{{"type", "text"}, {"text", text}}})}, {"time", time}};
    if (origin) r["origin"] = json{{"kind", origin}};
    return r;
}

// The text sits three levels down, inside the event's part, while the time stays on the outer
// record.
json kimi_part(const std::string& text, std::int64_t time) {
    return json{{"type", "context.append_loop_event"},
                {"event", {{"type", "content.part"}, {"part", {{"type", "text"}, {"text", text}}}}},
                {"time", time}};
}

// Builds a store with three sessions: abc under a known workspace, orphan under an unknown one,
// and idx1 outside the sessions folder, reachable only through the index. Member order matters:
// the folder must exist before the environment entries and paths that are built from it.
class KimiStore : public ::testing::Test {
protected:
    TempDir home;
    fs::path kimi = home / "kimi";
    ScopedEnv home_env{"HOME", home.path().c_str()};
    ScopedToolHome kimi_env{"KIMI_CODE_HOME", (" " + kimi.string() + " ").c_str()};  // trimmed before use
    fs::path abc = kimi / "sessions" / "ws1" / "abc";
    kimi_code::KimiCodeProvider provider;

    void SetUp() override {
        // ws9 has no root, so the lookup has to cope with a workspace entry that names no folder.
        write_file(kimi / "workspaces.json", R"({"workspaces":{"ws1":{"root":"/work/app"},"ws9":{}}})");
        // A long record of a type that gives no message. It follows the broken line, and neither
        // changes the two messages expected from abc.
        std::string snapshot = core::dump_json(json{{"type", "llm.tools_snapshot"}, {"tools", std::string(5000, 'x')}});
        // Five records carry text, but only two messages result: the system prompt and the blank
        // one drop out, "Add tests" is one, and the two parts merge into the other. Of the usage
        // records, the first and the last count.
        write_file(kimi_code::wire_path(abc),
                   kimi_lines({kimi_prompt("Set up CI\nnow", 1'700'000'000'000, "system"), kimi_prompt("  ", 1'700'000'001'000),
                          kimi_prompt("Add tests", 1'700'000'002'000), kimi_part("Sure", 1'700'000'003'000),
                          kimi_part(", done.", 1'700'000'004'000),
                          json{{"type", "usage.record"}, {"usageScope", "turn"},
                               {"usage", {{"inputOther", 10}, {"output", 4}, {"inputCacheRead", 7}}}},
                          json{{"type", "usage.record"}, {"usageScope", "step"}, {"usage", {{"inputOther", 1000}}}},
                          json{{"type", "usage.record"}, {"usage", {{"inputOther", 1}, {"output", 1}}}}}) +
                       "not json\n" + snapshot + "\n");
        // updatedAt is five seconds later than the last timed record, so a test can tell which of
        // the two a row uses. The homedir is an absolute path into abc, which a clone has to
        // rewrite.
        write_file(abc / "state.json",
                   core::dump_json(json{{"cwd", "/work/app"}, {"createdAt", 1712345678901.0}, {"updatedAt", 1'700'000'009'000},
                        {"agents", {{"main", {{"homedir", (abc / "agents/main").string()}}}}}}));
        // Unknown workspace: listed with no project, hence not in the whole-store listing.
        write_file(kimi_code::wire_path(kimi / "sessions" / "ws2" / "orphan"), kimi_lines({kimi_prompt("Orphan", 1'600'000'000'000)}));
        // Indexed sessions: the first valid line per id wins; a line without an event log is skipped.
        const fs::path elsewhere = home / "elsewhere" / "idx1";
        // Gives three messages, one prompt, one part and one prompt. Two of them contain "foo" in
        // different case, for the search test.
        write_file(kimi_code::wire_path(elsewhere),
                   kimi_lines({json{{"type", "metadata"}, {"created_at", 1'600'000'000'000}}, kimi_prompt("Indexed", 1'600'000'000'000),
                          kimi_part("FOO one", 1), kimi_prompt("foo two", 2)}));
        // Freshly written, this log would have a file time later than abc's fixed updatedAt. 24 *
        // 2000 hours moves it 2000 days back, and the listing test expects abc to be the latest
        // session.
        fs::last_write_time(kimi_code::wire_path(elsewhere), fs::file_time_type::clock::now() - std::chrono::hours(24 * 2000));
        // One of these four lines yields an entry. The folder of "gone" is never created, the
        // second idx1 line points at abc with another work folder so that a wrong winner would
        // show, and the last line has no session id.
        write_file(kimi / "session_index.jsonl",
                   kimi_lines({json{{"sessionId", "gone"}, {"sessionDir", (home / "none").string()}},
                          json{{"sessionId", "idx1"}, {"sessionDir", elsewhere.string()}, {"workDir", "/Work/App/"}},
                          json{{"sessionId", "idx1"}, {"sessionDir", abc.string()}, {"workDir", "/x"}},
                          json{{"sessionDir", "/y"}}}));
    }
};

// The pointer refers into rows, so it is valid only while that vector lives unchanged. An absent
// id gives null.
const CliSession* kimi_row(const std::vector<CliSession>& rows, const std::string& id) {
    for (const auto& r : rows)
        if (r.id == id) return &r;
    return nullptr;
}

}  // namespace

TEST_F(KimiStore, EnumeratesTheIndexThenTheScanAndListsByProjectKey) {
    // idx1 comes from the index, abc and orphan from the scan. Only the place of the indexed entry
    // is checked, not the order of the scanned ones.
    auto entries = kimi_code::list_entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].id, "idx1");
    EXPECT_EQ(entries[0].work_dir, "/Work/App/");

    // idx1 was indexed with "/Work/App/" and still matches, so the comparison ignores letter case
    // and a trailing slash.
    auto rows = *provider.list_sessions("/work/app");
    ASSERT_EQ(rows.size(), 2u);
    const auto* a = kimi_row(rows, "abc");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->project_path, "/work/app");
    EXPECT_EQ(a->title, "Set up CI");  // a system prompt gives no message but may title the session
    EXPECT_EQ(a->message_count, 2u);
    EXPECT_EQ(a->file_path, abc.string());
    // The value from state.json, not the time of the last record in the event log.
    EXPECT_EQ(a->updated_at, local_time_of_millis_value(1'700'000'009'000));
    // A fractional createdAt is not a time: the file's creation time stands in.
    EXPECT_NE(a->created_at, local_time_of_millis_value(1712345678901));
    EXPECT_EQ(kimi_row(rows, "idx1")->created_at, local_time_of_millis_value(1'600'000'000'000));  // from metadata

    auto all = *provider.list_all_sessions();
    EXPECT_EQ(all.size(), 2u);
    EXPECT_FALSE(kimi_row(all, "orphan"));
    EXPECT_EQ(*provider.latest_session("/work/app"), "abc");
}

TEST_F(KimiStore, ReadsMessagesTokensStatesAndExports) {
    // The second argument is empty here: the session is found by its id alone.
    auto messages = *provider.read_messages("abc", "");
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].role, "human");
    EXPECT_EQ(messages[0].content, "Add tests");
    EXPECT_EQ(messages[1].content, "Sure, done.");  // parts in a row join without a separator
    // The joined message keeps the time of its first part, 3 seconds past the base, not that of
    // the second at 4.
    EXPECT_EQ(messages[1].timestamp, local_time_of_millis_value(1'700'000'003'000));
    EXPECT_EQ(provider.read_messages("idx1", "")->size(), 3u);
    // An unknown id reads as an empty list, not as an error; the export below does report one.
    EXPECT_TRUE(provider.read_messages("nope", "")->empty());

    auto usage = **provider.token_stats("abc", "");
    // 10 from the "turn" record plus 1 from the record without a scope. Counting the "step" record
    // would give 1011.
    EXPECT_EQ(usage.input_tokens, 11u);  // the "step" record is not a turn
    EXPECT_EQ(usage.output_tokens, 5u);
    EXPECT_EQ(usage.cache_read_tokens, 7u);
    EXPECT_EQ(usage.cache_creation_tokens, 0u);
    // The call succeeds but holds no value, since orphan has no usage record.
    EXPECT_FALSE(*provider.token_stats("orphan", ""));

    EXPECT_EQ(*provider.session_state("abc", ""), ProviderSessionState::Found);
    EXPECT_EQ(*provider.session_state("nope", ""), ProviderSessionState::Missing);
    // A blank id is answered as missing, the same as an unknown one.
    EXPECT_EQ(*provider.session_state(" ", ""), ProviderSessionState::Missing);
    // This is the event log itself, whereas the file_path of a listed row is the session folder.
    EXPECT_EQ(**provider.session_file_path("abc", ""), kimi_code::wire_path(abc));

    auto md = *provider.export_markdown("orphan", "");
    // The heading shows local time, so the expected text is built with the same helper and holds
    // in any time zone.
    EXPECT_EQ(md, "# Orphan\n\n- 会话 ID：`orphan`\n- 消息数：1\n\n---\n\n## 用户 · " +
                      *local_time_of_millis_value(1'600'000'000'000) + "\n\nOrphan\n\n");
    EXPECT_EQ(provider.export_markdown("nope", "/p").error().display(), "会话 nope 没有可导出的对话内容");
}

TEST_F(KimiStore, SearchTrimsTheQueryAndGivesOneHitPerSession) {
    // Both "FOO one" and "foo two" match, yet the session gives one hit, with the text of the
    // earlier message.
    auto hits = *provider.search_sessions("  Foo ", 10);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].session_id, "idx1");
    EXPECT_EQ(hits[0].matched_text, "FOO one");
    EXPECT_EQ(hits[0].project_path, "/Work/App/");
    EXPECT_TRUE(provider.search_sessions("foo", 0)->empty());
    // A query that is blank after trimming matches nothing, rather than everything.
    EXPECT_TRUE(provider.search_sessions("   ", 5)->empty());
}

TEST_F(KimiStore, CloneCopiesUnderANewIdAndIndexesIt) {
    // abc's own folder is known, so "/fallback" does not reach the new index line, which holds
    // "/work/app".
    auto id = **provider.clone_session("abc", "/fallback");
    ASSERT_TRUE(id.starts_with("session_"));
    const fs::path copy = kimi / "sessions" / "ws1" / id;
    // The event log is copied byte for byte, its broken line included; only state.json is
    // rewritten.
    EXPECT_EQ(read_file(kimi_code::wire_path(copy)), read_file(kimi_code::wire_path(abc)));
    auto state = tarnlex::core::parse_json_or_throw(read_file(copy / "state.json"));
    EXPECT_EQ(state["id"], id);
    EXPECT_EQ(state["agents"]["main"]["homedir"], (copy / "agents/main").string());
    // The source has a fractional createdAt, so a plain copy of the value would fail here.
    EXPECT_TRUE(state["createdAt"].is_number_integer());
    const std::string text = read_file(copy / "state.json");
    EXPECT_LT(text.find("\"agents\""), text.find("\"cwd\""));  // keys in byte order

    const std::string index = read_file(kimi / "session_index.jsonl");
    // The search starts before the final newline and so finds the one that ends the previous line.
    // For "a\nb\n", size 4, it starts at 2, finds 1, and the rest from 2 is "b\n".
    const std::string last = index.substr(index.rfind('\n', index.size() - 2) + 1);
    const nlohmann::ordered_json expected{{"sessionDir", copy.string()}, {"sessionId", id}, {"workDir", "/work/app"}};
    EXPECT_EQ(last, core::dump_json(expected) + "\n");
    EXPECT_TRUE(*provider.session_exists(id, ""));

}

TEST_F(KimiStore, AFailedCloneLeavesNoPartialSession) {
    // The link points at a path that does not exist, which the clone must report as an error.
    fs::create_symlink(home / "missing-target", abc / "agents" / "dangling");
    // Entries and index text are recorded first, because a failed clone must leave both as they
    // were.
    const auto before = kimi_code::list_entries().size();
    const std::string index_before = read_file(kimi / "session_index.jsonl");
    EXPECT_FALSE(provider.clone_session("abc", "").has_value());
    EXPECT_EQ(kimi_code::list_entries().size(), before);
    EXPECT_EQ(read_file(kimi / "session_index.jsonl"), index_before);
    std::size_t folders = 0;
    // The iterator also returns names that begin with a dot, so a hidden leftover would be
    // counted.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(kimi / "sessions" / "ws1")) ++folders;
    EXPECT_EQ(folders, 1u);  // only abc: the hidden copy was removed
}

TEST(KimiStoreMissing, NoSessionsRootMakesStatesUnknown) {
    TempDir home;
    ScopedToolHome kimi_env{"KIMI_CODE_HOME", (home / "kimi").c_str()};
    kimi_code::KimiCodeProvider provider;
    // With no store at all the answer is Unknown, unlike the Missing given for an absent id in an
    // existing store. Listing still succeeds, with no rows.
    EXPECT_EQ(*provider.session_state("abc", ""), ProviderSessionState::Unknown);
    EXPECT_TRUE(provider.list_sessions("")->empty());
    EXPECT_FALSE(*provider.sessions_dir());
}
