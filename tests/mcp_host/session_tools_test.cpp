// The session and transcript tools through POST /mcp-rpc over a real sessions.db and Claude
// transcripts: limits, filters and the caller's own session, search windows, paging and grep,
// session references (this instance's and another's, and the folders they may name), and a
// token scoped to a remote workspace; the official client over /mcp and a real Claude Code through
// the stdio bridge.
#include <gtest/gtest.h>

#include <cstdint>
#include <fmt/format.h>

#include "core/child_process.h"
#include "core/json_utils.h"
#include "core/strict_base64.h"
#include "database/live_sessions.h"
#include "ipc/events.h"
#include "mcp_host/session_tools.h"
#include "mcp_host/transcript_page.h"
#include "mcp_host/tools_fixture.h"
#include "sessions/session_ref.h"
#include "support/messages_stub.h"
#include "support/npm_tools.h"
#include "support/paths.h"

namespace tarnlex::mcp_host {
namespace {

using json = nlohmann::json;
using testing::ToolsFixture;

// The fixture's sessions, in the store's order: the favourite first, then newest update.
void add_sessions(ToolsFixture& f) {
    // The rows go in out of list order, so a listing that kept insertion order would fail. s-fav
    // has the oldest update, so its first place comes from the favourite flag alone.
    f.session({.id = "s-old", .title = "Gamma chores", .updated_at = "2025-05-01 09:00:00", .model = "m-2"});
    f.session({.id = "s-fav", .title = "Alpha: fix the login flow", .project = "/work/shop", .updated_at = "2025-04-01 09:00:00",
               .favorite = true, .claude_session_id = "cli-fav", .last_message = "the token refresh works now",
               .effort = "high", .color = "#ff0000"});
    f.session({.id = "s-new", .title = "Beta", .project = "/work/shop/web", .updated_at = "2025-06-01 09:00:00",
               .last_message = "deploy 到 staging 完成"});
    // Its title and path match the same queries as s-fav, so losing the trash filter would show up
    // as a second row in those results.
    f.session({.id = "s-gone", .title = "Alpha trashed", .project = "/work/shop", .trashed = true});
    f.session({.id = "s-remote", .title = "On h1", .project = "/srv/app", .updated_at = "2025-05-15 09:00:00", .workspace = "remote:h1"});
}

// Keeps the order of the answer, so comparing ids checks the sorting as well as the filter.
std::vector<std::string> ids_of(const json& list) {
    std::vector<std::string> ids;
    for (const auto& item : list) ids.push_back(item["id"]);
    return ids;
}

TEST(SessionTools, ListingFiltersAndTheCallersOwnSession) {
    ToolsFixture f;
    add_sessions(f);
    EXPECT_EQ(ids_of(f.data("list_sessions")["sessions"]), (std::vector<std::string>{"s-fav", "s-new", "s-remote", "s-old"}));
    struct Case {
        json args;
        std::vector<std::string> ids;
    };
    // project_path is compared exactly: s-new in /work/shop/web stays out. A filter that is not
    // understood is ignored, not refused, so favorited as the text "true" and the key projectPath
    // both give the whole list.
    for (const auto& c : std::vector<Case>{
             {{{"project_path", "/work/shop"}}, {"s-fav"}},
             {{{"model", "m-2"}}, {"s-old"}},
             {{{"favorited", false}}, {"s-new", "s-remote", "s-old"}},
             {{{"favorited", "true"}}, {"s-fav", "s-new", "s-remote", "s-old"}},
             {{{"projectPath", "/work/shop"}}, {"s-fav", "s-new", "s-remote", "s-old"}},
         }) {
        EXPECT_EQ(ids_of(f.data("list_sessions", c.args)["sessions"]), c.ids) << c.args;
    }

    struct Note {
        std::optional<std::string> caller;
        json args;
        std::string note_start;
        json your_id;
    };
    // With limit 1 only s-fav is listed, so the caller s-old is not among the rows. The note has
    // to say so, and yourSessionId still names it. Without a caller the id is null and no row is
    // marked.
    for (const auto& c : std::vector<Note>{
             {std::nullopt, json::object(), "isYou 全是 false", nullptr},
             {"s-old", {{"limit", 1}}, "你自己那条不在上面的列表里", "s-old"},
             {"s-new", json::object(), "isYou=true 的那条就是你自己", "s-new"},
         }) {
        json d = f.data("list_sessions", c.args, c.caller);
        EXPECT_TRUE(d["note"].get<std::string>().starts_with(c.note_start)) << d["note"];
        EXPECT_EQ(d["yourSessionId"], c.your_id);
        // The caller is read only when there is one. Without it the expected value is false for
        // each row.
        for (const auto& s : d["sessions"]) EXPECT_EQ(s["isYou"], c.caller && s["id"] == *c.caller);
    }

    // The object is compared whole, so a field that get_session gains, loses or renames fails
    // here.
    EXPECT_EQ(f.data("get_session", {{"id", "s-fav"}}),
              json::parse(R"({"color":"#ff0000","effort":"high","favorite":true,"hasMemory":false,"id":"s-fav",
                  "lastMessage":"the token refresh works now","model":"claude-sonnet-4-6","projectPath":"/work/shop",
                  "provider":"claude-code","status":"closed","title":"Alpha: fix the login flow"})"));
    struct Failure {
        std::string tool;
        json args;
        std::string kind, error;
    };
    // An id of the wrong type, 7, counts as missing. The trashed s-gone gives the same notfound as
    // an id that never existed.
    for (const auto& c : std::vector<Failure>{
             {"get_session", json::object(), "error", "缺少 id 参数"},
             {"get_session", {{"id", 7}}, "error", "缺少 id 参数"},
             {"get_session", {{"id", "s-gone"}}, "notfound", "会话 s-gone 不存在"},
             {"open_session", {{"id", "nope"}}, "notfound", "会话 nope 不存在"},
             {"search_sessions", json::object(), "error", "缺少 query 参数"},
             {"read_session_transcript", json::object(), "error", "缺少 id 参数"},
             {"resolve_session_ref", json::object(), "error", "缺少 ref 参数"},
         }) {
        json e = f.call(c.tool, c.args);
        // The whole answer is compared, so a failure may carry nothing beyond ok, kind and error.
        EXPECT_EQ(e, json({{"ok", false}, {"kind", c.kind}, {"error", c.error}})) << c.tool << " " << c.args;
    }
}

TEST(SessionTools, OpeningASessionAsksTheWindowOnlyWhenOneListens) {
    ToolsFixture f;
    add_sessions(f);
    // Nobody has subscribed yet. The call still succeeds, and the outcome is told by opened being
    // false with a note, not by an error.
    json alone = f.data("open_session", {{"id", "s-new"}});
    EXPECT_EQ(alone["opened"], false);
    EXPECT_EQ(alone["note"], "主应用 UI 未就绪，无法打开（此能力仅在 Tarnlex App 运行时可用）。");
    std::mutex lock;
    std::vector<ipc::Event> events;
    // The callback may run on the thread that serves the request, so it takes the lock. The
    // subscription is declared after the mutex and the vector it refers to, so it is destroyed
    // before them.
    auto window = ipc::subscribe([&](const ipc::Event& e) {
        std::lock_guard guard(lock);
        events.push_back(e);
    });
    EXPECT_EQ(f.data("open_session", {{"id", "s-new"}}),
              json::parse(R"({"id":"s-new","note":"已请求 Tarnlex 主窗口打开该会话（已有 tab 则切换，否则新建 tab 并启动 CLI）。","opened":true,"title":"Beta"})"));
    std::lock_guard guard(lock);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "workspace:open-session-in-main");
    EXPECT_EQ(events[0].payload, json::parse(R"({"sessionId":"s-new"})"));
}

TEST(SessionTools, LimitsOfEveryListingTool) {
    ToolsFixture f;
    // More rows than any cap: 205 sessions and memories, 105 projects, 505 snippets.
    auto fill = [&](const std::string& insert, int rows) {
        // The recursive query n counts from 1 to rows, and the insert's SELECT draws one row for
        // each i, so 205 gives the ids f1 to f205.
        f.host.exec(fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) {}", rows, insert));
    };
    // i is read as minutes past midnight, which gives each row its own time in rising order. In
    // the projects below, i = 105 becomes 01:45:00, the newest.
    fill("INSERT INTO sessions (id, title, updated_at, model, provider_id) SELECT 'f' || i, 'filler ' || i, "
         "printf('2025-01-01 %02d:%02d:00', i / 60, i % 60), 'm', 'claude-code' FROM n",
         205);
    fill("INSERT INTO recent_projects (path, last_used, use_count, workspace_id) SELECT '/p/' || i, "
         "printf('2025-01-01 %02d:%02d:00', i / 60, i % 60), i, 'local' FROM n",
         105);
    fill("INSERT INTO snippets (id, title, content, category, use_count) SELECT 'sn' || i, 't' || i, 'c', 'k', i FROM n", 505);
    fill("INSERT INTO project_memories (id, project_path, title, content, category, tags, is_auto) SELECT 'mem' || i, '/fill', "
         "'t' || i, 'c', 'general', '', 0 FROM n",
         205);
    struct Tool {
        std::string name;
        json args;
        std::string list;
        // fallback is the count when no usable limit is given, cap the most a call returns
        // whatever was asked.
        std::size_t fallback, cap;
    };
    struct Limit {
        json value;  // null: absent
        std::optional<std::size_t> count;  // none: the tool's default
    };
    // 0 is raised to 1, and 1000 is above the caps, so the cap decides. 2^32 + 5 gives 5, as only
    // the low 32 bits count. A negative number and the fraction type 5.0 are no limit at all, so
    // the default applies even though 5.0 is a whole value.
    const std::vector<Limit> limits = {{nullptr, std::nullopt},
                                       {0, 1},
                                       {1000, 1000},
                                       {(std::uint64_t{1} << 32) + 5, 5},
                                       {-1, std::nullopt},
                                       {5.0, std::nullopt}};
    for (const auto& tool : std::vector<Tool>{{"list_sessions", json::object(), "sessions", 20, 200},
                                              {"search_sessions", {{"query", "filler"}}, "sessions", 20, 100},
                                              {"recent_projects", json::object(), "projects", 10, 100},
                                              {"list_snippets", json::object(), "snippets", 50, 500},
                                              {"list_memories", {{"projectPath", "/fill"}}, "memories", 20, 200}}) {
        for (const auto& limit : limits) {
            json args = tool.args;
            // A null in the table leaves the key out of the call. It is not sent as null.
            if (!limit.value.is_null()) args["limit"] = limit.value;
            // For search_sessions this gives min(20, 100) = 20 without a limit and min(1000, 100)
            // = 100 for 1000. list_snippets returns 500 of its 505 rows for 1000.
            const std::size_t want = std::min(limit.count.value_or(tool.fallback), tool.cap);
            EXPECT_EQ(f.data(tool.name, args)[tool.list].size(), want) << tool.name << " limit " << limit.value;
        }
    }
    // Most recently used first, use counts as stored.
    EXPECT_EQ(f.data("recent_projects", {{"limit", 1}})["projects"],
              json::parse(R"([{"lastUsed":"2025-01-01 01:45:00","path":"/p/105","useCount":105}])"));
}

TEST(SessionTools, SearchFindsTitlesPathsAndLastMessagesWithAWindow) {
    ToolsFixture f;
    add_sessions(f);
    // The query is trimmed but echoed in the case it was typed, while the match ignores case.
    // s-gone also starts with Alpha and must not appear.
    json d = f.data("search_sessions", {{"query", "  ALPHA "}});
    EXPECT_EQ(d["query"], "ALPHA");
    EXPECT_EQ(d["sessions"], json::parse(R"([{"id":"s-fav","model":"claude-sonnet-4-6","projectPath":"/work/shop",
        "snippet":"Alpha: fix the login flow","title":"Alpha: fix the login flow"}])"));
    // The title Beta has no hit, so the window is taken from the last message.
    EXPECT_EQ(f.data("search_sessions", {{"query", "staging"}})["sessions"][0]["snippet"], "deploy 到 staging 完成");
    json by_path = f.data("search_sessions", {{"query", "/srv/app"}})["sessions"];
    ASSERT_EQ(by_path.size(), 1u);
    EXPECT_EQ(by_path[0]["snippet"], nullptr) << "a hit on the path alone has no window";
    // A query of blanks alone succeeds with an empty list and no echoed query, whereas a missing
    // query is an error.
    EXPECT_EQ(f.data("search_sessions", {{"query", " \t "}}), json::parse(R"({"sessions":[]})"));
}

