// The provider session commands through the dispatcher: lookup, argument decoding, the search
// limit, the Markdown export file and the answers of real stores.
#include <atomic>
#include <gtest/gtest.h>

#include "commands/groups.h"
#include "core/json_utils.h"
#include "core/private_temp.h"
#include "ipc/dispatcher.h"
#include "ipc/registrar.h"
#include "ipc/test_transport.h"
#include "providers/claude_code/claude_code_provider.h"
#include "providers/codex/codex_provider.h"
#include "providers/registry.h"
#include "providers/session_commands.h"
#include "ssh/pool.h"
#include "support/temp_dir.h"
#include "support/tool_home.h"
#include "transcripts/open_transcripts.h"
#include "transcripts/session_export.h"

using namespace tarnlex;
using namespace tarnlex::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Records the search limit it was asked for and exports a fixed document.
class RecordingProvider final : public providers::CliProvider {
public:
    // Starts at -1, which stands for "not asked": a size cast to this type gives 0 or 50 in these
    // tests. It is mutable because the search is a const method, and atomic so that the search may
    // run on another thread than the check.
    mutable std::atomic<long long> last_limit{-1};
    std::string id() const override { return "recording"; }
    std::string display_name() const override { return "Recording"; }
    std::string executable() const override { return "recording"; }
    // Success with an empty optional: the detection itself worked and found no installed tool.
    Result<std::optional<std::string>> detect() const override { return std::optional<std::string>(); }
    std::string install_hint() const override { return ""; }
    Result<providers::SpawnConfig> build_spawn_config(const providers::SpawnOptions&) const override { return providers::SpawnConfig{}; }
    std::vector<providers::SpawnMode> supported_spawn_modes() const override { return {}; }
    std::vector<providers::ModelInfo> list_models() const override { return {}; }
    std::string default_model() const override { return ""; }
    std::optional<std::string> project_config_filename() const override { return std::nullopt; }
    Result<std::vector<providers::ProviderSearchResult>> search_sessions(const std::string&, std::size_t max) const override {
        last_limit = static_cast<long long>(max);
        return std::vector<providers::ProviderSearchResult>{};
    }
    // The session ref chooses the outcome: "broken" gives a not-found error, and any other ref
    // gives the same short document.
    Result<std::string> export_markdown(const std::string& ref, const std::string&) const override {
        if (ref == "broken") return std::unexpected(AppError::not_found("会话中没有消息"));
        return std::string("# doc\n");
    }
    // The ref "empty" is a success without messages, so the caller has to handle that case itself.
    // Other refs give two messages made for the page tests: one with markup and a UTC time, and
    // one that starts with "/clear" and has no time.
    Result<std::vector<providers::CliMessage>> read_messages(const std::string& ref, const std::string&) const override {
        if (ref == "empty") return std::vector<providers::CliMessage>{};
        return std::vector<providers::CliMessage>{{"human", "<script>x</script>", "2025-03-01T02:03:04Z", std::nullopt},
                                                  {"system", "/clear done", std::nullopt, std::nullopt}};
    }
};

// dir is declared first because the variables after it take their values from its path. With HOME,
// both tools' folders and TMPDIR moved inside it, the real stores and the exported files stay
// within the test. The recording provider is shared with the registry, so a test can see what a
// command passed to it.
class ProviderSessionCommands : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv home{"HOME", dir.path().c_str()};
    ScopedToolHome claude_env{"CLAUDE_CONFIG_DIR", (dir / ".claude").c_str()};
    ScopedToolHome codex_env{"CODEX_HOME", (dir / ".codex").c_str()};
    ScopedEnv tmp_env{"TMPDIR", (dir / "tmp").c_str()};
    ipc::Dispatcher dispatcher;
    std::optional<ipc::TestTransport> transport;
    std::shared_ptr<RecordingProvider> recording = std::make_shared<RecordingProvider>();

    void SetUp() override {
        // TMPDIR already names this folder, but nothing has created it yet, and the private export
        // folder is made inside it.
        fs::create_directories(dir / "tmp");
        auto registry = std::make_shared<providers::ProviderRegistry>();
        // The two real providers find their stores through the variables set above, so tests only
        // need to write files under dir.
        registry->register_provider(std::make_shared<providers::claude_code::ClaudeCodeProvider>());
        registry->register_provider(std::make_shared<providers::codex::CodexProvider>());
        registry->register_provider(recording);
        dispatcher.shared().manage(registry);
        // The pool has no connections, so a command that needs a remote host fails at once instead
        // of reaching out over the network.
        dispatcher.shared().manage(std::make_shared<ssh::SshConnectionPool>());
        dispatcher.shared().manage(std::make_shared<transcripts::OpenTranscripts>());
        ipc::Registrar reg(dispatcher);
        commands::register_provider_session_commands(reg);
        transport.emplace(dispatcher);
    }
    ipc::Reply call(const std::string& name, json args) { return transport->call(name, std::move(args)); }
};

}  // namespace

