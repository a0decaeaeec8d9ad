// The Codex provider over a small rollout store copied from tests/fixtures/providers/codex.
#include <csignal>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>

#include "core/json_utils.h"
#include "providers/codex/codex_provider.h"
#include "providers/codex/resume_precheck.h"
#include "providers/codex/rollout_clone.h"
#include "providers/codex/rollout_files.h"
#include "providers/codex/rollout_reading.h"
#include "support/temp_dir.h"
#include "support/tool_home.h"
#include "support/paths.h"

using namespace tarnlex;
using namespace tarnlex::providers;
using namespace tarnlex::testing;
namespace fs = std::filesystem;

namespace {

constexpr const char* kFirst = "5f0c2e1a-77b4-4d2e-9a10-3c3d2f1e0b9a";
constexpr const char* kSecond = "b2b2b2b2-0000-4000-8000-000000000002";
constexpr const char* kRenamed = "cccccccc-0000-4000-8000-000000000003";

// Gives each test its own writable copy of the store, so ageing, cloning or deleting files cannot
// affect another test. The paths derive from home and must stay declared after it; the provider
// comes last, once both environment variables point into the copy.
class CodexStore : public ::testing::Test {
protected:
    TempDir home;
    fs::path codex_home = home / "codex";
    fs::path day = codex_home / "sessions/2025/06/01";
    ScopedEnv home_env{"HOME", home.path().c_str()};
    ScopedToolHome codex_env{"CODEX_HOME", codex_home.c_str()};
    codex::CodexProvider provider;

    void SetUp() override {
        fs::copy(::tarnlex::testing::fixtures_dir() / "providers/codex", codex_home, fs::copy_options::recursive);
        // Makes every copied file 1000 days old, so that updated_at comes from the time stamps
        // inside the files until a test gives one a newer write time.
        for (const auto& entry : fs::recursive_directory_iterator(codex_home))
            if (entry.is_regular_file()) set_age(entry.path(), std::chrono::hours(24 * 1000));
    }
    // A larger age means an older file; zero hours means written just now.
    static void set_age(const fs::path& file, std::chrono::hours age) {
        fs::last_write_time(file, fs::file_time_type::clock::now() - age);
    }
    fs::path first_file() const { return day / (std::string("rollout-2025-06-01T10-20-30-") + kFirst + ".jsonl"); }
    // Taken before and after a clone, so that the difference shows which file was added or left
    // behind.
    std::vector<fs::path> day_files() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(day)) out.push_back(e.path());
        return out;
    }
};

// The pointer refers into rows, so it is valid only as long as that vector. With a temporary list,
// only the null check within the same expression is allowed.
const CliSession* find_row(const std::vector<CliSession>& rows, const std::string& id) {
    for (const auto& r : rows)
        if (r.id == id) return &r;
    return nullptr;
}

}  // namespace

TEST_F(CodexStore, SessionIdsAndTheTwoPassLookup) {
    // The id is whatever follows the 28 characters of "rollout-", the time stamp and its dash.
    EXPECT_EQ(codex::rollout_session_id(std::string("rollout-2025-06-01T10-20-30-") + kFirst), kFirst);
    // With nothing after the stamp, or without the prefix as in "notes", the whole name serves as
    // the id.
    EXPECT_EQ(codex::rollout_session_id("rollout-2025-06-01T10-20-30"), "rollout-2025-06-01T10-20-30");
    EXPECT_EQ(codex::rollout_session_id("notes"), "notes");
    // The prefix and stamp take 27 bytes, so the cut at byte 28 falls inside the two-byte é. It
    // moves on to the next whole character and leaves "ab".
    EXPECT_EQ(codex::rollout_session_id("rollout-2025-06-01T10-20-30éab"), "ab");  // a cut character moves on

    // Two dereferences: the outer result says whether the lookup worked, the inner optional
    // whether a file was found.
    EXPECT_EQ(**codex::find_rollout_file(kFirst), first_file());
    // The file named after kRenamed carries another id in its meta: passed over for the file
    // whose meta names it.
    EXPECT_EQ(**codex::find_rollout_file(kRenamed), day / "renamed.jsonl");
    // The reverse case: the id in the meta finds the file although its name carries kRenamed.
    EXPECT_EQ(**codex::find_rollout_file("dddddddd-0000-4000-8000-000000000004"),
              day / (std::string("rollout-2025-06-01T12-00-00-") + kRenamed + ".jsonl"));
    // An empty meta id: found by the name.
    EXPECT_TRUE(codex::find_rollout_file(kSecond)->has_value());
    // An empty reference or one with path separators counts as not found, not as an error, so an
    // id cannot lead the lookup to another directory.
    for (std::string ref : {"", "../notes", "2025/06/01/notes", "x\\y"}) EXPECT_FALSE(*codex::find_rollout_file(ref)) << ref;
}