TEST(SessionTools, HitWindowsWidenToWholeCharacters) {
    // The hit starts at byte 100 of 200, with 100 bytes before it and 97 after. Both sides are
    // longer than the 40 bytes a window takes, so both ends get an ellipsis.
    const std::string ascii = std::string(100, 'a') + "xyz" + std::string(97, 'b');
    struct Case {
        std::string what, text, needle;
        std::optional<std::string> window;
    };
    // A side that fits within 40 bytes is kept whole and gets no ellipsis. After the CJK hit, byte
    // 40 falls inside the fourteenth character, so the window grows to 42 bytes. The emoji take
    // four bytes each, 44 on either side, so the window begins and ends exactly between two of
    // them and keeps ten.
    for (const auto& c : std::vector<Case>{
             {"hit in the middle", ascii, "xyz", "…" + std::string(40, 'a') + "xyz" + std::string(40, 'b') + "…"},
             {"hit near the start", std::string(10, 'a') + "xyz" + std::string(100, 'b'), "xyz",
              std::string(10, 'a') + "xyz" + std::string(40, 'b') + "…"},
             {"hit near the end", std::string(100, 'a') + "xyz" + "bb", "xyz", "…" + std::string(40, 'a') + "xyzbb"},
             {"case folded", "Hello World", "world", "Hello World"},
             // 15 three-byte characters before the hit: byte 45 - 40 = 5 falls inside the second.
             {"CJK around the hit", "一二三四五六七八九十一二三四五hit六七八九十一二三四五六七八九十", "hit",
              "…二三四五六七八九十一二三四五hit六七八九十一二三四五六七八九…"},
             {"emoji around the hit", "😀😀😀😀😀😀😀😀😀😀😀hit😀😀😀😀😀😀😀😀😀😀😀", "hit",
              "…😀😀😀😀😀😀😀😀😀😀hit😀😀😀😀😀😀😀😀😀😀…"},
             {"no hit", "abc", "zz", std::nullopt},
         }) {
        EXPECT_EQ(hit_window(c.text, c.needle), c.window) << c.what;
    }
}