TEST_F(ProviderSessionCommands, SearchLimitDefaultsTo50AndBadLimitsNeverReachTheProvider) {
    // A limit left out and a null limit must act alike. The blank query also shows that the
    // command passes it on to the provider instead of answering by itself.
    for (json args : {json{{"providerId", "recording"}, {"query", " "}},
                      json{{"providerId", "recording"}, {"query", " "}, {"maxResults", nullptr}}}) {
        // Reset in each round, or the 50 from the round before would satisfy the check even if the
        // provider were not called.
        recording->last_limit = -1;
        auto r = call("search_provider_sessions", args);
        ASSERT_EQ(r.kind, ipc::Reply::Kind::resolved) << r.message;
        EXPECT_EQ(r.json, "[]");
        EXPECT_EQ(recording->last_limit, 50);
    }
    EXPECT_EQ(call("search_provider_sessions", {{"providerId", "recording"}, {"query", "q"}, {"maxResults", 0}}).kind,
              ipc::Reply::Kind::resolved);
    // Zero is a real limit and is passed on as it is; taking it for "not given" would turn it into
    // 50.
    EXPECT_EQ(recording->last_limit, 0);
    // A negative number, a fraction and a number written as text are refused while the arguments
    // are decoded. The marker staying at -1 shows that no search began.
    for (json bad : {json(-1), json(2.5), json("3")}) {
        recording->last_limit = -1;
        auto r = call("search_provider_sessions", {{"providerId", "recording"}, {"query", "q"}, {"maxResults", bad}});
        EXPECT_EQ(r.kind, ipc::Reply::Kind::rejected) << core::dump_json(bad);
        EXPECT_EQ(recording->last_limit, -1);
    }
}

TEST_F(ProviderSessionCommands, UnknownProvidersAndRemoteWorkspaces) {
    // These three fields are enough for every command in the list below, so a refusal can only
    // come from the provider lookup and not from a missing argument.
    const json ref{{"providerId", "nope"}, {"sessionRef", "s"}, {"projectPath", "/p"}};
    for (const char* name : {"read_provider_messages", "count_provider_messages", "export_provider_markdown",
                             "clone_provider_session", "check_provider_session_state", "check_provider_session_exists",
                             "get_provider_session_title"})
        EXPECT_EQ(call(name, ref).message, "未知的 Provider: nope") << name;
    auto temp = ref;
    temp["sessionTitle"] = "t";
    EXPECT_EQ(call("export_provider_markdown_temp", temp).message, "未知的 Provider: nope");
    // The provider is looked up before any folder is made, so a refused export leaves no private
    // folder behind. The path follows the private folder's layout: a folder with the user's id,
    // then the one for these exports.
    EXPECT_FALSE(fs::exists(dir / "tmp" / ("tarnlex-" + std::to_string(::getuid())) / "tarnlex-compress"));

    // A remote workspace asks the host (here not connected), and knows no registry: an unknown
    // tool is an empty answer there; "remote:" alone is the local machine.
    auto remote = call("list_provider_sessions", {{"providerId", "codex"}, {"projectPath", "/p"}, {"workspaceId", "remote:h1"}});
    EXPECT_EQ(remote.message, "Remote host h1 未连接");
    EXPECT_EQ(call("get_provider_session_title", {{"providerId", "nope"}, {"sessionRef", "s"}, {"projectPath", "/p"},
                                                  {"workspaceId", "remote:h1"}}).json, "null");
    EXPECT_EQ(call("list_provider_sessions", {{"providerId", "nope"}, {"projectPath", "/p"}, {"workspaceId", "remote:"}}).message,
              "未知的 Provider: nope");
    // "local" is the explicit name of this machine. Codex has no sessions folder here, which makes
    // an empty list and not an error.
    auto local = call("list_provider_sessions", {{"providerId", "codex"}, {"projectPath", "/p"}, {"workspaceId", "local"}});
    EXPECT_EQ(local.json, "[]");
}

