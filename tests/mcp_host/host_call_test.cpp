// The host call around every tool: the embedded browser's tab gate, its activity notice and
// failure record, and the audit row each call leaves.
#include <gtest/gtest.h>

#include "core/json_utils.h"
#include "core/text.h"
#include "database/database.h"
#include "mcp_host/audit_log.h"
#include "mcp_host/fixture.h"
#include "mcp_host/host_call.h"
#include "mcp_host/limits.h"

namespace tarnlex::mcp_host {
namespace {

using json = nlohmann::json;
using testing::HostFixture;

// The browser as the host call sees it: a few owned tabs, and what it was told.
class RecordingBrowser : public BrowserSide {
public:
    std::map<std::string, TabOwnership> tabs;
    std::vector<std::string> activity;  // "<label>:<tool>"
    std::vector<BrowserToolFailure> failures;

    // A label missing from the map gives nullopt, which is not the same as an entry whose owner is
    // empty. The gate test covers both, as embed-unknown and embed-free, and expects both to let
    // the call through.
    std::optional<TabOwnership> tab_ownership(std::string_view label) override {
        auto it = tabs.find(std::string(label));
        if (it == tabs.end()) return std::nullopt;
        return it->second;
    }
    // Entries are appended and never merged, so a test that compares the whole vector also pins
    // the order of the notices and would catch one sent twice.
    void ai_activity(std::string_view label, std::string_view tool) override {
        activity.push_back(std::string(label) + ":" + std::string(tool));
    }
    void record_tool_failure(BrowserToolFailure failure) override { failures.push_back(std::move(failure)); }
};

// GoogleTest builds a new fixture object for each test, so host and recorder start fresh and the
// tests can check row counts and row indexes exactly.
class HostCall : public ::testing::Test {
protected:
    // The browser is set through a free function that takes no host, so it does not go away with
    // host_. TearDown takes it back, or a later test could still find this test's recorder in
    // place.
    void SetUp() override { set_browser_side(browser_); }
    void TearDown() override { set_browser_side(nullptr); }

    // Sends one call with no token scope, so a refusal seen here comes from the tab gate or the
    // tool, not from a scope. The caller is the session the gate compares with a tab's owner.
    ToolOutcome run(std::string tool, json args, std::optional<std::string> caller = std::nullopt) {
        RpcReq call{std::move(tool), std::move(args), "test", std::move(caller)};
        return host_call(*host_.state, call, std::nullopt, "test");
    }