// 45 items among lines that give none: invalid JSON, no message, unusable content, blanks.
std::vector<json> transcript_lines() {
    std::vector<json> lines = {
        {{"type", "summary"}, {"summary", "no message here"}},
        {{"type", "user"}, {"message", {{"role", "user"}, {"content", 42}}}},
        {{"type", "user"}, {"message", {{"role", "user"}, {"content", "   "}}}},
    };
    // The parts of one message become one item: the text, then a line naming the tool. The
    // thinking part leaves no trace. This is item 0, since the three lines before it give none.
    lines.push_back({{"type", "assistant"},
                     {"message",
                      {{"role", "assistant"},
                       {"content", json::array({{{"type", "text"}, {"text", "Let me look."}},
                                                {{"type", "tool_use"}, {"name", "Bash"}, {"input", {{"command", "ls"}}}},
                                                {{"type", "thinking"}, {"thinking", "hidden"}}})}}}});
    // A tool result is replaced by a fixed placeholder, so its content can neither be read nor be
    // found by grep.
    lines.push_back({{"type", "user"},
                     {"message", {{"role", "user"}, {"content", json::array({{{"type", "tool_result"}, {"content", "SECRET OUTPUT"}}})}}}});
    // The message has no role, so the role is taken from the type of the line.
    lines.push_back({{"type", "note"}, {"message", {{"content", "role from the line"}}}});
    // With neither role nor type the role is "unknown", and a tool without a name is shown as "?".
    lines.push_back({{"message", {{"content", json::array({{{"type", "tool_use"}}})}}}});
    // Four items come before this loop, so starting at 4 makes each message's number equal its
    // item number. The grep checks rely on that. The total is 4 + 40 + 1 = 45.
    for (int i = 4; i < 44; ++i)
        lines.push_back({{"type", "user"}, {"message", {{"role", i % 2 ? "assistant" : "user"}, {"content", fmt::format("message {}", i)}}}});
    // The word stands behind 300 characters, so a grep can hit text that a small maxChars then
    // cuts away.
    lines.push_back({{"type", "user"}, {"message", {{"role", "user"}, {"content", std::string(300, 'x') + " Needle"}}}});
    return lines;
}