TEST_F(ProviderSessionCommands, AnswersOfTheClaudeAndCodexStores) {
    // The store names a project's folder after its path with the slash turned into a dash, so "/p"
    // is "-p". The file name without its extension is the session ref, "s1".
    write_file(dir / ".claude/projects/-p/s1.jsonl",
               "{\"type\":\"user\",\"cwd\":\"/p\",\"message\":{\"content\":\"hello\"}}\n"
               "{\"type\":\"assistant\",\"message\":{\"content\":\"hi\"}}\n");
    const json s1{{"providerId", "claude-code"}, {"sessionRef", "s1"}, {"projectPath", "/p"}};
    // Both lines count as messages. The title below comes from the first user message, "hello".
    EXPECT_EQ(call("count_provider_messages", s1).json, "2");
    EXPECT_EQ(call("check_provider_session_exists", s1).json, "true");
    EXPECT_EQ(call("check_provider_session_state", s1).json, "\"found\"");
    EXPECT_EQ(call("get_provider_session_title", s1).json, "\"hello\"");
    EXPECT_EQ(call("clone_provider_session", s1).json, "null");  // Claude Code is not cloned
    EXPECT_EQ(call("detect_latest_provider_session", {{"providerId", "claude-code"}, {"projectPath", "/p"}}).json, "\"s1\"");
    // The store's role "user" is answered as "human", and the time and token usage missing from
    // the line become null. Both sides are parsed, so the order of the keys does not matter.
    EXPECT_EQ(tarnlex::core::parse_json_or_throw(call("read_provider_messages", s1).json)[0],
              tarnlex::core::parse_json_or_throw(R"({"role":"human","content":"hello","timestamp":null,"token_usage":null})"));
    // The project's folder stays while its one file goes, so the store can say for certain that
    // the session is missing.
    fs::remove(dir / ".claude/projects/-p/s1.jsonl");
    EXPECT_EQ(call("check_provider_session_state", s1).json, "\"missing\"");
    EXPECT_EQ(call("export_provider_markdown", s1).message, "未找到: 未找到会话 JSONL 文件");

    // Codex without a sessions folder cannot tell; a missing session is an error for reading.
    const json c1{{"providerId", "codex"}, {"sessionRef", "c1"}, {"projectPath", "/p"}};
    EXPECT_EQ(call("check_provider_session_state", c1).json, "\"unknown\"");
    EXPECT_EQ(call("read_provider_messages", c1).message, "未找到: Codex 会话 'c1' 未找到");
    // Unlike reading a named session, asking for the latest one in an absent store is no error;
    // there is just none.
    EXPECT_EQ(call("detect_latest_provider_session", {{"providerId", "codex"}, {"projectPath", "/p"}}).json, "null");
}

TEST_F(ProviderSessionCommands, MarkdownExportFileInThePrivateFolder) {
    // 2026-03-05 14:07:09 in the local zone.
    std::tm tm{};
    // Years count from 1900 and months from zero, so 126 and 2 mean March 2026. The -1 leaves it
    // to mktime to decide on summer time. Since the time is built in the local zone, the expected
    // names hold in whichever zone the test runs.
    tm.tm_year = 126, tm.tm_mon = 2, tm.tm_mday = 5, tm.tm_hour = 14, tm.tm_min = 7, tm.tm_sec = 9, tm.tm_isdst = -1;
    const std::time_t at = std::mktime(&tm);
    struct Case {
        std::string title, name;
    };
    // Each character that is not kept becomes one underscore, and runs are not merged: the space
    // and the "#" before 12 give two. Chinese characters, digits and dashes stay. A dot is
    // replaced as well, so a title ending in ".md" cannot add a second extension. An underscore
    // joins the title to the time, which is why an empty title leaves a name starting with one.
    const std::vector<Case> cases = {
        {"修复 登录 #12", "修复_登录__12_20260305_140709.md"},
        {"a/b:c?", "a_b_c__20260305_140709.md"},
        {"-x-", "-x-_20260305_140709.md"},
        {"", "_20260305_140709.md"},
        {"a_b.md", "a_b_md_20260305_140709.md"},
    };
    for (const auto& c : cases) EXPECT_EQ(transcripts::claude_session_export::compress_export_file_name(c.title, at), c.name) << c.title;

    auto first = call("export_provider_markdown_temp",
                      {{"providerId", "recording"}, {"sessionRef", "s"}, {"projectPath", "/p"}, {"sessionTitle", "a/b"}});
    ASSERT_EQ(first.kind, ipc::Reply::Kind::resolved) << first.message;
    const fs::path path = tarnlex::core::parse_json_or_throw(first.json).get<std::string>();
    EXPECT_EQ(path.parent_path(), *core::private_temp_subdir("tarnlex-compress"));
    // The rest of the name holds the time of the call, so only the part made from the title "a/b"
    // can be checked.
    EXPECT_TRUE(path.filename().string().starts_with("a_b_"));
    EXPECT_EQ(read_file(path), "# doc\n");
    // The mask drops any special bits, and what remains must be exactly read and write for the
    // owner: an exported conversation may not be readable by other users of the machine.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // A failed export writes nothing.
    auto failed = call("export_provider_markdown_temp",
                       {{"providerId", "recording"}, {"sessionRef", "broken"}, {"projectPath", "/p"}, {"sessionTitle", "zz"}});
    EXPECT_EQ(failed.message, "未找到: 会话中没有消息");
    // A file for this title would begin with "zz". The folder still holds the first export, so the
    // names are checked instead of expecting an empty folder.
    for (const auto& e : fs::directory_iterator(path.parent_path()))
        EXPECT_FALSE(e.path().filename().string().starts_with("zz")) << e.path();
}