TEST_F(CodexStore, ListingMatchesProjectsAndKeepsTheNewest) {
    // An empty project path matches every session, including those that have no project.
    auto all_rows = *provider.list_sessions("");
    const auto* notes = find_row(all_rows, "notes");
    ASSERT_TRUE(notes);  // no session_meta: the id from the name, no project
    EXPECT_EQ(notes->project_path, "");
    EXPECT_FALSE(find_row(*provider.list_all_sessions(), "notes"));  // whole-store listing drops it

    // Matching ignores case, slash direction and a trailing separator, but the row keeps the path
    // as it was recorded.
    auto app = *provider.list_sessions("c:/work/app");
    ASSERT_EQ(app.size(), 1u);
    EXPECT_EQ(app[0].id, kFirst);
    EXPECT_EQ(app[0].project_path, "C:\\Work\\App\\");
    EXPECT_EQ(app[0].title, "Please fix the build");
    EXPECT_EQ(app[0].message_count, 3u);  // the injected user line counts; the developer line does not
    // The last time stamp is newer than the old write time.
    EXPECT_TRUE(app[0].updated_at.starts_with("2025-06-0")) << app[0].updated_at;

    const auto* second = find_row(all_rows, kSecond);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->title, "Fix login flow");
    // A write time later than the last time stamp wins.
    set_age(day / (std::string("rollout-2025-06-01T11-00-00-") + kSecond + ".jsonl"), std::chrono::hours(0));
    // ISO stamps sort as text in time order, so a plain string comparison is enough.
    EXPECT_GT(provider.list_sessions("/work/other")->at(0).updated_at, "2025-06-02");

    // 31 sessions of one project: the 30 newest by updated_at.
    const fs::path many = codex_home / "sessions/2025/07/02";
    // These files hold no time stamps, so the write time decides: many-0 is one hour old and
    // many-30, at 31 hours, is the one cut off.
    for (int i = 0; i < 31; ++i) {
        const std::string id = "many-" + std::to_string(i);
        const fs::path file = many / ("rollout-2025-07-02T00-00-00-" + id + ".jsonl");
        write_file(file, core::dump_json(nlohmann::json{{"type", "session_meta"}, {"payload", {{"id", id}, {"cwd", "/work/many"}}}}) + "\n");
        // Has to follow the write, which sets the write time to now.
        set_age(file, std::chrono::hours(i + 1));
    }
    auto newest = *provider.list_sessions("/work/many/");
    ASSERT_EQ(newest.size(), 30u);
    EXPECT_EQ(newest.front().id, "many-0");
    EXPECT_EQ(newest.back().id, "many-29");
    // The limit of 30 applies per project listing, not here: all 31 new sessions are returned
    // along with four from the fixture, notes being left out.
    EXPECT_EQ(provider.list_all_sessions()->size(), 31u + 4u);
}