TEST(SessionTools, TranscriptsArePagedFlattenedAndSearched) {
    ToolsFixture f;
    add_sessions(f);
    // The raw tail adds a line that is no JSON, a blank one and a broken object. The total has to
    // stay at 45.
    f.transcript(f.claude_dir, "/work/shop", "cli-fav", transcript_lines(), "not json\n\n{\"message\":\n");
    // args is taken by value, so adding the id does not alter the table the case came from.
    auto read = [&](json args) {
        args["id"] = "s-fav";
        return f.data("read_session_transcript", args);
    };
    json first = read(json::object());
    EXPECT_EQ(first["totalMessages"], 45);
    EXPECT_EQ(first["messages"][0], json::parse(R"({"i":0,"role":"assistant","text":"Let me look.\n[调用工具 Bash]"})"));
    EXPECT_EQ(first["messages"][1], json::parse(R"({"i":1,"role":"user","text":"[工具结果]"})"));
    EXPECT_EQ(first["messages"][2], json::parse(R"({"i":2,"role":"note","text":"role from the line"})"));
    EXPECT_EQ(first["messages"][3], json::parse(R"({"i":3,"role":"unknown","text":"[调用工具 ?]"})"));
    EXPECT_EQ(first["sessionId"], "s-fav");
    EXPECT_TRUE(first["note"].get<std::string>().starts_with("正文按对话条截断"));

    struct Case {
        json args;
        std::uint64_t page, page_size, first_i;
        std::size_t count;
        bool has_more;
    };
    // Page 0 counts as 1, and pageSize is kept between 1 and 100. Page 2 of size 1 starts at (2 -
    // 1) * 1 = item 1. page_size is ignored on this route. For page 2^63 the offset (2^63 - 1) *
    // 100 does not fit 64 bits: it would wrap to 2^64 - 100, and adding the size 100 would wrap to
    // 0, making hasMore true. The page must be empty with nothing more.
    for (const auto& c : std::vector<Case>{
             {{{"page", 1}}, 1, 20, 0, 20, true},
             {{{"page", 2}}, 2, 20, 20, 20, true},
             {{{"page", 3}}, 3, 20, 40, 5, false},
             {{{"page", 4}}, 4, 20, 0, 0, false},
             {{{"page", 0}}, 1, 20, 0, 20, true},
             {{{"pageSize", 500}}, 1, 100, 0, 45, false},
             {{{"page", 2}, {"pageSize", 0}}, 2, 1, 1, 1, true},
             {{{"page_size", 5}}, 1, 20, 0, 20, true},
             {{{"page", std::uint64_t{1} << 63}, {"pageSize", 100}}, std::uint64_t{1} << 63, 100, 0, 0, false},
         }) {
        json d = read(c.args);
        EXPECT_EQ(d["mode"], "page");
        EXPECT_EQ(d["page"], c.page) << c.args;
        EXPECT_EQ(d["pageSize"], c.page_size) << c.args;
        EXPECT_EQ(d["messages"].size(), c.count) << c.args;
        // In page mode matched is the number of items on this page, not the total.
        EXPECT_EQ(d["matched"], c.count) << c.args;
        EXPECT_EQ(d["hasMore"], c.has_more) << c.args;
        if (c.count) {
            EXPECT_EQ(d["messages"][0]["i"], c.first_i) << c.args;
        }
    }

    // Ten hits fit on one page, yet they come back for page 3: a grep echoes the page but does not
    // skip hits by it. Case is ignored here too.
    json grep = read({{"grep", "MESSAGE 1"}, {"page", 3}});
    EXPECT_EQ(grep["mode"], "grep");
    EXPECT_EQ(grep["page"], 3);
    EXPECT_EQ(grep["hasMore"], false);
    std::vector<int> found;
    for (const auto& m : grep["messages"]) found.push_back(m["i"]);
    EXPECT_EQ(found, (std::vector<int>{10, 11, 12, 13, 14, 15, 16, 17, 18, 19})) << "the items keep their numbers";
    // A grep of blanks alone counts as no grep, and the answer is an ordinary page.
    EXPECT_EQ(read({{"grep", "   "}})["mode"], "page");
    EXPECT_EQ(read({{"grep", "e 1"}})["matched"], 10);
    // Messages 10 to 19 hold a 1, and so do 21, 31 and 41, which makes 13. The next check tells a
    // kept blank from a trimmed one, as trimming " 1" would give 13 again.
    EXPECT_EQ(read({{"grep", "1"}})["matched"], 13);
    EXPECT_EQ(read({{"grep", " 1"}})["matched"], 10) << "blanks around a grep text are searched";

    struct Cut {
        json max_chars;
        std::string text;
    };
    const std::string last = std::string(300, 'x') + " Needle";
    // The text has 307 characters. A maxChars of 10 is raised to 100, so the first two cases give
    // the same cut. Both 8000 and the default are above 307 and leave the text whole. The grep
    // matched in each case, so it searches the text before the cut.
    for (const auto& c : std::vector<Cut>{{10, std::string(100, 'x') + "…[已截断]"},
                                          {100, std::string(100, 'x') + "…[已截断]"},
                                          {8000, last},
                                          {nullptr, last}}) {
        json args = {{"grep", "needle"}};
        if (!c.max_chars.is_null()) args["maxChars"] = c.max_chars;
        EXPECT_EQ(read(args)["messages"][0]["text"], c.text) << c.max_chars;
    }
    EXPECT_EQ(read({{"grep", "SECRET"}})["matched"], 0) << "tool results are never shown";

    // No CLI transcript: nothing read.
    EXPECT_EQ(f.data("read_session_transcript", {{"id", "s-new"}}),
              json::parse(R"({"messages":[],"note":"该会话没有 CLI 正文记录（未启动过 / provider 非 claude-code / 历史未落盘）。",
                  "sessionId":"s-new","title":"Beta","totalMessages":0})"));
}