TEST_F(ProviderSessionCommands, HtmlPageLabelsEveryReplyWithTheToolsName) {
    // The ref contains angle brackets on purpose, as it is printed in the footer and has to be
    // escaped there like the message text.
    const json args{{"providerId", "recording"}, {"sessionRef", "s<1>"}, {"projectPath", "/p"},
                    {"sessionTitle", "T"}, {"savePath", (dir / "out.html").string()}};
    auto written = call("export_provider_html", args);
    ASSERT_EQ(written.kind, ipc::Reply::Kind::resolved) << written.message;
    EXPECT_EQ(written.json, "null");
    const std::string page = read_file(dir / "out.html");
    // Two checks are needed: the escaped text must be present and the raw tag absent, since a page
    // that held both would still run the script.
    EXPECT_NE(page.find("&lt;script&gt;x&lt;/script&gt;"), std::string::npos);
    EXPECT_EQ(page.find("<script>x"), std::string::npos);
    // No separators on a tool's page: the "/clear" system message is a reply like any other.
    EXPECT_NE(page.find("<span class=\"role-label\">Recording</span>\n      <span class=\"msg-index\">#2</span>"),
              std::string::npos);
    // The stored time is 02:03:04 in UTC and the page shows 10:03:04, eight hours later, so it is
    // converted and not copied. Its fraction and zone mark are not shown.
    EXPECT_NE(page.find("<span class=\"timestamp\">2025-03-01 10:03:04</span>"), std::string::npos);
    EXPECT_NE(page.find("<div class=\"footer-id\">s&lt;1&gt;</div>"), std::string::npos);
    EXPECT_EQ(page.find("Helvetica Neue"), std::string::npos);

    // A session without messages is refused before the target file is created. It has its own path
    // because out.html already exists from the export above.
    json empty = args;
    empty["sessionRef"] = "empty";
    empty["savePath"] = (dir / "empty.html").string();
    EXPECT_EQ(call("export_provider_html", empty).message, "会话中没有消息");
    EXPECT_FALSE(fs::exists(dir / "empty.html"));
}

TEST_F(ProviderSessionCommands, TranscriptsOpenAPageAtATime) {
    auto opened = call("open_provider_transcript", {{"providerId", "recording"}, {"sessionRef", "s"}, {"projectPath", "/p"}});
    ASSERT_EQ(opened.kind, ipc::Reply::Kind::resolved) << opened.message;
    const json outline = core::parse_json_or_throw(opened.json);
    EXPECT_EQ(outline["total"], 2);
    // The second message begins with "/clear", yet it is not listed as a clear for this provider's
    // transcript.
    EXPECT_EQ(outline["clears"], json::array());
    // Kept as the JSON value it came as and handed back unchanged, so the test does not depend on
    // the handle's type.
    const json handle = outline["handle"];
    // Offsets count messages from zero. With two messages, offset 1 and a limit of 5 leave one, so
    // the page is cut short at the end rather than refused.
    EXPECT_EQ(core::parse_json_or_throw(call("read_transcript_page", {{"handle", handle}, {"offset", 1}, {"limit", 5}}).json),
              core::parse_json_or_throw(R"([{"role":"system","timestamp":null,"blocks":[{"type":"text","text":"/clear done"}]}])"));
    // The search ignores case and answers with message positions, not with hits: the first message
    // contains "script" twice but is listed once, as 0.
    EXPECT_EQ(call("find_in_transcript", {{"handle", handle}, {"query", "SCRIPT"}}).json, "[0]");
    // Part of the prompt's text is enough to find it, and the answer is again the message's
    // position.
    EXPECT_EQ(call("locate_transcript_prompt", {{"handle", handle}, {"prompt", "<script>"}}).json, "0");
    EXPECT_EQ(call("close_transcript", {{"handle", handle}}).kind, ipc::Reply::Kind::resolved);
    // Offset 0 was valid while the transcript was open, so the error comes from the closed handle.
    // The caller has to open the session again for a new one.
    EXPECT_EQ(call("read_transcript_page", {{"handle", handle}, {"offset", 0}, {"limit", 5}}).message, "会话记录已关闭，请重新打开");
    EXPECT_EQ(call("open_provider_transcript", {{"providerId", "nope"}, {"sessionRef", "s"}, {"projectPath", "/p"}}).message,
              "未知的 Provider: nope");
}
