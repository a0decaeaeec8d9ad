// The Claude Code provider over a small transcript store copied from tests/fixtures/providers/claude.
#include <gtest/gtest.h>

#include "providers/claude_code/claude_code_provider.h"
#include "providers/claude_code/transcript_store.h"
#include "support/temp_dir.h"

using namespace tarnlex;
using namespace tarnlex::providers;
using namespace tarnlex::testing;
namespace fs = std::filesystem;

namespace {

// Each test works on its own copy of the store and may add, age or delete files without touching
// the fixtures. Both variables are set before the provider is built, since members are initialised
// in the order declared, and the blank in the folder name puts paths with blanks to the test as
// well.
class ClaudeStore : public ::testing::Test {
protected:
    TempDir home;
    fs::path claude = home / "claude config";
    ScopedEnv home_env{"HOME", home.path().c_str()};
    ScopedEnv config_env{"CLAUDE_CONFIG_DIR", claude.c_str()};
    claude_code::ClaudeCodeProvider provider;

    void SetUp() override {
        fs::copy(fs::path(TARNLEX_FIXTURES_DIR) / "providers/claude", claude, fs::copy_options::recursive);
        // Listings are ordered by file time, so all files start out as just written. A test then
        // ages the few whose place it wants to fix.
        for (const auto& entry : fs::recursive_directory_iterator(claude))
            if (entry.is_regular_file()) fs::last_write_time(entry.path(), fs::file_time_type::clock::now());
    }
    fs::path project_file(const std::string& folder, const std::string& name) const {
        return claude / "projects" / folder / (name + ".jsonl");
    }
    // Ages are counted back from the present: the larger the number of hours, the further down a
    // listing the session stands.
    void set_age(const std::string& folder, const std::string& name, std::chrono::hours age) const {
        fs::last_write_time(project_file(folder, name), fs::file_time_type::clock::now() - age);
    }
};

// The pointer leads into the given vector, so it holds only while that vector lives unchanged. A
// null pointer means that the id is not listed.
const CliSession* find(const std::vector<CliSession>& rows, const std::string& id) {
    for (const auto& r : rows)
        if (r.id == id) return &r;
    return nullptr;
}

}  // namespace

TEST_F(ClaudeStore, MessagesAfterTheLastCompactionWithTextAndUsage) {
    auto messages = *provider.read_messages("compacted", "/work/app");
    ASSERT_EQ(messages.size(), 2u);
    // Records of type "user" come out with the role "human".
    EXPECT_EQ(messages[0].role, "human");
    EXPECT_EQ(messages[0].content, "after the last mark");
    EXPECT_EQ(messages[0].timestamp, "2025-06-01T11:00:00Z");
    EXPECT_EQ(messages[1].content, "a b");  // text blocks joined with one blank, tool use left out
    // This one must be fatal: the lines below read through the optional, which would be undefined
    // if it were empty.
    ASSERT_TRUE(messages[1].token_usage);
    EXPECT_EQ(messages[1].token_usage->input_tokens, 10u);
    EXPECT_EQ(messages[1].token_usage->output_tokens, 20u);
    EXPECT_EQ(messages[1].token_usage->cache_creation_tokens, 3u);
    EXPECT_EQ(messages[1].token_usage->cache_read_tokens, 4u);
    // The count follows the same rules as the reading: it also starts after the last compaction
    // and gives two, not the number of records in the file.
    EXPECT_EQ(*provider.count_messages("compacted", "/work/app"), 2u);

    // Meta prompts are messages too; tool-only records and other types are not; a usage
    // without output_tokens gives none.
    auto blocks = *provider.read_messages("blocks", "/work/app");
    std::vector<std::string> contents;
    for (const auto& m : blocks) contents.push_back(m.content);
    EXPECT_EQ(contents, (std::vector<std::string>{"<local-command-caveat>meta</local-command-caveat>", "no output count",
                                                   "top-level content", "a plain string message"}));
    EXPECT_FALSE(blocks[1].token_usage);
}