TEST(SessionTools, TranscriptLinesAreReadAsStrictJson) {
    // 600 nested arrays are valid JSON, so the line has to give its item however deep the
    // unrelated value goes.
    const std::string deep = std::string(600, '[') + std::string(600, ']');
    struct Case {
        std::string what, line;
        std::optional<std::string> text;  // none: the line gives no item
    };
    // The whole line must be valid, not just its message. In the cases with a leading zero, a bare
    // point or a trailing x the message itself is well formed, and still no item comes out.
    // Invalid bytes inside a tool result also drop the line, although that content would not be
    // shown.
    for (const auto& c : std::vector<Case>{
             {"escapes", R"({"message":{"content":"say \"hi\"\t\u00e9\ud83d\ude00\/"}})", "say \"hi\"\té😀/"},
             {"numbers and literals", R"({"n":-0.5e+3,"z":0,"t":true,"f":false,"x":null,"message":{"content":"a"}})", "a"},
             {"a later message wins", R"({"message":{"content":"old"},"message":{"content":"new"}})", "new"},
             {"nesting past the reader's depth", R"({"x":)" + deep + R"(,"message":{"content":"deep"}})", "deep"},
             {"a lone high surrogate", R"({"message":{"content":"\ud83d"}})", std::nullopt},
             {"a lone low surrogate", R"({"message":{"content":"\ude00"}})", std::nullopt},
             {"a raw control character", "{\"message\":{\"content\":\"a\tb\"}}", std::nullopt},
             {"invalid UTF-8 in a tool result", "{\"message\":{\"content\":[{\"type\":\"tool_result\",\"content\":\"\xff\"}]}}",
              std::nullopt},
             {"an unknown escape", R"({"message":{"content":"\x"}})", std::nullopt},
             {"something after the value", R"({"message":{"content":"a"}} x)", std::nullopt},
             {"a trailing comma", R"({"message":{"content":"a",}})", std::nullopt},
             {"a leading zero", R"({"n":01,"message":{"content":"a"}})", std::nullopt},
             {"a bare decimal point", R"({"n":1.,"message":{"content":"a"}})", std::nullopt},
             {"cut short", R"({"message":{"content":"a")", std::nullopt},
         }) {
        auto item = flatten_transcript_line(c.line);
        // Turns a missing item into nullopt, so an item with an empty text would not pass for a
        // dropped line.
        EXPECT_EQ(item ? std::optional<std::string>(item->text) : std::nullopt, c.text) << c.what;
    }
}

TEST(SessionTools, ChineseTextsAreCutByCharacters) {
    ToolsFixture f;
    f.session({.id = "s", .title = "t", .project = "/p", .claude_session_id = "cli"});
    std::string chinese;
    // The character takes three bytes in UTF-8, so the text is 6000 bytes long. A default of 1500
    // counted in bytes would keep 500 characters, not the 1500 expected below.
    for (int i = 0; i < 2000; ++i) chinese += "字";
    f.transcript(f.claude_dir, "/p", "cli", {{{"message", {{"role", "user"}, {"content", chinese}}}}});
    std::string want;
    for (int i = 0; i < 1500; ++i) want += "字";
    EXPECT_EQ(f.data("read_session_transcript", {{"id", "s"}})["messages"][0]["text"], want + "…[已截断]");
}