    HostFixture host_;
    std::shared_ptr<RecordingBrowser> browser_ = std::make_shared<RecordingBrowser>();
};

TEST_F(HostCall, TabGateFollowsOwnershipAndSharing) {
    // The fields are the owner, the sessions the tab is shared with, and whether it is shared with
    // all. Each tab leaves open a single way through the gate: being the owner, being in the
    // shared set, the shared-with-all flag, or having no owner.
    browser_->tabs["embed-a"] = {std::string("A"), {}, false};
    browser_->tabs["embed-shared"] = {std::string("A"), {"B"}, false};
    browser_->tabs["embed-all"] = {std::string("A"), {}, true};
    browser_->tabs["embed-free"] = {std::nullopt, {}, false};
    struct Case {
        std::string tool;
        // Held as JSON rather than as a string so that the table can also pass the number 7 as a
        // label.
        json label;
        std::optional<std::string> caller;
        bool denied;
    };
    // The order counts: the expected activity and failure lists below follow it, and rows[1] is
    // the second entry, session B clicking in embed-a.
    const std::vector<Case> cases = {
        {"browser_click", "embed-a", "A", false},             // the owner
        {"browser_click", "embed-a", "B", true},              // another session
        {"browser_click", "embed-a", std::nullopt, true},     // no caller sees only unowned or shared-with-all tabs
        {"browser_click", "embed-shared", "B", false},        // in the shared set
        {"browser_click", "embed-shared", "C", true},
        {"browser_click", "embed-all", std::nullopt, false},  // shared with all
        {"browser_click", "embed-free", "B", false},          // no owner
        {"browser_click", "embed-unknown", "B", false},       // no entry at all
        {"browser_share", "embed-a", "B", false},             // the sharing tools decide themselves
        {"browser_open", "embed-a", "B", false},
        {"browser_list_windows", "embed-a", "B", false},
        {"browser_click", 7, "B", false},                     // a label that is no string is not gated
        {"not_a_browser_tool", "embed-a", "B", false},         // not a browser tool
    };
    for (const auto& c : cases) {
        auto outcome = run(c.tool, {{"label", c.label}}, c.caller);
        // Refused and let-through calls both fail here and are told apart by the error's kind.
        // This must be an ASSERT, since the lines below read error().
        ASSERT_FALSE(outcome) << "no browser is installed here";
        if (c.denied) {
            EXPECT_EQ(outcome.error().kind, "denied") << c.tool << " " << c.label;
            // get<std::string>() throws on a number, so an entry marked as denied needs a string
            // label.
            EXPECT_TRUE(outcome.error().message.starts_with("面板 " + c.label.get<std::string>() + " 属于其他会话"))
                << outcome.error().message;
        } else {
            // Let through: the tool fails on its own (no browser, a missing argument, no such tool).
            EXPECT_EQ(outcome.error().kind, c.tool == "not_a_browser_tool" ? "notfound" : "error") << c.tool << " " << c.label;
        }
    }
    // Activity for each gated call let through, and a failure record for each browser tool that
    // ran and failed; refusals produce neither.
    EXPECT_EQ(browser_->activity, (std::vector<std::string>{"embed-a:browser_click", "embed-shared:browser_click",
                                                            "embed-all:browser_click", "embed-free:browser_click",
                                                            "embed-unknown:browser_click"}));
    // Each record is flattened to tool, label and kind, so one comparison covers content and
    // order; a record without a label shows "-". Of the 13 calls, 3 are refused and 1 names no
    // browser tool, which leaves 9 records.
    std::vector<std::string> failed;
    for (const auto& f : browser_->failures) failed.push_back(f.tool + ":" + f.label.value_or("-") + ":" + f.kind);
    EXPECT_EQ(failed, (std::vector<std::string>{
                          "browser_click:embed-a:error", "browser_click:embed-shared:error",
                          "browser_click:embed-all:error", "browser_click:embed-free:error",
                          "browser_click:embed-unknown:error", "browser_share:embed-a:error",
                          "browser_open:embed-a:error", "browser_list_windows:embed-a:error",
                          "browser_click:-:error"}));
    // Refused calls and the unknown tool are audited too, so the 13 entries of the table must
    // leave 13 rows.
    auto rows = host_.audit_rows();
    ASSERT_EQ(rows.size(), cases.size());
    // The result says only that the call failed. The verdict carries the error's kind, which sets
    // a refusal apart from a tool's own failure.
    EXPECT_EQ(rows[1].result, "error");
    EXPECT_EQ(rows[1].verdict, "denied");
    EXPECT_TRUE(rows[1].error->starts_with("面板 embed-a 属于其他会话"));
}

TEST_F(HostCall, AuditRowsKeepVerdictDurationAndAtMostTheFirstCharactersOfArgs) {
    // Null arguments are a case of their own: the row must hold the JSON text "null", not an empty
    // string or an empty object.
    EXPECT_TRUE(run("ping", nullptr));
    // 5,000 characters outside the basic plane: the row keeps the first 4,096, each counted once.
    std::string emoji;
    // Each of these characters takes 4 bytes in UTF-8, 20,000 in all. A limit counted in bytes
    // would keep about 1,024 of them, and one counted in UTF-16 units about 2,048, so either would
    // miss the length checked below.
    for (int i = 0; i < 5000; ++i) emoji += "\U0001F600";
    run("save_snippet", {{"content", emoji}});
    auto rows = host_.audit_rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].result, "ok");
    EXPECT_EQ(rows[0].verdict, "ok");
    EXPECT_FALSE(rows[0].error);
    EXPECT_EQ(rows[0].params, "null");
    ASSERT_TRUE(rows[0].duration_ms);
    EXPECT_GE(*rows[0].duration_ms, 0);
    // The row must be a plain prefix of the whole JSON text: the key and its punctuation count
    // toward the limit, and no ellipsis or other mark may be added at the cut.
    const auto full = core::dump_json(json{{"content", emoji}});
    EXPECT_EQ(core::utf8_length(rows[1].params), limits::kAuditArgsChars);
    EXPECT_TRUE(full.starts_with(rows[1].params));
    EXPECT_EQ(rows[1].verdict, "error") << "no title";
}