TEST_F(ClaudeStore, LookupPassesAndRefusedReferences) {
    // A folder merely containing the encoded path is searched before unrelated ones.
    EXPECT_EQ(**claude_code::find_session_file("/work/app", "in-sub"), project_file("-work-app-sub", "in-sub"));
    // Only an unrelated folder holds it: the lookup still finds it, the transcript path does not.
    EXPECT_EQ(**claude_code::find_session_file("/work/app", "elsewhere"), project_file("-other", "elsewhere"));
    EXPECT_FALSE(*provider.session_file_path("elsewhere", "/work/app"));
    // The first star opens the result and the second the optional path inside it. "/work/app" is
    // encoded as "-work-app", which is part of "-work-app-sub" but not of "-other"; that decides
    // why this call has a path and the one before has none.
    EXPECT_EQ(**provider.session_file_path("in-sub", "/work/app"), project_file("-work-app-sub", "in-sub"));

    // References are file names, never paths: nothing outside the store is read.
    write_file(claude / "secret.jsonl", R"({"type":"user","message":{"content":"outside"}})");
    // Seen from the projects folder, the first two would lead to the file just written, and the
    // third to a real session in another project. The last is built with an explicit length
    // because a plain literal would end at the zero byte.
    for (const std::string& ref : std::vector<std::string>{"../secret", "../../claude config/secret", "-other/elsewhere", "", std::string("a\0b", 3)}) {
        SCOPED_TRACE(ref);
        EXPECT_FALSE(*provider.session_exists(ref, "/work/app"));
        EXPECT_TRUE(provider.read_messages(ref, "/work/app")->empty());
        EXPECT_FALSE(*provider.session_file_path(ref, "/work/app"));
    }
    // An unknown session is a state of its own and not an error, so the result can be opened in
    // both cases.
    EXPECT_EQ(*provider.session_state("gone", "/work/app"), ProviderSessionState::Missing);
    EXPECT_EQ(*provider.session_state("compacted", "/work/app"), ProviderSessionState::Found);
    EXPECT_FALSE(*provider.clone_session("compacted", "/work/app"));  // Claude Code is never cloned
}

TEST_F(ClaudeStore, QuickAndFullListings) {
    // 1,499 bytes estimate two messages in both listings.
    std::string padded = R"({"type":"user","cwd":"/work/app","message":{"content":"padded"}})";
    // The 2 stands for the two line feeds, so the file comes to exactly 1499 bytes. The filling is
    // one line of blanks: the file holds a single message, and a count of two can only come from
    // its size.
    padded += "\n" + std::string(1499 - padded.size() - 2, ' ') + "\n";
    write_file(project_file("-work-app", "padded"), padded);
    // With all other files dated now, these two ages put "padded" behind them and "elsewhere" at
    // the very end of both listings.
    set_age("-work-app", "padded", std::chrono::hours(1));
    set_age("-other", "elsewhere", std::chrono::hours(2));

    // The argument has no effect on the quick listing: sessions of all the project folders come
    // back, "-other" among them.
    auto quick = *provider.list_sessions("ignored");
    EXPECT_EQ(quick.size(), 7u);
    const auto* q = find(quick, "padded");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->message_count, 2u);
    // The quick listing gives the folder's encoded name as the project. The full listing below has
    // the real path, taken from the cwd in the record.
    EXPECT_EQ(q->project_path, "-work-app");
    // Ten characters are a bare date; the full listing gives date and time, nineteen characters.
    EXPECT_EQ(q->updated_at.size(), 10u);
    EXPECT_EQ(q->created_at, q->updated_at);
    EXPECT_FALSE(q->title);
    EXPECT_TRUE(find(quick, "meta-only") && find(quick, "no-cwd"));
    EXPECT_EQ(quick.back().id, "elsewhere");  // oldest last

    auto full = *provider.list_all_sessions();
    EXPECT_FALSE(find(full, "meta-only"));  // only meta prompts: no real content
    EXPECT_FALSE(find(full, "no-cwd"));
    const auto* f = find(full, "padded");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->message_count, 2u);
    EXPECT_EQ(f->project_path, "/work/app");
    EXPECT_EQ(f->updated_at.size(), 19u);  // "%Y-%m-%d %H:%M:%S"
    EXPECT_EQ(f->updated_at[10], ' ');
    EXPECT_EQ(full.back().id, "elsewhere");
    // The summary is trimmed first and then cut at sixty characters, so the blank at the end is
    // the sixtieth one and belongs to the expected text.
    EXPECT_EQ(find(full, "blocks")->title, "A summary that is long enough to be cut at sixty characters ");
    EXPECT_EQ(find(full, "in-sub")->title, "/review");
    // This title is not among the messages that read_messages returns for the session, which begin
    // after the last compaction.
    EXPECT_EQ(find(full, "compacted")->title, "first question");
}