TEST_F(CodexStore, TitleCandidatesAndInjectedContext) {
    // kind names the expected alternative of the returned variant; an empty kind means the line
    // offers no title.
    struct Case {
        std::string line;
        std::string kind;  // "final", "user" or ""
        std::string text;
    };
    // Wraps the text as a user message in a response_item, the form in which injected context
    // arrives as well as real requests.
    auto user_item = [](const std::string& text) {
        return core::dump_json(nlohmann::json{{"type", "response_item"},
                              {"payload", {{"type", "message"}, {"role", "user"}, {"content", {{{"type", "input_text"}, {"text", text}}}}}}});
    };
    auto summary = [](const std::string& s) {
        return core::dump_json(nlohmann::json{{"type", "turn_context"}, {"payload", {{"summary", s}}}});
    };
    // A summary is final, while user text is only a candidate. A summary of 81 characters is cut
    // to 77 plus three dots, 80 in all. A block wrapped entirely in one tag counts as injected,
    // but an unclosed <Task> is kept, and a leading image line is removed before the rest is
    // judged.
    const std::vector<Case> cases = {
        {summary(" Fix login flow "), "final", "Fix login flow"},
        {summary("AUTO"), "", ""},
        {summary("manual"), "", ""},
        {summary(std::string(81, 's')), "final", std::string(77, 's') + "..."},
        {user_item("<environment_context>x</environment_context>"), "", ""},
        {user_item("  # AGENTS.md instructions"), "", ""},
        {user_item("<task_notes>\nnotes\n</task_notes>"), "", ""},
        {user_item("<Task>\nkept"), "user", "<Task>\nkept"},
        {user_item("<image name=a.png>\nPlease fix the build"), "user", "Please fix the build"},
        {user_item("<image>\n</image>"), "", ""},
        {R"({"type":"event_msg","payload":{"type":"user_message","message":"hi"}})", "user", "hi"},
        {R"({"type":"event_msg","payload":{"type":"user_message","message":""}})", "", ""},
        {"not json", "", ""},
    };
    for (const auto& c : cases) {
        // std::get throws on the wrong alternative; the trace then tells which line was being
        // judged.
        SCOPED_TRACE(c.line);
        auto got = codex::title_candidate(c.line);
        if (c.kind == "final") EXPECT_EQ(std::get<codex::FinalTitle>(got).title, c.text);
        else if (c.kind == "user") EXPECT_EQ(std::get<codex::FirstUserText>(got).text, c.text);
        else EXPECT_TRUE(std::holds_alternative<std::monostate>(got));
    }
    // The first line that is not blank becomes the title, trimmed at both ends.
    EXPECT_EQ(codex::title_from_candidate("\n  \n  Please fix it  \nmore"), "Please fix it");
    // Exactly 80 characters still fit, so shortening starts at 81.
    EXPECT_EQ(codex::title_from_candidate(std::string(80, 't')), std::string(80, 't'));
}

TEST_F(CodexStore, MessagesExportAndTokenTotals) {
    auto messages = *provider.read_messages(kFirst, "");
    // One fewer than the message_count of 3 in the listing: the injected user line counts there
    // but is not returned here.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].role, "human");
    // The image tag stays in the content; only the title drops it.
    EXPECT_EQ(messages[0].content, "<image name=a.png>\nPlease fix the build");
    EXPECT_EQ(messages[1].role, "assistant");
    EXPECT_EQ(messages[1].content, "The build is fixed.");
    EXPECT_EQ(messages[1].timestamp, "2025-06-01T10:20:36Z");
    EXPECT_EQ(provider.read_messages("nope", "").error().display(), "未找到: Codex 会话 'nope' 未找到");

    auto md = *provider.export_markdown(kFirst, "C:/Work/App");
    // The header shows the project path the caller passed, not the recorded one. Times are
    // reshaped, so 2025-06-01T10:20:34.500Z loses its fraction and Z and gets two spaces for the
    // T.
    EXPECT_EQ(md, std::string("# Please fix the build\n\n"
                              "> **项目路径**: `C:/Work/App`  \n"
                              "> **会话 ID**: `") + kFirst + "`  \n"
                  "> **消息数**: 2\n\n"
                  "### 👨💻 User  `2025-06-01  10:20:34`\n\n<image name=a.png>\nPlease fix the build\n\n"
                  "### 🤖 Codex  `2025-06-01  10:20:36`\n\nThe build is fixed.\n\n");

    // token_count events carry running totals (the largest wins); usages add up.
    auto first = **provider.token_stats(kFirst, "");
    EXPECT_EQ(first.input_tokens, 100u);
    EXPECT_EQ(first.output_tokens, 40u);
    EXPECT_FALSE(first.cost_usd);
    auto second = **provider.token_stats(kSecond, "");
    EXPECT_EQ(second.input_tokens, 180u);
    EXPECT_EQ(second.output_tokens, 7u);
    // A session without token records gives a successful but empty answer, not totals of zero.
    EXPECT_FALSE(*provider.token_stats(kRenamed, ""));
}