// The rows of a burst of calls share their commits: the write-ahead log holds a few pages for
// them, where a commit of each row would write at least one page per row.
TEST_F(HostCall, TheAuditRowsOfABurstShareTheirCommits) {
    // Runs the given checkpoint and returns the second column of its row, which in SQLite is the
    // number of frames in the write-ahead log. EXPECT is used because GoogleTest's ASSERT macros
    // cannot stand in a function that returns a value.
    auto log_frames = [&](const char* checkpoint) {
        auto guard = database::lock_conn(host_.state->db->main());
        EXPECT_TRUE(guard);
        auto stmt = (*guard)->prepare(checkpoint);
        EXPECT_TRUE(stmt && *stmt->step());
        return *stmt->get_i64(1);
    };
    // Rows still waiting from earlier calls go out first, then TRUNCATE empties the log. The later
    // frame count therefore belongs to the burst alone.
    flush_audit();
    EXPECT_EQ(log_frames("PRAGMA wal_checkpoint(TRUNCATE)"), 0);
    // With 200 rows the bound below is 50 frames, while a commit for each row would write at least
    // 200.
    constexpr int kRows = 200;
    for (int i = 0; i < kRows; ++i) audit_insert(host_.state->db, "test", "ping", json{{"n", i}}, "ok", std::nullopt, 0);
    flush_audit();
    EXPECT_EQ(host_.audit_rows().size(), static_cast<std::size_t>(kRows));
    // PASSIVE leaves the log's frames countable. A completed TRUNCATE would report 0 however much
    // the burst had written.
    EXPECT_LT(log_frames("PRAGMA wal_checkpoint(PASSIVE)"), kRows / 4);
}

TEST_F(HostCall, TheAuditKeepsNoTypedTextCookiesOrStorageItems) {
    // No tab named embed-x is registered, so the gate lets these calls pass. Whether the tools
    // succeed does not matter, because the arguments are audited either way.
    run("browser_type", {{"label", "embed-x"}, {"selector", "#password"}, {"text", "hunter2-secret"}});
    run("browser_set_cookies", {{"label", "embed-x"}, {"cookies", {{{"name", "sid"}, {"value", "cookie-secret"}}}}});
    run("browser_storage_set", {{"label", "embed-x"}, {"items", {{"token", "storage-secret"}}}, {"kind", "local"}});
    // The same "text" key as in browser_type, but in another tool: redaction goes by tool and key
    // together, so this value must stay readable.
    run("save_snippet", {{"text", "kept as it is"}});
    auto rows = host_.audit_rows();
    ASSERT_EQ(rows.size(), 4u);
    // The search runs over the raw text of the row, so a secret nested inside an array or object
    // would be found as well.
    for (const auto& row : rows)
        for (const char* secret : {"hunter2-secret", "cookie-secret", "storage-secret"})
            EXPECT_EQ(row.params.find(secret), std::string::npos) << row.tool;
    // Comparing the whole object shows that only the typed text is replaced and that label and
    // selector survive for whoever reads the audit.
    EXPECT_EQ(core::parse_json(rows[0].params),
              (json{{"label", "embed-x"}, {"selector", "#password"}, {"text", "[redacted]"}}));
    // The value is replaced as a whole, not item by item, so cookie names such as "sid" disappear
    // along with their values.
    EXPECT_EQ(core::parse_json(rows[1].params)["cookies"], "[redacted]");
    EXPECT_EQ(core::parse_json(rows[2].params)["items"], "[redacted]");
    EXPECT_EQ(core::parse_json(rows[2].params)["kind"], "local");
    EXPECT_EQ(core::parse_json(rows[3].params)["text"], "kept as it is");
}

TEST_F(HostCall, WithoutABrowserNoTabIsGated) {
    set_browser_side(nullptr);
    auto outcome = run("browser_click", {{"label", "embed-a"}}, "B");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "缺少 selector 参数") << "the tool itself ran";
}

