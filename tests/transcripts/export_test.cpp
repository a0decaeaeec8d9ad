// Transcript exports: the cleaning, time and HTML rules, the Markdown front matter of each
// export form with its counts, the HTML page's escaping, separators and indexes, and the
// temporary export file in the private folder.
#include <gtest/gtest.h>

#include "core/private_temp.h"
#include "database/database.h"
#include "support/temp_dir.h"
#include "transcripts/export_documents.h"
#include "transcripts/export_render.h"
#include "transcripts/location.h"
#include "transcripts/session_export.h"
#include "transcripts/transcript_files.h"
#include "support/migrated_database.h"

namespace tarnlex::transcripts::claude_session_export {
namespace {

namespace fs = std::filesystem;
using testing::assistant_line;
using testing::at;
using testing::clear_line;
using testing::user_line;
using testing::write_lines;
using tarnlex::testing::read_file;

// Markdown front matter shows this path in double quotes, while the title is written without them.
constexpr std::string_view kProject = "/work/demo-app";

TEST(ExportRender, CleaningTimesAndEscaping) {
    struct Case {
        std::string in, out;
    };
    // Runs of blank lines shrink to one, terminal colour sequences go, and the text is trimmed.
    // Known tags lose their markers but keep their content; a tag with an attribute does not match
    // and stays as written.
    for (const auto& c : std::vector<Case>{
             {"a\n\n\n\n\nb", "a\n\nb"},
             {"\x1b[31mred\x1b[0m", "red"},
             {"<command-name>/x</command-name>\n<command-args>y</command-args>", "/x\ny"},
             {"  <system-reminder>r</system-reminder>  ", "r"},
             {"<command-name attr>", "<command-name attr>"},
         })
        EXPECT_EQ(clean_cli_markup(c.in), c.out) << c.in;
    // A time ending in Z is moved eight hours ahead, 02:03:04 to 10:03:04. One with +08:00 already
    // has the wanted clock time and just loses its fraction and offset. Without a zone the clock
    // time stays and the text after it is dropped; input that is no time comes back unchanged.
    for (const auto& c : std::vector<Case>{
             {"2025-03-01T02:03:04Z", "2025-03-01 10:03:04"},
             {" 2025-03-01T02:03:04.123+08:00 ", "2025-03-01 02:03:04"},
             {"2025-03-01 02:03:04Z", "2025-03-01 10:03:04"},
             {"2025-03-01T02:03:04 然后更多", "2025-03-01 02:03:04"},
             {"yesterday", "yesterday"},
         })
        EXPECT_EQ(format_export_time(c.in), c.out) << c.in;
    // The single quote is left as it is, so the result suits text and double-quoted attributes,
    // not single-quoted ones.
    EXPECT_EQ(html_escape(R"(<a href="x">&'</a>)"), "&lt;a href=&quot;x&quot;&gt;&amp;'&lt;/a&gt;");
}

TEST(ExportRender, HtmlBodiesCodeBlocksAndInlineCode) {
    struct Case {
        std::string in, out;
    };
    const std::string block_head =
        R"(<pre><div class="code-header"><span class="code-dot"></span><span class="code-dot"></span><span class="code-dot"></span>)";
    // Each text line gets a newline, and a lone backtick opens code that is closed at the end of
    // the line. A fence shows its language, or "code" without one, and drops carriage returns. If
    // the input ends inside a fence, the collected lines are still written, but a fence without
    // lines gives nothing.
    for (const auto& c : std::vector<Case>{
             {"use `ls` now", "use <code>ls</code> now\n"},
             {"odd ` tick", "odd <code> tick</code>\n"},
             {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;\n"},
             {"```json\n{\"a\":1}\n```\nafter", block_head + "json</div><code>{&quot;a&quot;:1}</code></pre>after\n"},
             {"```\nx\r\ny", block_head + "code</div><code>x\ny</code></pre>"},
             {"```rust\n", ""},
         })
        EXPECT_EQ(render_message_html(c.in), c.out) << c.in;
}

TEST(ExportRender, MarkdownBlocksByRole) {
    // The renderer appends, so three calls build up one document and the comparison also covers
    // the blank lines between blocks.
    std::string out;
    render_message_markdown(out, {"human", "hi", "2025-03-01T02:03:04Z", std::nullopt});
    // Assistant text goes into a code fence. Its own final newline is not doubled before the
    // closing fence, and without a time the heading has no time part.
    render_message_markdown(out, {"assistant", "done\n", std::nullopt, std::nullopt});
    render_message_markdown(out, {"system", "── 对话已清空 /clear ──", std::nullopt, std::nullopt});
    EXPECT_EQ(out, "### 用户  `2025-03-01 10:03:04`\n\nhi\n\n### 助手\n\n```\ndone\n```\n\n### 系统\n\n── 对话已清空 /clear ──\n\n");
}

TEST(ExportRender, CurrentSegmentStartsAtTheLastClearBoundary) {
    const SessionMessage boundary{"system", std::string(kClearedMarker), std::nullopt, std::nullopt};
    const SessionMessage a{"human", "a", std::nullopt, std::nullopt};
    // The segment includes its boundary. With the marker in last place just that one message is
    // left, and the earlier boundary has no effect.
    EXPECT_EQ(current_segment({a, boundary, a, boundary}), (std::vector<SessionMessage>{boundary}));
    EXPECT_EQ(current_segment({a, a}).size(), 2u);
}

TEST(ExportDocuments, HtmlPageEscapesCountsAndIndexes) {
    HtmlDocument doc;
    // The placeholder in the title is replaced by the project path, and both end up escaped: "<x>"
    // from the path appears as "&lt;x&gt;".
    doc.title = "A & \"B\" {project}";
    doc.project_path = "/p<x>";
    doc.footer_id = "id-1";
    doc.export_time = "2026-01-01 00:00:00";
    const std::vector<SessionMessage> messages = {
        {"human", "<script>alert(1)</script>", "2025-03-01T02:03:04Z", std::nullopt},
        {"system", "── /clear 分界线（会话 2） ── <script>", std::nullopt, std::nullopt},
        {"system", "note", std::nullopt, std::nullopt},
        {"assistant", "ok", std::nullopt, std::nullopt},
    };
    const std::string page = build_html_page(doc, messages);
    EXPECT_NE(page.find("<title>A &amp; &quot;B&quot; /p&lt;x&gt; - 会话导出</title>"), std::string::npos);
    EXPECT_NE(page.find("<h1>A &amp; &quot;B&quot; /p&lt;x&gt;</h1>"), std::string::npos);
    EXPECT_NE(page.find("</span> 4 条消息</span>"), std::string::npos);
    EXPECT_NE(page.find("User <strong>1</strong>"), std::string::npos);
    // Everything that is not human counts here: the separator, the note and the real answer.
    // Together with the one user message this gives the total of 4.
    EXPECT_NE(page.find("Assistant <strong>3</strong>"), std::string::npos);
    EXPECT_EQ(page.find("<script>alert"), std::string::npos);
    EXPECT_NE(page.find("z-index:1;\">── /clear 分界线（会话 2） ── &lt;script&gt;</span>"), std::string::npos);
    // The separator takes index 2: the next blocks are #3 and #4; "note" is an assistant block.
    EXPECT_EQ(page.find("#2<"), std::string::npos);
    // The message has no time, so the place after the index stays empty, leaving a line of spaces.
    EXPECT_NE(page.find("<span class=\"role-label\">Assistant</span>\n      <span class=\"msg-index\">#3</span>\n      \n"),
              std::string::npos);
    EXPECT_NE(page.find("<span class=\"timestamp\">2025-03-01 10:03:04</span>"), std::string::npos);
    EXPECT_NE(page.find("Helvetica Neue"), std::string::npos);
    EXPECT_TRUE(page.ends_with("</html>"));
}

struct ExportFixture : ::testing::Test {
    tarnlex::testing::TempDir dir;
    // Points the temporary directory into the test's own folder. `dir` has to be declared before
    // it, since the value is built from `dir`.
    tarnlex::testing::ScopedEnv tmp{"TMPDIR", (dir / "tmp").c_str()};
    fs::path projects = dir / "projects";
    fs::path folder = projects / claude_sessions::encode_project_dir(kProject);
    std::shared_ptr<database::Database> db;

    void SetUp() override {
        // TMPDIR already names this directory, so it must exist before an export asks for a
        // temporary file.
        fs::create_directories(dir / "tmp");
        auto opened = ::tarnlex::testing::open_migrated_database(dir / "sessions.db");
        ASSERT_TRUE(opened) << opened.error().display();
        db = *opened;
    }
    // Transcripts A, B and C linked by /clear: 2 + 3 + 3 messages and two separators.
    void three_linked() {
        // The script tag tests both formats: Markdown exports keep it as typed, the HTML page has
        // to escape it.
        write_lines(folder / "A.jsonl", {user_line("<script>first</script>", at(0)), assistant_line("first answer", at(10))});
        for (auto [id, start] : {std::pair{"B", 20}, std::pair{"C", 40}}) {
            const fs::path f = folder / (std::string(id) + ".jsonl");
            write_lines(f, {clear_line(at(start)), user_line(std::string(id) + " q", at(start + 1)),
                            assistant_line(std::string(id) + " a", at(start + 10))});
            // Both B and C start within 120 seconds of A's end at 10, so B needs the older
            // modification time to come first in the chain.
            testing::set_mtime_ms(f, start == 20 ? 1'000'000 : 2'000'000);
        }
    }
    ExportRequest request(const std::string& id, const std::string& title) {
        return {projects, std::string(kProject), id, title};
    }
    // Returns the front matter with its closing blank line, leaving out the export time, which
    // changes from run to run. The eleven lines fit the full export of a chain: ten compared lines
    // plus the time. The document must have at least that many newlines.
    static std::string front_matter_without_time(const std::string& doc) {
        std::string out;
        std::size_t start = 0;
        for (int line = 0; line < 11; ++line) {
            auto end = doc.find('\n', start);
            std::string text = doc.substr(start, end - start);
            if (!text.starts_with("导出时间: ")) out += text + "\n";
            start = end + 1;
        }
        return out;
    }
};

TEST_F(ExportFixture, FullAndTemporaryMarkdownOfAChain) {
    three_linked();
    auto full = export_markdown_full(*db, request("A", "标题 # x: y"), dir / "full.md");
    ASSERT_TRUE(full) << full.error();
    // Eight messages and two separators; separators count as messages in the exports.
    EXPECT_EQ(full->message_count, 10u);
    EXPECT_EQ(full->source, "合并 3 个会话（JSONL 原始文件）");
    const std::string doc = read_file(dir / "full.md");
    EXPECT_EQ(front_matter_without_time(doc),
              "---\n标题: 标题 # x: y\n项目路径: \"/work/demo-app\"\n会话编号: A\n消息数量: 10 条\n关联会话: A → B → C\n"
              "数据来源: 合并 3 个会话（JSONL 原始文件）\n导出工具: Tarnlex 会话导出（完整历史）\n---\n\n");
    // The transcript time 10:00:00 UTC appears eight hours later, as 18:00:00.
    EXPECT_NE(doc.find("\n\n# 标题 # x: y\n\n### 用户  `2026-01-01 18:00:00`\n\n<script>first</script>\n\n"), std::string::npos);
    EXPECT_NE(doc.find("### 系统  `2026-01-01 18:00:40`\n\n── /clear 分界线（会话 3） ──\n\n"), std::string::npos);
    EXPECT_TRUE(doc.ends_with("```\nC a\n```\n\n"));

    auto temp = export_markdown_temp(*db, request("A", "登录 页面: 首页/设置"));
    ASSERT_TRUE(temp) << temp.error();
    const fs::path path = *temp;
    EXPECT_EQ(path.parent_path(), *core::private_temp_subdir("tarnlex-compress"));
    // Spaces, the colon and the slash each become an underscore, so ": " gives two. The last
    // underscore separates the title from the changing rest of the name, which is why just the
    // start and the extension are compared.
    EXPECT_TRUE(path.filename().string().starts_with("登录_页面__首页_设置_")) << path;
    EXPECT_TRUE(path.filename().string().ends_with(".md"));
    // The file may be read and written by its owner and by nobody else, as it holds a whole
    // conversation.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_NE(read_file(path).find("导出工具: Tarnlex 会话压缩导出\n"), std::string::npos);
    // An empty title leaves the separating underscore at the front, so a name is still formed.
    EXPECT_TRUE(compress_export_file_name("", 0).starts_with("_"));
}

TEST_F(ExportFixture, HtmlOfAChainAndSegmentMarkdown) {
    three_linked();
    ASSERT_TRUE(export_html(*db, request("A", "T"), dir / "page.html"));
    const std::string page = read_file(dir / "page.html");
    EXPECT_NE(page.find("&lt;script&gt;first&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(page.find("</span> 10 条消息</span>"), std::string::npos);
    EXPECT_NE(page.find("<div class=\"footer-id\">A</div>"), std::string::npos);

    // Takes no database and exports B's own file instead of the chain: three messages, and no line
    // of linked sessions in the front matter.
    ASSERT_TRUE(export_markdown_segment(request("B", "T"), dir / "seg.md"));
    const std::string seg = read_file(dir / "seg.md");
    EXPECT_EQ(front_matter_without_time(seg).find("关联会话"), std::string::npos);
    EXPECT_NE(seg.find("消息数量: 3 条\n"), std::string::npos);
    EXPECT_NE(seg.find("导出工具: Tarnlex 会话导出\n---\n\n# T\n\n"), std::string::npos);

    // A file without messages and a missing file give different errors, and in both cases no
    // output file is left behind.
    write_lines(folder / "empty.jsonl", {});
    EXPECT_EQ(export_markdown_segment(request("empty", "T"), dir / "x.md").error(), "会话中没有消息");
    EXPECT_EQ(export_markdown_segment(request("none", "T"), dir / "x.md").error(), "未找到会话 JSONL 文件");
    EXPECT_FALSE(fs::exists(dir / "x.md"));
    // With an empty source folder and an unknown id, the chain export reports its own error. Just
    // the start is compared, because the chain and the project follow it.
    auto nothing = export_html(*db, {dir / "elsewhere", std::string(kProject), "none", "T"}, dir / "x.html");
    ASSERT_FALSE(nothing);
    EXPECT_TRUE(nothing.error().starts_with("会话中没有消息（JSONL 和归档均为空）")) << nothing.error();
}

}  // namespace
}  // namespace tarnlex::transcripts::claude_session_export