TEST_F(CodexStore, SearchExcerptsSkipDeveloperAndStopAtTheLimit) {
    // The empty result is still a success: developer text is left out of the search, not reported
    // as an error.
    EXPECT_TRUE(provider.search_sessions("developer rules", 10)->empty());
    // Case is ignored: "BUILD" finds "build".
    auto hits = *provider.search_sessions("BUILD", 10);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].session_id, kFirst);
    EXPECT_EQ(hits[0].project_path, "C:\\Work\\App\\");
    EXPECT_EQ(hits[0].matched_text, "<image name=a.png>\nPlease fix the build");
    EXPECT_EQ(hits[0].timestamp, "2025-06-01T10:20:34.500Z");
    // The limit counts hits: the same query has two without it.
    EXPECT_EQ(provider.search_sessions("BUILD", 1)->size(), 1u);
    auto event = *provider.search_sessions("login", 10);
    ASSERT_EQ(event.size(), 1u);
    EXPECT_EQ(event[0].session_id, kSecond);
    // Excerpts keep the message as written, with its leading line break and second line, unlike
    // titles.
    EXPECT_EQ(event[0].matched_text, "\n  first real request about login\nsecond line");
}

TEST_F(CodexStore, SessionStateFromACompleteOrIncompleteScan) {
    EXPECT_EQ(*provider.session_state(kFirst, ""), ProviderSessionState::Found);
    EXPECT_EQ(*provider.session_state("gone", ""), ProviderSessionState::Missing);
    EXPECT_EQ(*provider.session_state("", ""), ProviderSessionState::Missing);
    // Nesting this deep goes beyond what the scan covers, so it counts as incomplete. A missing id
    // can then no longer be reported as Missing, only as Unknown, while a session that was seen is
    // still Found.
    fs::create_directories(codex_home / "sessions/1/2/3/4/5/6/7");
    EXPECT_EQ(*provider.session_state("gone", ""), ProviderSessionState::Unknown);
    EXPECT_EQ(*provider.session_state(kFirst, ""), ProviderSessionState::Found);
    // Comes last because it removes the store. Without the directory the state is Unknown, yet the
    // latest session and the listing are simply empty, not errors.
    fs::remove_all(codex_home / "sessions");
    EXPECT_EQ(*provider.session_state("gone", ""), ProviderSessionState::Unknown);
    EXPECT_FALSE(*provider.latest_session(""));
    EXPECT_TRUE(provider.list_sessions("")->empty());
}

TEST_F(CodexStore, LatestSessionOfAProject) {
    EXPECT_EQ(*provider.latest_session("C:/work/app"), kFirst);
    // A project without sessions gives an empty optional, not an error.
    EXPECT_FALSE(*provider.latest_session("/nowhere"));
}