// The reads agents call most are written as text straight from their rows: that text is their
// document's, byte for byte, for awkward values and for scopes that limit or refuse them.
TEST(HostCallText, TheReadsWrittenAsTextAreTheirDocumentsText) {
    HostFixture host;
    // The quotes, newline, tab and backslash need escaping in JSON, and the rest mixes three-byte
    // and four-byte UTF-8, so a writer that escapes or copies wrongly gives different bytes.
    const std::string odd = "a \"quoted\"\n\ttitle \\ 会话 😀";
    // The bytes 0xff and 0xfe never occur in valid UTF-8. The space after \xfe must stay: the "e"
    // of "end" would otherwise be read as another hex digit.
    const std::string broken = "bad \xff\xfe end";
    host.exec("INSERT INTO sessions (id, title, project_path, provider_id, model, is_favorite) VALUES ('s1', ?1, '/p/one', 'claude-code', "
              "'opus', 1)",
              {odd});
    host.exec("INSERT INTO sessions (id, title, provider_id) VALUES ('s2', ?1, 'codex')", {broken});
    host.exec("INSERT INTO snippets (id, title, content, category, variables, use_count) VALUES ('n1', ?1, 'x', 'ops', '[\"a\",\"b\"]', 3)",
              {odd});
    host.exec("INSERT INTO snippets (id, title, content) VALUES ('n2', ?1, 'y')", {broken});
    host.exec("INSERT INTO recent_projects (workspace_id, path, last_used, use_count) VALUES ('local', ?1, '2025-06-02', 2)", {odd});
    host.exec("INSERT INTO recent_projects (workspace_id, path, last_used, use_count) VALUES ('remote:h1', '/srv/far', '2025-06-03', 1)");
    host.exec("INSERT INTO api_profiles (id, name, provider, tool_id, workspace_id, is_active) VALUES ('p1', ?1, 'custom', 'claude-code', "
              "'local', 1)",
              {odd});
    host.exec("INSERT INTO api_profiles (id, name, provider, tool_id, workspace_id) VALUES ('p2', 'far', 'custom', 'claude-code', 'remote:h1')");
    const TokenScope remote = std::set<std::string>{"remote:h1"};
    struct Case {
        std::string tool;
        json args;
        TokenScope scope;
        std::optional<std::string> caller;
    };
    const std::vector<Case> cases = {
        {"recent_projects", json::object(), std::nullopt, std::nullopt},
        {"recent_projects", {{"limit", 1}}, remote, std::nullopt},
        {"list_sessions", json::object(), std::nullopt, std::string("s2")},
        {"list_sessions", {{"favorited", true}}, std::nullopt, std::string("s2")},
        {"list_sessions", json::object(), remote, std::nullopt},
        {"list_snippets", json::object(), std::nullopt, std::nullopt},
        {"list_snippets", {{"category", "ops"}}, std::nullopt, std::nullopt},
        {"list_snippets", json::object(), remote, std::nullopt},
        {"dashboard_summary", json::object(), std::nullopt, std::nullopt},
        {"dashboard_summary", json::object(), remote, std::nullopt},
        {"list_api_profiles", json::object(), std::nullopt, std::nullopt},
        {"list_api_profiles", json::object(), remote, std::nullopt},
        {"get_snippet", {{"id", "n1"}}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool + " " + c.args.dump() + (c.scope ? " scoped" : ""));
        const RpcReq call{c.tool, c.args, "test", c.caller};
        // The outer optional says whether the tool can be answered as text at once, the inner
        // value whether that answer is a text or an error. The tools in the table must all be
        // answerable this way, refused or not.
        const auto text = host_text_at_once(*host.state, call, c.scope, "test");
        ASSERT_TRUE(text.has_value());
        const auto document = host_call(*host.state, call, c.scope, "test");
        ASSERT_EQ(text->has_value(), document.has_value());
        if (!document) {
            EXPECT_EQ(text->error().kind, document.error().kind);
            EXPECT_EQ(text->error().message, document.error().message);
            continue;
        }
        // The document is written with an indent of 2 and with invalid UTF-8 replaced, so the
        // direct text must use the same layout and the same replacement for the broken titles.
        EXPECT_EQ((**text)->text, core::dump_json(*document, 2, core::JsonText::utf8_replaced));
        EXPECT_TRUE(core::is_valid_utf8((**text)->text));
        // The JSON string the line takes is the text's.
        EXPECT_EQ(core::parse_json((**text)->json_string), (**text)->text);
    }
}

}  // namespace
}  // namespace tarnlex::mcp_host