// Builds a reference by hand, as the prefix and the URL-safe base64 of the payload's JSON, so a
// test can name folders and ids this instance would not put in one. The span points into text,
// which lives until the encoding is done.
std::string reference(const json& payload) {
    const std::string text = payload.dump();
    return std::string(sessions::kSessionRefPrefix) +
           core::base64::encode_url(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(SessionTools, SessionReferencesOfThisAndOtherInstances) {
    ToolsFixture f;
    add_sessions(f);
    f.transcript(f.claude_dir, "/work/shop", "cli-fav", transcript_lines());

    // A reference made by this instance, as the window copies it.
    auto live = database::list_live_sessions(*f.host.state->db);
    ASSERT_TRUE(live);
    // front() is s-fav because the store lists the favourite first. The checks below need it, as
    // it is the session with a transcript.
    auto made = sessions::session_ref_of(live->front(), f.claude_dir.string());
    ASSERT_TRUE(made);
    // The blanks and the newline around the reference, as a paste may bring them, have to be
    // trimmed. Two of 45 messages are asked for, so hasMore is true.
    json local = f.data("resolve_session_ref", {{"ref", "  " + *made + "\n"}, {"pageSize", 2}});
    EXPECT_EQ(local["origin"], "local");
    EXPECT_EQ(local["found"], true);
    EXPECT_EQ(local["id"], "s-fav");
    EXPECT_EQ(local["claudeSessionId"], "cli-fav");
    EXPECT_EQ(local["totalMessages"], 45);
    EXPECT_EQ(local["messages"].size(), 2u);
    EXPECT_EQ(local["hasMore"], true);

    // Another instance's folder in the home folder: read directly.
    const auto other = f.home.path() / "dev-data" / ".claude";
    f.transcript(other, "/elsewhere", "cli-other", {{{"message", {{"role", "user"}, {"content", "from the dev build"}}}}});
    json remote = f.data("resolve_session_ref",
                         {{"ref", reference({{"cfg", other.string()}, {"p", "/elsewhere"}, {"c", "cli-other"}, {"id", "x9"}})}});
    EXPECT_EQ(remote["origin"], "remote-instance");
    // found tells whether this instance has the session, not whether text was read: the messages
    // below are there all the same. The id is passed on from the reference, and the missing title
    // gets a placeholder.
    EXPECT_EQ(remote["found"], false);
    EXPECT_EQ(remote["id"], "x9");
    EXPECT_EQ(remote["title"], "(无标题)");
    EXPECT_EQ(remote["messages"], json::parse(R"([{"i":0,"role":"user","text":"from the dev build"}])"));
    // The folder is allowed but holds no such transcript. That gives an empty result, not an
    // error.
    json missing = f.data("resolve_session_ref", {{"ref", reference({{"cfg", other.string()}, {"p", "/elsewhere"}, {"c", "gone"}})}});
    EXPECT_EQ(missing["totalMessages"], 0);
    EXPECT_EQ(missing["messages"], json::array());

    // The text of another provider is not read, but s-new exists here, so the origin is local and
    // the note points to open_session. The next call has no id to look up and counts as another
    // instance's.
    json codex = f.data("resolve_session_ref", {{"ref", reference({{"provider", "codex"}, {"id", "s-new"}})}});
    EXPECT_EQ(codex["origin"], "local");
    EXPECT_EQ(codex["note"], "暂只支持读取 claude-code 会话的正文（该引用 provider=codex）。该会话在本实例已存在，可用 open_session(id) 在应用内拉起查看。");
    EXPECT_EQ(f.data("resolve_session_ref", {{"ref", reference({{"provider", "codex"}, {"t", "x"}})}})["origin"], "remote-instance");

    const std::string outside = "/tmp/not-home/.claude";
    // Joining paths does not resolve the "..", so it reaches the tool as written. Resolved, it
    // would name .claude in the home folder. The refusal is therefore for the climbing step, not
    // for the place it leads to.
    const std::string climbing = (f.home.path() / "a" / ".." / ".claude").string();
    // Inside the home folder, but its last component is not .claude.
    const std::string other_name = (f.home.path() / ".config").string();
    struct Case {
        std::string what, ref, kind, error;
    };
    // Malformed references give kind error, and well-formed ones that name a forbidden place give
    // denied. The denied rows carry a path and a CLI id, so the refusal comes from the folder or
    // the id, not from something missing. In the last row the folder is the one read above, which
    // leaves "../x" as the cause.
    for (const auto& c : std::vector<Case>{
             {"no prefix", "tarnlex-session://v2/abc", "error", "ref 格式不对：应为 tarnlex-session://v1/ 开头的会话标识符"},
             {"padded", reference({{"c", "x"}}) + "=", "error", "ref 载荷 base64 解码失败"},
             {"standard alphabet", std::string(sessions::kSessionRefPrefix) + "ab+/", "error", "ref 载荷 base64 解码失败"},
             {"no id or path", reference({{"cfg", other.string()}, {"c", "cli-other"}}), "error", "引用缺少 项目路径 / 会话 id，无法读取正文"},
             {"outside home", reference({{"cfg", outside}, {"p", "/e"}, {"c", "c"}}), "denied",
              "引用中的配置目录不在允许范围内，已拒绝读取: " + outside},
             {"with ..", reference({{"cfg", climbing}, {"p", "/e"}, {"c", "c"}}), "denied",
              "引用中的配置目录不在允许范围内，已拒绝读取: " + climbing},
             {"another last component", reference({{"cfg", other_name}, {"p", "/e"}, {"c", "c"}}), "denied",
              "引用中的配置目录不在允许范围内，已拒绝读取: " + other_name},
             {"empty cfg", reference({{"p", "/e"}, {"c", "c"}}), "denied", "引用中的配置目录不在允许范围内，已拒绝读取: "},
             {"a path as CLI id", reference({{"cfg", other.string()}, {"p", "/e"}, {"c", "../x"}}), "denied",
              "引用中的会话 id 不合法，已拒绝读取: ../x"},
         }) {
        json e = f.call("resolve_session_ref", {{"ref", c.ref}});
        EXPECT_EQ(e["kind"], c.kind) << c.what << ": " << e;
        EXPECT_EQ(e["error"], c.error) << c.what;
    }
    // Two bytes that encode well but do not parse, so this gets past the base64 step and fails at
    // the next one. Only the start is compared, as the rest depends on the parser.
    json not_json = f.call("resolve_session_ref",
                           {{"ref", std::string(sessions::kSessionRefPrefix) + core::base64::encode_url(std::span<const std::uint8_t>(
                                                                                     reinterpret_cast<const std::uint8_t*>("{x"), 2))}});
    EXPECT_TRUE(not_json["error"].get<std::string>().starts_with("ref 载荷不是合法 JSON: ")) << not_json;
}

// Every read tool against a token scoped to one remote host (the kind handed to it through the
// reverse tunnel): it sees that host's records only, never this machine's.
TEST(SessionTools, ATokenScopedToARemoteWorkspaceSeesOnlyItsWorkspace) {
    ToolsFixture f;
    add_sessions(f);
    f.recent_project("/work/shop", "2025-06-01 10:00:00", 3);
    // One project belongs to the remote workspace and one to this machine, so the listing shows
    // both that the right row is kept and that the other is left out.
    f.host.exec("INSERT INTO recent_projects (workspace_id, path, last_used, use_count) VALUES ('remote:h1', '/srv/far', '2025-06-02', 1)");
    f.host.exec("INSERT INTO snippets (id, title, content, category) VALUES ('sn', 'T', 'C', 'k')");
    f.host.exec("INSERT INTO project_memories (project_path, title, content) VALUES ('/work/shop', 'local-memory', 'm')");
    f.host.exec("INSERT INTO api_profiles (id, name, tool_id, workspace_id) VALUES ('p-local', 'here', 'claude-code', 'local'), "
                "('p-far', 'there', 'claude-code', 'remote:h1')");
    const std::string token = f.scoped_token({"remote:h1"});
    // Names the session by its id alone, which makes it another way to ask for the transcript of
    // s-fav.
    auto ref = reference({{"id", "s-fav"}});
    struct Case {
        std::string tool;
        json args;
        std::string outcome;  // "denied", or a fragment the answer must hold
    };
    // The listings here that answer ok leave out this machine's rows. Calls that name a local
    // record are denied, and so are the snippet, memory and statistics tools. switch_api_profile
    // is denied even for an id that no profile has, so the scope is checked ahead of whether the
    // id exists. The resource route must not give a way past the tools.
    for (const auto& c : std::vector<Case>{
             {"list_sessions", json::object(), R"("sessions":[])"},
             {"search_sessions", {{"query", "Alpha"}}, R"("sessions":[])"},
             {"get_session", {{"id", "s-fav"}}, "denied"},
             {"open_session", {{"id", "s-fav"}}, "denied"},
             {"read_session_transcript", {{"id", "s-fav"}}, "denied"},
             {"resolve_session_ref", {{"ref", ref}}, "denied"},
             {"save_snippet", {{"title", "t"}, {"content", "c"}}, "denied"},
             {"add_memory", {{"projectPath", "/p"}, {"title", "t"}, {"content", "c"}}, "denied"},
             {"switch_api_profile", {{"id", "any"}}, "denied"},
             {"__read_tarnlex_resource", {{"uri", "tarnlex://session/s-fav"}}, "denied"},
             {"__read_tarnlex_resource", {{"uri", "tarnlex://project/L3dvcmsvc2hvcA"}}, "denied"},
             {"__read_tarnlex_resource", {{"uri", "tarnlex://dashboard"}}, "denied"},
             {"__read_tarnlex_resource", {{"uri", "tarnlex://snippet/sn"}}, "denied"},
             {"__list_tarnlex_resources", json::object(), R"("resources":[])"},
             {"recent_projects", json::object(), R"("projects":[{"lastUsed":"2025-06-02","path":"/srv/far","useCount":1}])"},
             {"list_snippets", json::object(), "denied"},
             {"get_snippet", {{"id", "sn"}}, "denied"},
             {"token_stats", json::object(), "denied"},
             {"dashboard_summary", json::object(), "denied"},
             {"list_api_profiles", json::object(), R"("profiles":[{"authType")"},
             {"list_memories", {{"projectPath", "/work/shop"}}, "denied"},
         }) {
        json e = f.call(c.tool, c.args, std::nullopt, token);
        if (c.outcome == "denied") {
            // ok and kind are both checked, since a notfound would also have ok false.
            EXPECT_EQ(e["ok"], false) << c.tool;
            EXPECT_EQ(e["kind"], "denied") << c.tool << ": " << e;
        } else {
            EXPECT_EQ(e["ok"], true) << c.tool << ": " << e;
            EXPECT_NE(e["data"].dump().find(c.outcome), std::string::npos) << c.tool << ": " << e;
        }
    }
    // The fragment in the table shows only that some profile came first. This makes sure it is the
    // remote one and that p-local is not listed with it.
    json profiles = f.call("list_api_profiles", json::object(), std::nullopt, token)["data"]["profiles"];
    ASSERT_EQ(profiles.size(), 1u) << profiles;
    EXPECT_EQ(profiles[0]["id"], "p-far");
    // The full-scope token still reads this machine's records.
    EXPECT_EQ(f.data("list_api_profiles")["profiles"][0]["id"], "p-local");
    EXPECT_EQ(f.data("recent_projects")["projects"][0]["path"], "/work/shop");
    EXPECT_EQ(f.data("list_snippets")["snippets"].size(), 1u);
}

TEST(SessionTools, TheOfficialClientOverHttpReachesTheTools) {
    auto sdk = tarnlex::testing::ensure_npm_packages("npm-mcp-sdk", {"@modelcontextprotocol/sdk@1"});
    // A reason to skip is looked at before ok, so a machine that cannot provide the packages skips
    // the test, while a failed install fails it.
    if (!sdk.skip_reason.empty()) GTEST_SKIP() << sdk.skip_reason;
    ASSERT_TRUE(sdk.ok) << sdk.failure;
    ToolsFixture f;
    add_sessions(f);
    f.recent_project("/work/shop", "2025-06-01 10:00:00", 3);
    f.transcript(f.claude_dir, "/work/shop", "cli-fav", transcript_lines());
    // The arguments probe the parameter names of this route: both spellings of the page size at
    // once, projectPath where project_path is needed, and a text for a boolean.
    const json calls = json::parse(R"([
        {"name":"recent_projects","arguments":{}},
        {"name":"read_session_transcript","arguments":{"id":"s-fav","page_size":1,"pageSize":50}},
        {"name":"get_session","arguments":{"id":"nope"}},
        {"name":"list_memories","arguments":{"projectPath":"/work/shop"}},
        {"name":"list_sessions","arguments":{"favorited":"yes"}}])");
    auto cmd = core::hidden_command("node");
    // The script takes the SDK's folder, the transport, the address, the token and the calls as
    // one JSON text, in that order.
    cmd.args = {(::tarnlex::testing::fixtures_dir() / "mcp_server" / "call_tools.mjs").string(),
                (tarnlex::testing::npm_prefix_dir("npm-mcp-sdk") / "lib" / "node_modules" / "@modelcontextprotocol" / "sdk").string(),
                "http", fmt::format("http://127.0.0.1:{}/mcp", f.port()), std::string(testing::kToolsInstallToken), calls.dump()};
    auto out = core::run_hidden(cmd, std::chrono::seconds(120));
    ASSERT_TRUE(out) << out.error().message;
    ASSERT_EQ(out->exit_code, 0) << out->stdout_data << out->stderr_data;
    json results = core::parse_json(out->stdout_data)["results"];
    // The tool's answer is JSON carried as text inside the result, so it is parsed a second time.
    EXPECT_EQ(core::parse_json(results[0]["text"].get<std::string>()),
              json::parse(R"({"projects":[{"lastUsed":"2025-06-01 10:00:00","path":"/work/shop","useCount":3}]})"));
    json page = core::parse_json(results[1]["text"].get<std::string>());
    EXPECT_EQ(page["pageSize"], 1) << "page_size read, pageSize ignored";
    EXPECT_EQ(page["messages"][0]["text"], "Let me look.\n[调用工具 Bash]");
    // A tool that fails gives a normal result marked isError, with the kind in brackets. Unusable
    // arguments, in the two checks below, end in a protocol error instead. /mcp-rpc is more
    // lenient: it ignores a favorited of the wrong type and takes projectPath for list_memories.
    EXPECT_EQ(results[2], json::parse(R"({"isError":true,"text":"[notfound] 会话 nope 不存在"})"));
    EXPECT_EQ(results[3], "-32602 MCP error -32602: failed to deserialize parameters: missing field `project_path`");
    EXPECT_EQ(results[4], "-32602 MCP error -32602: failed to deserialize parameters: invalid type: string \"yes\", expected a boolean");
}

// Tells whether a model request offers the tool. A request without a tools list gives false, so
// the stub can answer it with plain text.
bool offers(const json& request, const std::string& tool) {
    if (!request.is_object() || !request.contains("tools")) return false;
    for (const auto& t : request["tools"])
        if (t.value("name", "") == tool) return true;
    return false;
}

// A real Claude Code from npm with our stdio entry: its model (a loopback stub) asks for the
// recent projects, then for the transcript of the session there; what comes back to the model
// holds the fixture's project and messages.
TEST(SessionTools, ARealClaudeCodeReadsProjectsAndATranscriptThroughTheBridge) {
    auto installed = tarnlex::testing::ensure_npm_tools();
    if (!installed.skip_reason.empty()) GTEST_SKIP() << installed.skip_reason;
    ASSERT_TRUE(installed.ok) << installed.failure;
    ToolsFixture f;
    add_sessions(f);
    f.recent_project("/work/shop", "2025-06-01 10:00:00", 3);
    f.transcript(f.claude_dir, "/work/shop", "cli-fav", transcript_lines());
    // Holds the address, the token and the proof key of the fixture's server. The bridge is
    // pointed at it by the environment variable in the config below.
    const auto endpoint_file = f.home.path() / "mcp-rpc.json";
    tarnlex::testing::write_file(endpoint_file, json({{"url", fmt::format("http://127.0.0.1:{}/mcp-rpc", f.port())},
                                                      {"token", std::string(testing::kToolsInstallToken)},
                                                      {"proofKey", std::string(testing::kTestProofKey)}})
                                                    .dump());
    const auto mcp_config = f.home.path() / "mcp.json";
    // The server's name, tarnlex, becomes part of the tool names the model sees, as in
    // mcp__tarnlex__recent_projects, so the stub and the allowed tools have to change with it.
    tarnlex::testing::write_file(
        mcp_config, json({{"mcpServers",
                           {{"tarnlex",
                             {{"command", (::tarnlex::testing::binary_dir() / "bin" / "tarnlex-mcp").string()},
                              {"args", json::array()},
                              {"env", {{"TARNLEX_RPC_ENDPOINT", endpoint_file.string()}}}}}}}})
                        .dump());

    // The stub keeps no state and picks its step from the tool results in the request: none yet
    // asks for the projects, the project path asks for the transcript, the transcript's text ends
    // with DONE. The later step is tested first because a request carries the whole conversation.
    // With the order reversed, the path from the first result would match again and the transcript
    // would be asked for without end.
    tarnlex::testing::MessagesStub stub([](const json& request) {
        if (!offers(request, "mcp__tarnlex__recent_projects")) return tarnlex::testing::MessagesStub::text("ok");
        const std::string results = tarnlex::testing::MessagesStub::tool_results(request);
        if (results.find("Let me look.") != std::string::npos) return tarnlex::testing::MessagesStub::text("DONE");
        if (results.find("/work/shop") != std::string::npos)
            return tarnlex::testing::MessagesStub::tool_use("toolu_mcp_2", "mcp__tarnlex__read_session_transcript",
                                                            {{"id", "s-fav"}, {"page_size", 3}});
        return tarnlex::testing::MessagesStub::tool_use("toolu_mcp_1", "mcp__tarnlex__recent_projects", json::object());
    });
    const auto work = f.home.path() / "work";
    std::filesystem::create_directories(work);
    auto cmd = core::hidden_command((tarnlex::testing::npm_tools_dir() / "bin" / "claude").string());
    // -p runs one prompt without a terminal, where nobody could approve a tool, so both are
    // allowed up front.
    cmd.args = {"-p", "What did I do in my recent project?", "--model", "claude-sonnet-4-6", "--mcp-config", mcp_config.string(),
                "--allowedTools", "mcp__tarnlex__recent_projects,mcp__tarnlex__read_session_transcript"};
    cmd.cwd = work;
    // The fixture's home keeps the settings and logins of whoever runs the test out of it. The
    // base address sends the model traffic to the stub.
    cmd.set_env("HOME", f.home.path().string());
    cmd.set_env("ANTHROPIC_BASE_URL", "http://127.0.0.1:" + std::to_string(stub.port()));
    cmd.set_env("ANTHROPIC_AUTH_TOKEN", "stub-token");
    cmd.set_env("DISABLE_AUTOUPDATER", "1");
    cmd.set_env("DISABLE_TELEMETRY", "1");
    cmd.set_env("DISABLE_ERROR_REPORTING", "1");
    cmd.set_env("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
    // MCP tools offered to the model at once, not behind the tool search.
    cmd.set_env("ENABLE_TOOL_SEARCH", "false");
    // These would be inherited from the surrounding shell and could replace the stub's token, the
    // model or the config folder chosen here.
    cmd.env_remove = {"ANTHROPIC_API_KEY", "ANTHROPIC_MODEL", "CLAUDE_CONFIG_DIR"};
    auto run = core::run_hidden(cmd, std::chrono::seconds(240));
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->exit_code, 0) << run->stdout_data << "\n" << run->stderr_data;
    // The stub says DONE only after it has seen the transcript's text, so this word shows that
    // both tool calls went through.
    EXPECT_NE(run->stdout_data.find("DONE"), std::string::npos) << run->stdout_data;
    // Later requests repeat earlier results, so the joined text holds duplicates. That does no
    // harm, as it is only searched.
    std::string returned;
    for (const auto& seen : stub.messages()) returned += tarnlex::testing::MessagesStub::tool_results(seen.body);
    EXPECT_NE(returned.find("/work/shop"), std::string::npos) << returned;
    EXPECT_NE(returned.find("Let me look."), std::string::npos) << returned;
    // This line exists only in the flattened form, so the text came through the tool and not from
    // the raw transcript file.
    EXPECT_NE(returned.find("[调用工具 Bash]"), std::string::npos) << returned;
}

}  // namespace
}  // namespace tarnlex::mcp_host
