/*
 * Turns a list of session messages and a few facts about the session into one string, as Markdown
 * or as a complete HTML page. The Markdown path writes a front matter block and a heading, then
 * passes each message to the Markdown renderer. The HTML path has a fixed order: pick the style,
 * set it into the head, fill the head's placeholders, append the messages, append the footer. The
 * filling must come before the messages, since it scans all the text gathered so far. Nothing is
 * kept between calls; the helpers append to the string they are given.
 */
#include "transcripts/export_documents.h"

#include <fmt/format.h>

#include "core/text.h"
#include "transcripts/export_render.h"

namespace tarnlex::transcripts::claude_session_export {

namespace {

// Shared by both pages: the dark palette, layout, messages, code, footer, the button, light print
// colours and the narrow-screen sizes.
constexpr std::string_view kStyleCommon = R"css(
    :root {
      --bg: #0f1117; --bg-subtle: #151821; --surface: #1c1f2e; --surface-raised: #232738;
      --border: #2a2f45; --border-subtle: #222639;
      --text: #e2e8f0; --text-secondary: #a0aec0; --text-muted: #5a6478;
      --accent: #6c8cff; --user-accent: #6c8cff; --accent-dim: rgba(108,140,255,0.12);
      --user-bg: linear-gradient(135deg, rgba(108,140,255,0.06) 0%, rgba(108,140,255,0.02) 100%);
      --user-border: rgba(108,140,255,0.25);
      --assistant-accent: #a78bfa;
      --assistant-bg: linear-gradient(135deg, rgba(167,139,250,0.05) 0%, rgba(167,139,250,0.01) 100%);
      --assistant-border: rgba(167,139,250,0.2);
      --code-bg: #0c0e14; --code-header: #161926; --code-border: #1e2235;
      --inline-code-bg: rgba(108,140,255,0.1); --inline-code-text: #93b4ff;
      --shadow-sm: 0 1px 3px rgba(0,0,0,0.3); --shadow-md: 0 4px 16px rgba(0,0,0,0.35);
      --radius: 10px; --radius-lg: 14px;
    }
    * { margin: 0; padding: 0; box-sizing: border-box; }
    html { scroll-behavior: smooth; }
    body { font-family: "Inter", -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, "Noto Sans SC", %FONT_TAIL%sans-serif;
      background: var(--bg); color: var(--text); line-height: 1.75; }
    .container { max-width: 860px; margin: 0 auto; padding: 0 24px 64px; }
    .header { text-align: center; padding: 56px 32px 44px; position: relative;
      background: radial-gradient(ellipse at 30% 0%, rgba(108,140,255,0.10), transparent 60%),
                  radial-gradient(ellipse at 70% 0%, rgba(167,139,250,0.08), transparent 60%); }
    .header::after { content: ""; position: absolute; left: 10%; right: 10%; bottom: 0; height: 1px;
      background: linear-gradient(90deg, transparent, var(--border), transparent); }
    .header-icon { width: 48px; height: 48px; border-radius: 12px; margin: 0 auto 16px; display: flex;
      align-items: center; justify-content: center; background: linear-gradient(135deg, var(--accent), var(--assistant-accent)); }
    .header-icon svg { width: 24px; height: 24px; fill: none; stroke: #fff; stroke-width: 2; stroke-linecap: round; stroke-linejoin: round; }
    .header h1 { font-size: 1.5em; font-weight: 700; margin-bottom: 14px; word-break: break-word; }
    .meta { display: flex; flex-wrap: wrap; gap: 8px; justify-content: center; margin-bottom: 14px; }
    .meta-item { display: inline-flex; align-items: center; gap: 6px; padding: 4px 12px; font-size: 0.78em;
      color: var(--text-secondary); background: var(--surface); border: 1px solid var(--border-subtle); border-radius: 20px; }
    .stats { display: flex; gap: 18px; justify-content: center; font-size: 0.8em; color: var(--text-secondary); }
    .stat { display: inline-flex; align-items: center; gap: 6px; }
    .stat-dot { width: 8px; height: 8px; border-radius: 50%; display: inline-block; }
    .stat-dot.user { background: var(--user-accent); }
    .stat-dot.assistant { background: var(--assistant-accent); }
    .messages { display: flex; flex-direction: column; gap: 20px; padding-top: 32px; }
    .message { border-radius: var(--radius-lg); box-shadow: var(--shadow-sm); overflow: hidden; }
    .msg-user { border: 1px solid var(--user-border); }
    .msg-assistant { border: 1px solid var(--assistant-border); }
    .message-header { display: flex; align-items: center; gap: 10px; padding: 12px 18px; font-size: 0.8em; font-weight: 600; }
    .msg-user .message-header { background: linear-gradient(135deg, rgba(108,140,255,0.18) 0%, rgba(108,140,255,0.08) 100%);
      color: #93b4ff; border-bottom: 1px solid var(--user-border); }
    .msg-assistant .message-header { background: linear-gradient(135deg, rgba(167,139,250,0.14) 0%, rgba(167,139,250,0.06) 100%);
      color: #c4b5fd; border-bottom: 1px solid var(--assistant-border); }
    .avatar { width: 26px; height: 26px; border-radius: 7px; display: inline-flex; align-items: center; justify-content: center;
      color: #fff; font-weight: 700; font-size: 12px; }
    .avatar-user { background: linear-gradient(135deg, #6c8cff, #4f6ef7); }
    .avatar-assistant { background: linear-gradient(135deg, #a78bfa, #8b5cf6); }
    .role-label { text-transform: uppercase; letter-spacing: 0.04em; }
    .msg-index { font-size: 0.85em; opacity: 0.45; }
    .timestamp { margin-left: auto; font-weight: 400; color: var(--text-muted); }
    .message-body { padding: 18px 22px; font-size: 0.9em; white-space: pre-wrap; word-break: break-word;
      overflow-wrap: anywhere; overflow-x: auto; }
    .msg-user .message-body { background: var(--user-bg); }
    .msg-assistant .message-body { background: var(--assistant-bg); }
    pre { background: var(--code-bg); border: 1px solid var(--code-border); border-radius: var(--radius); margin: 10px 0;
      overflow-x: auto; white-space: pre; }
    pre code { display: block; padding: 16px 18px; font-size: 0.88em; }
    .code-header { display: flex; align-items: center; gap: 6px; padding: 8px 14px; background: var(--code-header);
      border-bottom: 1px solid var(--code-border); font-size: 0.75em; color: var(--text-muted); }
    .code-dot { width: 5px; height: 5px; border-radius: 50%; background: var(--text-muted); display: inline-block; }
    code { font-family: "JetBrains Mono", "Fira Code", "Cascadia Code", "SF Mono", "Consolas", monospace; }
    :not(pre) > code { padding: 1px 6px; border-radius: 5px; font-size: 0.88em; color: var(--inline-code-text);
      background: var(--inline-code-bg); }
    .footer { text-align: center; margin-top: 48px; padding-top: 24px; font-size: 0.75em; color: var(--text-muted); position: relative; }
    .footer::before { content: ""; position: absolute; left: 20%; right: 20%; top: 0; height: 1px;
      background: linear-gradient(90deg, transparent, var(--border), transparent); }
    .footer-id { font-family: "JetBrains Mono", "SF Mono", "Consolas", monospace; margin-top: 4px; opacity: 0.7; }
    .back-top { position: fixed; bottom: 28px; right: 28px; width: 40px; height: 40px; border-radius: 50%; border: 1px solid var(--border);
      background: var(--surface-raised); color: var(--text); font-size: 18px; cursor: pointer; opacity: 0; transform: translateY(8px);
      pointer-events: none; transition: opacity 0.2s, transform 0.2s; }
    .back-top.visible { opacity: 1; transform: translateY(0); pointer-events: auto; }
    @media print {
      :root { --bg: #fff; --surface: #f7f8fa; --border: #e5e7eb; --text: #111827; --text-secondary: #4b5563;
        --text-muted: #9ca3af; --code-bg: #f8f9fb; --code-border: #e5e7eb; --code-header: #f1f3f5; }
      .message { box-shadow: none; break-inside: avoid; }
      .msg-user .message-header { background: #eff6ff; color: #1e40af; }
      .msg-assistant .message-header { background: #f5f3ff; color: #5b21b6; }
      .back-top { display: none; }
    }
    @media (max-width: 640px) {
      .container { padding: 0 12px 40px; }
      .header { padding: 36px 12px 28px; }
      .header h1 { font-size: 1.2em; }
      .message-header { padding: 10px 12px; }
      .message-body { padding: 14px; }
    }
)css";

// Only the Claude page: glow and deep shadow, hover lift, icon rules of the meta items, fuller
// print and narrow-screen rules.
constexpr std::string_view kStyleClaudeOnly = R"css(
    :root { --accent-glow: rgba(108,140,255,0.06); --shadow-lg: 0 8px 32px rgba(0,0,0,0.4); }
    .header { box-shadow: 0 24px 48px -32px var(--accent-glow); }
    .message { transition: transform 0.15s ease, box-shadow 0.15s ease; }
    .message:hover { transform: translateY(-1px); box-shadow: var(--shadow-md); }
    .meta-item { transition: border-color 0.15s ease; }
    .meta-item:hover { border-color: var(--border); }
    .meta-icon { font-size: 0.95em; line-height: 1; }
    @media print {
      .container { max-width: none; padding: 0; }
      .header { background: none; padding: 24px 0; }
      .header-icon { box-shadow: none; }
      .message:hover { transform: none; box-shadow: none; }
      .avatar { box-shadow: none; }
      pre, :not(pre) > code { border: 1px solid var(--code-border); }
      .footer::before { background: var(--border); }
    }
    @media (max-width: 640px) {
      .stats { gap: 10px; }
      .back-top { bottom: 16px; right: 16px; }
    }
)css";

// Two kinds of placeholder are filled at different times: %STYLE% by head_of, the names in braces
// by build_html_page. {title} stands here twice, in the title element and in the heading, so
// filling has to replace every occurrence. The container and messages divs are left open at the
// end; the messages go straight after this text and kFooterTemplate closes both.
constexpr std::string_view kHeadTemplate = R"html(<!DOCTYPE html>
<html lang="zh-CN">
<head>
  <meta charset="UTF-8">
  <meta name="viewport" content="width=device-width, initial-scale=1.0">
  <title>{title} - 会话导出</title>
  <style>%STYLE%  </style>
</head>
<body>
  <div class="container">
    <div class="header">
      <div class="header-icon"><svg viewBox="0 0 24 24"><path d="M21 15a2 2 0 0 1-2 2H7l-4 4V5a2 2 0 0 1 2-2h14a2 2 0 0 1 2 2z"/></svg></div>
      <h1>{title}</h1>
      <div class="meta">
        <span class="meta-item"><span class="meta-icon">&#128193;</span> {project}</span>
        <span class="meta-item"><span class="meta-icon">&#128172;</span> {count} 条消息</span>
        <span class="meta-item"><span class="meta-icon">&#128197;</span> {time}</span>
      </div>
      <div class="stats">
        <div class="stat"><span class="stat-dot user"></span> User <strong>{user_count}</strong></div>
        <div class="stat"><span class="stat-dot assistant"></span> Assistant <strong>{assistant_count}</strong></div>
      </div>
    </div>
    <div class="messages">
)html";

// The first closing div ends the messages list and the one after the footer block ends the
// container, both opened in kHeadTemplate, so a change of nesting in one template needs the same
// change in the other. The button stays hidden until the page is scrolled past 400 pixels, when
// the script sets the class that the style sheet shows it by. The script and the onclick text
// contain literal braces, so this is filled by plain replacement and cannot serve as a fmt format
// string.
constexpr std::string_view kFooterTemplate = R"html(  </div>
  <div class="footer">
    <div class="footer-brand">&#9889; 由 Tarnlex 导出</div>
    <div class="footer-id">%ID%</div>
  </div>
  </div>
  <button class="back-top" onclick="window.scrollTo({top:0,behavior:'smooth'})" aria-label="Back to top">&#8593;</button>
  <script>
    (function () {
      var button = document.querySelector('.back-top');
      window.addEventListener('scroll', function () {
        button.classList.toggle('visible', window.scrollY > 400);
      });
    })();
  </script>
</body>
</html>)html";


// Gives the head with its style in place and the brace placeholders still to fill. The braces in
// the CSS are followed by a blank or a line end, so none of them reads as a placeholder such as
// {count}.
std::string head_of(HtmlPage kind) {
    std::string style(kStyleCommon);
    // The replacement brings its own comma and blank, so the font list stays valid both ways:
    // "Noto Sans SC", "Helvetica Neue", sans-serif on the Claude page and "Noto Sans SC",
    // sans-serif on the other.
    style = core::replace_all(style, "%FONT_TAIL%", kind == HtmlPage::Claude ? "\"Helvetica Neue\", " : "");
    // Has to come after the common rules: at equal specificity the later CSS rule wins, and a
    // media query adds no specificity. On a narrow screen, for example, the button's 16px offsets
    // replace the common 28px only because they stand later.
    if (kind == HtmlPage::Claude) style += kStyleClaudeOnly;
    std::string head(kHeadTemplate);
    // Done before any title or path is in the text, so only the template's own %STYLE% is
    // replaced.
    head = core::replace_all(head, "%STYLE%", style);
    return head;
}

// Draws a message as a centred caption on a horizontal rule instead of a block. The colours are
// the page's CSS variables, so the separator follows the light print palette too.
void append_separator(std::string& out, std::string_view text) {
    // The relative position makes this div the frame that the rule's 50% and 10% offsets are
    // measured from.
    out += "  <div style=\"text-align:center;padding:16px 0;color:var(--text-muted);font-size:0.82em;position:relative;\">\n";
    // The page-coloured background with its side padding cuts a gap in the rule behind the
    // caption. The z-index is needed because the rule comes later in the markup and would
    // otherwise be painted over the text.
    out += "    <span style=\"background:var(--bg);padding:0 16px;position:relative;z-index:1;\">";
    out += html_escape(text);
    out += "</span>\n";
    out += "    <div style=\"position:absolute;top:50%;left:10%;right:10%;height:1px;"
           "background:linear-gradient(90deg,transparent,var(--border),transparent);\"></div>\n";
    out += "  </div>\n";
}

// Writes one message block. Only the role "human" gets the user look; every other role takes the
// assistant colours, avatar and label. The index is the number shown to the reader and is counted
// by the caller.
void append_message(std::string& out, const SessionMessage& m, std::size_t index, const std::string& assistant_label) {
    const bool user = m.role == "human";
    out += fmt::format("  <div class=\"message {}\">\n", user ? "msg-user" : "msg-assistant");
    out += "    <div class=\"message-header\">\n";
    // The letter depends on the role alone, so it stays "A" when assistant_label carries another
    // tool's name.
    out += fmt::format("      <span class=\"avatar {}\">{}</span>\n", user ? "avatar-user" : "avatar-assistant",
                       user ? "U" : "A");
    out += fmt::format("      <span class=\"role-label\">{}</span>\n", user ? std::string("User") : assistant_label);
    out += fmt::format("      <span class=\"msg-index\">#{}</span>\n", index);
    out += "      ";
    // A message without a time leaves just blanks here, which the flex layout of the header does
    // not show. When there is a time, the style's automatic left margin pushes it to the right
    // edge.
    if (m.timestamp) out += "<span class=\"timestamp\">" + html_escape(format_export_time(*m.timestamp)) + "</span>";
    out += "\n    </div>\n";
    // The cleaning runs first, so it sees the content as stored and not the generated HTML. The
    // tags sit tight against the body because the style keeps white space there (pre-wrap): a line
    // end or indent added inside the div would show on the page.
    out += "    <div class=\"message-body\">" + render_message_html(clean_cli_markup(m.content)) + "</div>\n";
    out += "  </div>\n";
}

}  // namespace

// The messages are written in the order given and none are filtered out. An empty list still gives
// the front matter, with a count of 0, and the heading.
std::string build_markdown_document(const MarkdownDocument& doc, const std::vector<SessionMessage>& messages) {
    // True for Full and Compress, the two forms for which the caller fills chain and source_note.
    // Segment leaves both lines out.
    const bool chained = doc.kind != MarkdownExport::Segment;
    std::string out = "---\n";
    out += "标题: " + doc.title + "\n";
    out += "项目路径: \"" + doc.project_path + "\"\n";
    out += "会话编号: " + doc.claude_session_id + "\n";
    out += fmt::format("消息数量: {} 条\n", messages.size());
    // A chain of a1, b2 and c3 is written as "a1 → b2 → c3"; a single id stands without an arrow.
    if (chained) out += fmt::format("关联会话: {}\n", fmt::join(doc.chain, " → "));
    out += "导出时间: " + doc.export_time + "\n";
    if (chained) out += "数据来源: " + doc.source_note + "\n";
    // There is no default case, so a compiler that checks switches over enums can point here when
    // a new export kind is added. Without a case of its own, a new kind would get no tool line.
    switch (doc.kind) {
        case MarkdownExport::Segment: out += "导出工具: Tarnlex 会话导出\n"; break;
        case MarkdownExport::Full: out += "导出工具: Tarnlex 会话导出（完整历史）\n"; break;
        case MarkdownExport::Compress: out += "导出工具: Tarnlex 会话压缩导出\n"; break;
    }
    // Closes the front matter opened by the first line; everything from here on is the document
    // body.
    out += "---\n\n";
    out += "# " + doc.title + "\n\n";
    for (const auto& m : messages) render_message_markdown(out, m);
    return out;
}

// Both page kinds share this path. The kind decides only the style sheet and whether clear
// separators are drawn.
std::string build_html_page(const HtmlDocument& doc, const std::vector<SessionMessage>& messages) {
    std::size_t users = 0;
    // The comparison adds 1 or 0. It is the same test that append_message uses for the user look.
    for (const auto& m : messages) users += m.role == "human";
    std::string out = head_of(doc.kind);
    // One replacement after the other over the whole text, as the template has always been filled.
    out = core::replace_all(out, "{title}", html_escape(doc.title));
    out = core::replace_all(out, "{project}", html_escape(doc.project_path));
    // The opening brace is part of the searched text, so this does not touch {user_count} or
    // {assistant_count}, where another character stands before "count".
    out = core::replace_all(out, "{count}", std::to_string(messages.size()));
    out = core::replace_all(out, "{time}", doc.export_time);
    out = core::replace_all(out, "{user_count}", std::to_string(users));
    // Everything that is not "human" counts here, so the two figures always add up to the total: 5
    // messages with 2 from the user give 3. The subtraction cannot go below zero, since users
    // counts a subset of the same list.
    out = core::replace_all(out, "{assistant_count}", std::to_string(messages.size() - users));
    std::size_t index = 1;
    for (const auto& m : messages) {
        // All three conditions are needed for a separator: the Claude page, the role "system" and
        // "/clear" somewhere in the content. Any other system message, and each one on a Provider
        // page, becomes an ordinary block.
        if (doc.kind == HtmlPage::Claude && m.role == "system" && m.content.find("/clear") != std::string::npos)
            append_separator(out, m.content);
        else
            append_message(out, m, index, doc.assistant_label);
        // Separators use up a number too, so the index stays the message's position in the list: a
        // message, a separator and a message show as #1, the rule and #3.
        ++index;
    }
    std::string footer(kFooterTemplate);
    // The id is filled into the footer before it joins the page. Run over the whole page, the
    // replacement would also change a message that happens to contain "%ID%".
    footer = core::replace_all(footer, "%ID%", html_escape(doc.footer_id));
    out += footer;
    return out;
}

}  // namespace tarnlex::transcripts::claude_session_export
