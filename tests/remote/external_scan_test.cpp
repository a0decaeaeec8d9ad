// The scan of every tool's session store on a host: the stores laid out as each tool writes them,
// read through the real sshd in one run, and under dash and busybox sh with only busybox's tools
// (no find -printf, no sqlite3 or python3); the section readers on odd output; a run past its
// limit.

#include <filesystem>
#include <set>

#include <sqlite3.h>

#include "core/child_process.h"
#include "ssh/file_io.h"
#include "ssh/quote.h"
#include "core/json_utils.h"
#include "providers/codebuddy/session_store.h"
#include "providers/gemini/chat_store.h"
#include "remote/batched_reads.h"
#include "remote/external_scan.h"
#include "ssh/ssh_test_support.h"

namespace tarnlex::remote {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using providers::CliSession;
using tarnlex::testing::write_file;

std::string json_line(const json& value) { return core::dump_json(value) + "\n"; }

void sql(const fs::path& db_path, const std::string& statements, const std::string& blob = {}) {
    fs::create_directories(db_path.parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, statements.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    if (!blob.empty()) {
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO trajectory_metadata_blob (data) VALUES (?1)", -1, &stmt, nullptr), SQLITE_OK);
        sqlite3_bind_blob(stmt, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
}

// A metadata message: field 1 (a number), then field 7 (the workspace's file URL).
std::string metadata_blob(const std::string& url) {
    return std::string("\x08\x01\x3a", 3) + static_cast<char>(url.size()) + url;
}

// Every tool's store, each with one session of project p and the cases a scan must drop.
void lay_out_scan_stores(const fs::path& home, const std::string& p) {
    const auto claude = home / ".claude/projects/-proj";
    write_file(claude / "c-1.jsonl", json_line({{"type", "user"}, {"cwd", p}, {"message", {{"role", "user"}, {"content", "Claude title"}}}}));
    write_file(claude / "c-summary-only.jsonl", json_line({{"type", "summary"}, {"summary", "S"}, {"cwd", p}}));
    write_file(claude / "c-no-cwd.jsonl", json_line({{"type", "user"}, {"message", {{"role", "user"}, {"content", "x"}}}}));
    write_file(home / ".codex/sessions/2026/01/02/rollout-2026-01-02T03-04-05-x-1.jsonl",
               json_line({{"type", "session_meta"}, {"payload", {{"id", "x-1"}, {"cwd", p}}}, {"timestamp", "2026-01-02T03:04:05Z"}}) +
                   json_line({{"type", "turn_context"}, {"payload", {{"summary", "Codex title"}}}}));
    write_file(home / ".codex/sessions/2026/01/02/rollout-nocwd.jsonl", json_line({{"type", "session_meta"}, {"payload", json::object()}}));
    write_file(home / ".gemini/tmp" / providers::gemini::project_hash(p) / "chats/session-a.json",
               core::dump_json(json{{"sessionId", "g-1"}, {"messages", json::array()}}));
    write_file(home / ".gemini/tmp/0123unknown/chats/session-b.json", core::dump_json(json{{"sessionId", "g-2"}}));
    write_file(home / ".grok/sessions/-proj/k-1/summary.json",
               core::dump_json(json{{"info", {{"session_id", "k-1"}, {"working_directory", p}}}, {"generated_title", "Grok title"},
                                    {"created_at", "2026-01-02T03:04:05Z"}}));
    write_file(home / ".grok/sessions/-proj/k-bad/summary.json", "{not json");
    write_file(home / ".kimi-code/session_index.jsonl",
               json_line({{"sessionId", "m-1"}, {"sessionDir", (home / ".kimi-code/sessions/h/m-1").string()}, {"workDir", p}}) +
                   json_line({{"sessionId", "m-nowire"}, {"sessionDir", "/x"}, {"workDir", p}}) +
                   json_line({{"sessionId", "m-nodir"}, {"sessionDir", "/y"}, {"workDir", " "}}));
    write_file(home / ".kimi-code/sessions/h/m-1/agents/main/wire.jsonl", json_line({{"type", "turn.prompt"}}));
    write_file(home / ".kimi-code/sessions/h/m-nodir/agents/main/wire.jsonl", json_line({{"type", "turn.prompt"}}));
    write_file(home / ".codebuddy/projects" / providers::codebuddy::project_folder_name(p) / "b-1.jsonl",
               json_line({{"type", "summary"}, {"summary", "CodeBuddy title"}, {"cwd", p}}));
    write_file(home / ".pi/agent/sessions/--proj--/p-1.jsonl",
               json_line({{"type", "session"}, {"cwd", p}, {"timestamp", "2026-01-02T03:04:05Z"}}));
    write_file(home / ".pi/agent/sessions/--proj--/p-nocwd.jsonl", json_line({{"type", "session"}}));
    const auto ag = home / ".gemini/antigravity-cli";
    write_file(ag / "brain/a-1/.system_generated/logs/transcript.jsonl",
               json_line({{"step_index", 2}, {"type", "PLANNER_RESPONSE"}, {"created_at", "2026-01-02 03:04:06"}, {"content", "ok"}}) +
                   json_line({{"step_index", 1}, {"type", "USER_INPUT"}, {"created_at", "2026-01-02 03:04:05"},
                         {"content", "<USER_REQUEST>Antigravity title</USER_REQUEST>"}}));
    write_file(ag / "brain/a-nodb/.system_generated/logs/transcript.jsonl", json_line({{"step_index", 1}, {"type", "USER_INPUT"}}));
    sql(ag / "conversations/a-1.db", "CREATE TABLE trajectory_metadata_blob (data BLOB);", metadata_blob("file://" + p));
    sql(home / ".local/share/opencode/opencode.db",
        "CREATE TABLE session (id TEXT, title TEXT, directory TEXT, time_created INTEGER, time_updated INTEGER, time_archived "
        "INTEGER); CREATE TABLE message (id TEXT, session_id TEXT);"
        "INSERT INTO session VALUES ('ses_1', 'two\nlines', '" + p + "', 1700000000000, 1700000001000, NULL),"
        "('ses_old', 't', '" + p + "', 1, 2, 5), ('ses_nodir', 't', '', 1, 2, NULL);"
        "INSERT INTO message VALUES ('m1', 'ses_1'), ('m2', 'ses_1');");
}

std::string scan_ids(const Fallible<std::vector<CliSession>>& found) {
    if (!found) return "error: " + found.error();
    std::string out;
    for (const auto& s : *found) out += (out.empty() ? "" : " ") + s.id;
    return out;
}

const CliSession* first_found(const Fallible<std::vector<CliSession>>& found) {
    return found && !found->empty() ? &found->front() : nullptr;
}

// find waits while the home holds "hang": a store whose listing does not end.
class RemoteScan : public ssh::test::ShimmedSuite {
protected:
    static void SetUpTestSuite() {
        ShimmedSuite::SetUpTestSuite();
        shim("find", "#!/bin/sh\nwhile [ -f \"$HOME/hang\" ]; do sleep 0.1; done\nexec /usr/bin/find \"$@\"\n");
    }
};

// On this host, which shares two busy cores with the rest of the suite, each program start can
// take a tenth of a second. The limit only ends a run that hangs here (a run past its limit has
// its own case below).
constexpr std::chrono::milliseconds kLoadedHostLimit = std::chrono::minutes(2);

TEST_F(RemoteScan, EveryToolInOneRun) {
    const std::string p = (sshd_->home() / "proj").string();
    lay_out_scan_stores(sshd_->home(), p);
    const SessionHost host{*pool_, kHost, kLoadedHostLimit};
    auto scans = scan_external_sessions(host, std::nullopt, {"/other", p});
    ASSERT_EQ(scans.size(), 9u);
    std::map<std::string, Fallible<std::vector<CliSession>>> by_tool(scans.begin(), scans.end());
    for (std::size_t i = 0; i < scans.size(); ++i) EXPECT_EQ(scans[i].first, scanned_tools()[i]);

    struct Case {
        std::string tool, ids, title, project;
    };
    const std::vector<Case> cases = {
        {"claude-code", "c-1", "Claude title", p},
        {"codex", "x-1", "Codex title", p},
        {"grok", "k-1", "Grok title", p},
        {"kimi-code", "m-1", "", p},
        {"codebuddy", "b-1", "CodeBuddy title", p},
        {"pi", "p-1", "", p},
        {"antigravity", "a-1 a-nodb", "Antigravity title", p},
        {"opencode", "ses_1", "two lines", p},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        auto words = [](std::string text) {  // order-free for tools listed by modification time
            std::vector<std::string> out;
            for (std::size_t at = 0; at <= text.size();) {
                auto sp = text.find(' ', at);
                out.push_back(text.substr(at, sp == std::string::npos ? std::string::npos : sp - at));
                at = sp == std::string::npos ? text.size() + 1 : sp + 1;
            }
            std::sort(out.begin(), out.end());
            return out;
        };
        EXPECT_EQ(words(scan_ids(by_tool.at(c.tool))), words(c.ids));
        const auto* s = first_found(by_tool.at(c.tool));
        ASSERT_TRUE(s);
        auto listed = std::ranges::find(*by_tool.at(c.tool), c.ids.substr(0, c.ids.find(' ')), &CliSession::id);
        EXPECT_EQ(listed->title.value_or(""), c.title);
        EXPECT_EQ(listed->project_path, c.project);
        EXPECT_EQ(listed->provider_id, c.tool);
        EXPECT_FALSE(listed->updated_at.empty());
    }
    // Gemini: the known project's hash gives its folder; an unknown hash an empty one.
    ASSERT_TRUE(by_tool.at("gemini"));
    std::map<std::string, std::string> gemini;
    for (const auto& s : *by_tool.at("gemini")) gemini[s.id] = s.project_path;
    EXPECT_EQ(gemini, (std::map<std::string, std::string>{{"g-1", p}, {"g-2", ""}}));
    // The antigravity session without a conversations database has no folder.
    EXPECT_EQ(std::ranges::find(*by_tool.at("antigravity"), "a-nodb", &CliSession::id)->project_path, "");
    const auto& oc = by_tool.at("opencode")->front();
    EXPECT_EQ(oc.message_count, 2u);
    EXPECT_EQ(oc.created_at, format_epoch_ms(1700000000000));
    EXPECT_EQ(oc.updated_at, format_epoch_ms(1700000001000));
    EXPECT_EQ(by_tool.at("antigravity")->front().id == "a-1" ? by_tool.at("antigravity")->front().created_at
                                                             : by_tool.at("antigravity")->back().created_at,
              "2026-01-02 03:04:05");

    // One tool only; an unknown tool scans nothing.
    auto codex = scan_external_sessions(host, "codex", {p});
    ASSERT_EQ(codex.size(), 1u);
    EXPECT_EQ(scan_ids(codex[0].second), "x-1");
    EXPECT_TRUE(scan_external_sessions(host, "nope", {p}).empty());
}

TEST_F(RemoteScan, FailedRunIsEveryToolsFailure) {
    // A host that is not connected.
    auto scans = scan_external_sessions(SessionHost{*pool_, "absent"}, std::nullopt, {});
    ASSERT_EQ(scans.size(), 9u);
    for (const auto& [id, found] : scans) {
        ASSERT_FALSE(found) << id;
        EXPECT_EQ(found.error(), scans[0].second.error());
    }
    // A store whose listing does not end: the run's limit, labelled for the whole scan or the one tool.
    write_file(sshd_->home() / ".grok/sessions/x/y/summary.json", "{}");
    write_file(sshd_->home() / "hang", "");
    SessionHost slow{*pool_, kHost, std::chrono::seconds(1)};
    auto all = scan_external_sessions(slow, std::nullopt, {});
    auto grok = scan_external_sessions(slow, "grok", {});
    fs::remove(sshd_->home() / "hang");
    ASSERT_EQ(all.size(), 9u);
    for (const auto& [id, found] : all) EXPECT_EQ((found ? std::string() : found.error()), "远端扫描外部会话超时（1s）") << id;
    ASSERT_EQ(grok.size(), 1u);
    EXPECT_EQ((grok[0].second ? std::string() : grok[0].second.error()), "远端扫描 Grok 会话超时（1s）");
}

// Minimal hosts: the scan run through the sshd under dash and busybox sh, with a PATH of
// busybox's tools only (no find -printf, no sqlite3 or python3).
TEST_F(RemoteScan, DashAndBusyboxHosts) {
    const char* path = std::getenv("PATH");
    auto busybox = core::find_in_path("busybox", path ? path : "/usr/bin:/bin");
    auto dash = core::find_in_path("dash", path ? path : "/usr/bin:/bin");
    if (!busybox) GTEST_SKIP() << "busybox is not installed (scripts/packages.txt lists it)";
    testing::TempDir home, tools;
    const std::string p = (home.path() / "proj").string();
    lay_out_scan_stores(home.path(), p);
    ASSERT_TRUE(ssh::test::link_busybox_tools(tools.path()));
    struct Shell {
        std::string name;
        std::optional<fs::path> program;
        std::string args;
    };
    const std::vector<Shell> shells = {{"dash", dash, "-c"}, {"busybox sh", busybox, "sh -c"}};
    // Every field of every record, by tool.
    auto records = [&](const std::string& path_word, const Shell& shell) {
        const auto line = fmt::format("HOME={} {} {} {} {}", ssh::shell_quote(home.path().string()), path_word,
                                      ssh::shell_quote(shell.program->string()), shell.args,
                                      ssh::shell_quote(combined_scan_script(scanned_tools(), "f00d")));
        auto run = ssh::exec_capture(*pool_, kHost, line);
        EXPECT_TRUE(run) << run.error();
        std::map<std::string, Fallible<std::vector<CliSession>>> out;
        if (!run) return out;
        for (const auto& [id, piece] : split_by_tool(run->stdout_text, "f00d")) out.emplace(id, core::as_message(parse_scan(id, piece, {p})));
        return out;
    };
    // In a set: files of the same second come in each find's own walking order.
    auto fields = [](const Fallible<std::vector<CliSession>>& found) {
        std::set<std::string> lines;
        for (const auto& s : found ? *found : std::vector<CliSession>{})
            lines.insert(fmt::format("{}|{}|{}|{}|{}|{}|{}\n", s.id, s.project_path, s.title.value_or("-"), s.created_at, s.updated_at,
                                     s.message_count, s.file_path));
        std::string out = found ? "" : found.error();
        for (const auto& line : lines) out += line;
        return out;
    };
    // The host's own tools (GNU find's times, grep, head, awk) for comparison.
    const auto gnu = dash ? records("", shells[0]) : decltype(records("", shells[0])){};
    for (const auto& shell : shells) {
        SCOPED_TRACE(shell.name);
        if (!shell.program) continue;
        const auto found = records("PATH=" + ssh::shell_quote(tools.path().string()), shell);
        ASSERT_EQ(found.size(), scanned_tools().size());
        std::map<std::string, std::string> ids;
        for (const auto& [id, rows] : found) {
            ids[id] = scan_ids(rows);
            // The same records from stat's times and busybox's tools as from GNU's.
            if (gnu.contains(id) && id != "antigravity" && id != "opencode") {
                EXPECT_EQ(fields(rows), fields(gnu.at(id))) << id;
            }
        }
        EXPECT_EQ(ids.at("claude-code"), "c-1");
        EXPECT_EQ(ids.at("codex"), "x-1");
        EXPECT_EQ(ids.at("grok"), "k-1");
        EXPECT_EQ(ids.at("kimi-code"), "m-1");  // wire times from stat, without -printf
        EXPECT_EQ(ids.at("codebuddy"), "b-1");
        EXPECT_EQ(ids.at("pi"), "p-1");
        EXPECT_EQ(ids.at("antigravity"), "error: 远端缺少 sqlite3 与 python3，读不出 Antigravity 会话的工作区归属（装其一即可）");
        EXPECT_EQ(ids.at("opencode"), "error: 远端缺少 sqlite3 与 python3，读不了 OpenCode 的会话库（装其一即可）");
        EXPECT_NE(ids.at("gemini").find("g-1"), std::string::npos);
    }
}

TEST(RemoteScanPieces, SectionsOnOddOutput) {
    struct Case {
        std::string tool, output, ids;
    };
    const std::vector<Case> cases = {
        // Text before the first marker and a section without the separator are dropped.
        {"codebuddy", "noise===CBSESS===\nFILE:/r/x/b-1.jsonl\nCWD:\"cwd\": \"/p\"\n---BODY---\n===CBSESS===\nFILE:/r/x/b-2.jsonl\n",
         "b-1"},
        // The header's JSON member, its quoted text when it is no JSON, and a missing one.
        {"codebuddy", "===CBSESS===\nFILE:/r/b-1.jsonl\nCWD: \"cwd\":\"/p\\\"q\" \n---BODY---\n===CBSESS===\nFILE:/r/b-2.jsonl\n"
                      "CWD:\"cwd\": \"/p\n---BODY---\n===CBSESS===\nFILE:/r/b-3.jsonl\nCWD:\n---BODY---\n",
         "b-1"},
        // A Claude body of summaries only; a real user line.
        {"claude-code", "===CCSESS===\nFILE:/c/s.jsonl\nCWD:\"cwd\":\"/p\"\n---BODY---\n{\"type\":\"summary\",\"summary\":\"S\"}\n"
                        "===CCSESS===\nFILE:/c/u.jsonl\nCWD:\"cwd\":\"/p\"\n---BODY---\n{\"type\":\"user\",\"message\":{}}\n",
         "u"},
        // A rollout name from which the id is taken, and the last MTIME wins.
        {"codex", "===CXSESS===\nFILE:/s/rollout-2026-01-02T03-04-05-abc.jsonl\nMTIME:1\nMTIME:2\nCWD:\"cwd\":\"/p\"\n---BODY---\n", "abc"},
        // Kimi without its time block lists nothing; without any marker, nothing.
        {"kimi-code", "===KIMIIDX===\n{\"sessionId\":\"m\",\"sessionDir\":\"/d\",\"workDir\":\"/p\"}\n", ""},
        {"kimi-code", "{\"sessionId\":\"m\"}", ""},
        {"kimi-code", "===KIMIIDX===\n{\"sessionId\":\"m\",\"sessionDir\":\"/d\",\"workDir\":\"/p\"}\n===KIMIMTIME===\n"
                      "12.5 /h/sessions/x/m/agents/main/wire.jsonl\n", "m"},
        // OpenCode lines short of six fields, or without an id or a folder.
        {"opencode", "a\x1f" "t\x1f/p\x1f" "1\x1f" "2\x1f" "3\nb\x1f" "t\x1f/p\x1f" "1\x1f" "2\n\x1f" "t\x1f/p\x1f" "1\x1f" "2\x1f" "3\n"
                     "c\x1f" "t\x1f \x1f" "1\x1f" "2\x1f" "3\n", "a"},
        // Grok needs JSON and a working folder.
        {"grok", "===GKSESS===\nDIR:/g/x/k\n---BODY---\n{\"working_directory\":\"/p\"}\n===GKSESS===\nDIR:/g/x/j\n---BODY---\n{}\n"
                 "===GKSESS===\nDIR:/g/x/i\n---BODY---\n[1,\n", "k"},
        {"unknown-tool", "===CCSESS===\nFILE:/c/u.jsonl\n---BODY---\n", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(scan_ids(core::as_message(parse_scan(c.tool, c.output, {}))), c.ids) << c.tool << ": " << c.output;

    // Antigravity: the workspace from the blob's field 7; bad hex gives no folder.
    std::string hex;
    for (unsigned char ch : metadata_blob("file:///w/app")) hex += fmt::format("{:02X}", ch);
    auto ag = parse_scan("antigravity", "===AGSESS===\nID:a\nWSHEX:" + hex + "\nCOUNT:3\n---BODY---\n===AGSESS===\nID:b\nWSHEX:ABC\n"
                         "---BODY---\n===AGSESS===\nID:\n---BODY---\n", {});
    ASSERT_TRUE(ag);
    ASSERT_EQ(ag->size(), 2u);
    EXPECT_EQ((*ag)[0].project_path, "/w/app");
    EXPECT_EQ((*ag)[0].message_count, 3u);
    EXPECT_EQ((*ag)[1].project_path, "");

    // A transcript holding another run's fence text does not end its tool's output.
    auto pieces = split_by_tool("===TOOL f1 codex===a===TOOL f2 pi===b===TOOL f1 pi===c", "f1");
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].first, "codex");
    EXPECT_EQ(pieces[0].second, "a===TOOL f2 pi===b");
    EXPECT_EQ(pieces[1].second, "c");
}

// The blocks of a batched run: find's and stat's times, lines by file when a folder's name holds
// ":" and a line belongs to no file, head's bytes per file with and without line ends, a file head could
// not open, and raw bytes that pose as a block marker.
TEST(RemoteScanPieces, BatchedBlocks) {
    const std::string output =
        "===LIST===\n1700000000.75 /r/a\n- /r/b:c/d\n- /r/e\n===MTIME===\n  File: \"/r/b:c/d\"\n1700000100 /r/b:c/d\n===CWD===\n"
        "/r/a:one\n/r/b:c/d:first\nBinary file /r/e matches\n/r/b:c/d:sec:ond\n===HEAD===\n==> /r/a <==\nno line end\n"
        "==> /r/b:c/d <==\n===CWD===\n\n\n==> /dev/null <==\n";
    auto batch = detail::read_batch(output, "", {"CWD", "HEAD"});
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->entries.size(), 3u);
    EXPECT_EQ(batch->entries[0].mtime, 1700000000);
    EXPECT_EQ(batch->entries[1].file, "/r/b:c/d");
    EXPECT_EQ(batch->entries[1].mtime, 1700000100);
    EXPECT_EQ(batch->entries[2].mtime, 0);
    ASSERT_EQ(batch->blocks.size(), 2u);
    const auto lines = detail::lines_by_file(batch->blocks[0], batch->entries);
    EXPECT_EQ(lines, (std::vector<std::vector<std::string_view>>{{"one"}, {"first", "sec:ond"}, {}}));
    EXPECT_EQ(detail::head_by_file(batch->blocks[1], batch->entries), (std::vector<std::string_view>{"no line end", "===CWD===\n\n", ""}));
    EXPECT_FALSE(detail::read_batch("===CCSESS===\nFILE:/r/a\n---BODY---\n", "", {}));
    // A suffix names the file read of a listed folder.
    auto grok = detail::read_batch("===LIST===\n5 /g/k\n===MTIME===\n7 /g/k/summary.json\n", "/summary.json", {});
    ASSERT_TRUE(grok);
    EXPECT_EQ(grok->entries[0].file, "/g/k/summary.json");
    EXPECT_EQ(grok->entries[0].mtime, 7);
    // What "| head -c n" lets through of lines.
    EXPECT_EQ(detail::joined_head({"ab", "cd"}, 4), "ab\nc");
    EXPECT_EQ(detail::joined_head({"ab", "cd"}, 99), "ab\ncd\n");
}

}  // namespace
}  // namespace tarnlex::remote