TEST_F(CodexStore, CloneRewritesEverySessionMeta) {
    const auto before = day_files();
    // The source is looked up by its meta id, so this copies renamed.jsonl and not the file whose
    // name contains kRenamed.
    auto new_id = **provider.clone_session(kRenamed, "");
    EXPECT_EQ(new_id.size(), 36u);
    auto after = day_files();
    ASSERT_EQ(after.size(), before.size() + 1);
    fs::path copy;
    // The single path that was not there before is the clone.
    for (const auto& f : after)
        if (std::find(before.begin(), before.end(), f) == before.end()) copy = f;
    EXPECT_TRUE(copy.filename().string().starts_with("rollout-"));
    EXPECT_TRUE(copy.filename().string().ends_with("-" + new_id + ".jsonl"));
    // The source has two session_meta lines and both must carry the new id, or the copy would
    // still refer to the old session. Rewritten lines come out with sorted keys.
    EXPECT_EQ(read_file(copy),
              R"({"payload":{"cwd":"/work/app","id":")" + new_id + R"("},"type":"session_meta"})" "\n"
              R"({"payload":{"cwd":"/work/app","id":")" + new_id + R"("},"timestamp":"2025-06-01T12:00:00Z","type":"session_meta"})" "\n");
    // The copy can be found at once under its new id.
    EXPECT_EQ(**codex::find_rollout_file(new_id), copy);
    // Only session_meta lines are re-serialised; the others keep their spacing, even when they are
    // not JSON. Carriage returns go, blank lines become empty, and the last line gains a newline.
    EXPECT_EQ(*codex::rewrite_session_ids("\r\n  \nnot json\r\n{\"type\":\"x\", \"a\":1}", "n"),
              "\n\nnot json\n{\"type\":\"x\", \"a\":1}\n");
    EXPECT_FALSE(*provider.clone_session("gone", ""));
}

TEST_F(CodexStore, FailedCloneLeavesNothingBehind) {
    // A file-size limit makes the copy's write fail part-way (EFBIG), as a full disk would.
    std::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write over the limit fails with EFBIG instead of ending the process.
    // The old limits are kept so that they can be put back.
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit tiny = old;
    // Lowers only the soft limit, because an unprivileged process cannot raise a hard limit again.
    tiny.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    const auto before = day_files();
    // The limit covers the whole process, so it is lifted right after this call and before any
    // assertion can leave the test.
    auto cloned = provider.clone_session(kFirst, "");
    ::setrlimit(RLIMIT_FSIZE, &old);
    ASSERT_FALSE(cloned);
    EXPECT_TRUE(cloned.error().display().starts_with("IO 错误: ")) << cloned.error().display();
    // The partly written copy must be gone, or later listings would pick up a truncated session.
    EXPECT_EQ(day_files(), before);
}

TEST_F(CodexStore, ResumePrecheck) {
    // The three values are the provider recorded in the session, whether it can be resolved, and
    // the one to fall back on. "OpenAI" resolves despite its capitals.
    EXPECT_EQ(codex::resume_precheck(kFirst), (codex::CodexResumePrecheck{"OpenAI", true, "openai"}));
    EXPECT_EQ(codex::resume_precheck(kSecond), (codex::CodexResumePrecheck{"my-proxy", false, "openai"}));
    // An unknown session has no provider that could fail to resolve, so it counts as resolvable.
    EXPECT_EQ(codex::resume_precheck("gone"), (codex::CodexResumePrecheck{std::nullopt, true, "openai"}));

    // The configured name is trimmed before it is matched with its table, which makes my-proxy
    // both resolvable and the fallback.
    write_file(codex_home / "config.toml", "model_provider = \" my-proxy \"\n[model_providers.my-proxy]\nbase_url = \"http://127.0.0.1:1\"\n");
    EXPECT_EQ(codex::resume_precheck(kSecond), (codex::CodexResumePrecheck{"my-proxy", true, "my-proxy"}));
    // Table names are matched with case, so My-Proxy does not serve my-proxy. "Other" has no table
    // either, so the fallback stays openai.
    write_file(codex_home / "config.toml", "model_provider = \"Other\"\n[model_providers.My-Proxy]\n");
    EXPECT_EQ(codex::resume_precheck(kSecond), (codex::CodexResumePrecheck{"my-proxy", false, "openai"}));
    // A config that does not parse gives the same answer as one without providers, not an error.
    write_file(codex_home / "config.toml", "not = [valid");
    EXPECT_EQ(codex::resume_precheck(kSecond), (codex::CodexResumePrecheck{"my-proxy", false, "openai"}));
    // ordered_json keeps the order in which the fields are written; the default json type would
    // sort them by name.
    nlohmann::ordered_json j = codex::resume_precheck("gone");
    EXPECT_EQ(core::dump_json(j), R"({"session_provider":null,"resolvable":true,"fallback_provider":"openai"})");
}