TEST_F(ClaudeStore, TitlesLatestSessionAndExport) {
    // Asked for on its own, the title comes back as stored, with its outer blanks and at full
    // length. Trimming and cutting belong to the listing.
    EXPECT_EQ(*provider.session_title("blocks", "/work/app"),
              "  A summary that is long enough to be cut at sixty characters for the listing  ");
    EXPECT_EQ(*provider.session_title("in-sub", "/work/app"), "/review");
    EXPECT_FALSE(*provider.session_title("missing", "/work/app"));

    // Fresh copies differ in time by next to nothing, so the newest session is fixed by hand: this
    // one now, the three others in the folder five hours back.
    set_age("-work-app", "compacted", std::chrono::hours(0));
    for (auto name : {"blocks", "meta-only", "no-cwd"}) set_age("-work-app", name, std::chrono::hours(5));
    EXPECT_EQ(*provider.latest_session("/work/app"), "compacted");
    EXPECT_FALSE(*provider.latest_session("/nowhere"));

    // The two blanks at the end of the quoted lines are Markdown line breaks and part of the
    // expected text. The number of messages is the one after the last compaction.
    auto md = *provider.export_markdown("compacted", "/work/app");
    EXPECT_EQ(md,
              "# Claude Code Session\n\n"
              "> **项目路径**: `/work/app`  \n"
              "> **会话 ID**: `compacted`  \n"
              "> **消息数**: 2\n\n"
              "### 👨💻 User\n\nafter the last mark\n\n"
              "### 🤖 Assistant\n\na b\n\n");
    EXPECT_EQ(provider.export_markdown("missing", "/work/app").error().display(), "未找到: 未找到会话 JSONL 文件");
    // A file that exists but holds only a summary gets its own error, distinct from that of a
    // session with no file.
    write_file(project_file("-work-app", "empty"), "{\"type\":\"summary\",\"summary\":\"x\"}\n");
    EXPECT_EQ(provider.export_markdown("empty", "/work/app").error().display(), "未找到: 会话中没有消息");
}

TEST_F(ClaudeStore, SearchIsCaseInsensitiveWithByteWindowAndLimit) {
    auto hits = *provider.search_sessions("WORLD", 50);
    ASSERT_EQ(hits.size(), 3u);
    for (const auto& h : hits) {
        EXPECT_EQ(h.provider_id, "claude-code");
        EXPECT_FALSE(h.title);
        EXPECT_EQ(h.context, "");
    }
    const auto elsewhere = std::find_if(hits.begin(), hits.end(), [](const auto& h) { return h.session_id == "elsewhere"; });
    ASSERT_NE(elsewhere, hits.end());
    // A hit names the project by its encoded folder, as the quick listing does, and the title and
    // context stay empty.
    EXPECT_EQ(elsewhere->project_path, "-other");
    EXPECT_EQ(elsewhere->matched_text, "hello world from elsewhere");
    EXPECT_EQ(elsewhere->timestamp, "2025-06-02T09:00:00Z");

    // A limit of 2 stops inside one session.
    write_file(project_file("-other", "many"),
               "{\"type\":\"user\",\"message\":{\"content\":\"rare one\"}}\n"
               "{\"type\":\"assistant\",\"message\":{\"content\":\"rare two\"}}\n"
               "{\"type\":\"user\",\"message\":{\"content\":\"rare three\"}}\n");
    // All three lines of "many" match, so the limit counts hits and not sessions, and it must also
    // end the reading within a file.
    EXPECT_EQ(provider.search_sessions("rare", 2)->size(), 2u);

    // 60 bytes either side of the match; line feeds become blanks.
    std::string text = std::string(238, 'a') + std::string(57, 'b') + "\nc\r" + "QUERY" + std::string(195, 'd');
    write_file(project_file("-other", "window"),
               nlohmann::json{{"type", "assistant"}, {"message", {{"content", text}}}}.dump() + "\n");
    auto window = *provider.search_sessions("query", 50);
    ASSERT_EQ(window.size(), 1u);
    EXPECT_EQ(window[0].matched_text, "..." + std::string(57, 'b') + " c" + "QUERY" + std::string(60, 'd') + "...");

    // "İ" shrinks when lower-cased; the snippet still shows the match.
    std::string shifted;
    // Eighty of these letters take 160 bytes in UTF-8. An offset found in the shortened lower-case
    // text would fall well before the match if it were applied to the original.
    for (int i = 0; i < 80; ++i) shifted += "İ";
    shifted += "needle" + std::string(100, 'e');
    write_file(project_file("-other", "shifted"),
               nlohmann::json{{"type", "user"}, {"message", {{"content", shifted}}}}.dump() + "\n");
    auto moved = *provider.search_sessions("NEEDLE", 50);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_NE(moved[0].matched_text.find("İneedleeee"), std::string::npos) << moved[0].matched_text;
}

TEST_F(ClaudeStore, MissingStoreIsEmptyNotAnError) {
    // Only the projects folder goes here. The tool then counts as installed but unused, so lists
    // are empty and lookups have no value.
    fs::remove_all(claude / "projects");
    EXPECT_TRUE(provider.list_sessions("")->empty());
    EXPECT_TRUE(provider.list_all_sessions()->empty());
    EXPECT_TRUE(provider.search_sessions("x", 5)->empty());
    EXPECT_FALSE(*provider.sessions_dir());
    EXPECT_FALSE(*provider.latest_session("/work/app"));
    EXPECT_FALSE(*provider.session_exists("compacted", "/work/app"));
    // Once the configuration folder itself is gone, asking for a transcript's path becomes an
    // error that names the folder.
    fs::remove_all(claude);
    EXPECT_EQ(provider.session_file_path("x", "/work/app").error().display(),
              "未找到 " + claude.string() + " 目录，请确认已安装 Claude Code CLI");
}
