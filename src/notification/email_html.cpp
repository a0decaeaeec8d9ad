/*
 * Builds the HTML card of a notification mail as one string. build_html looks the event up in
 * kLooks to get its colours, heading and choice of rows, then appends up to three blocks to a
 * body: the quota bar, the rows and the preview. The body goes into a fixed page template last.
 * Payload texts are escaped at the point where they enter markup, so the finished pieces must not
 * be escaped again.
 */
#include "notification/email_html.h"

#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <vector>

#include "core/text.h"

namespace tarnlex::notification {
namespace {

using core::html_escape;

// The views own nothing and point at string literals. accent and symbol go into the page
// unescaped, so they must stay literals.
struct CardLook {
    std::string_view accent;
    std::string_view symbol;
    std::string_view heading;
};

// Which payload fields become rows, and under which labels. Account and AccountRemaining show
// session_title as the account, and AccountRemaining shows elapsed as the time left.
enum class Rows { Account, AccountRemaining, Session, None };

// quota_block only permits the bar: build_html also needs an elapsed text that reads as a
// percentage.
struct EventLook {
    std::string_view event;
    CardLook look;
    bool quota_block;
    Rows rows;
};

// These ids are the same eight that kEvents in render.cpp knows. An event missing here still gets
// a card, with the general look and the session rows. quota_credential has no bar because its
// elapsed is the time left, not a share used.
constexpr EventLook kLooks[] = {
    {"quota_recovered", {"#16a34a", "✓", "额度已恢复"}, true, Rows::Account},
    {"quota_low", {"#ea580c", "!", "额度即将用完"}, true, Rows::Account},
    {"quota_credential", {"#ca8a04", "!", "登录凭据即将过期"}, false, Rows::AccountRemaining},
    {"answer_done", {"#16a34a", "✓", "回答完成"}, false, Rows::Session},
    {"session_error", {"#dc2626", "✕", "会话错误退出"}, false, Rows::Session},
    {"long_running", {"#0284c7", "⋯", "长时间运行"}, false, Rows::Session},
    {"idle_waiting_input", {"#0284c7", "?", "等待输入"}, false, Rows::Session},
    {"test", {"#4f46e5", "i", "测试通知"}, false, Rows::None},
};

// A value worth a row: not blank and not the dash that stands for "none".
bool shown_value(std::string_view value) { return !core::trim_unicode(value).empty() && value != "—"; }

// Only the value is escaped; the label goes in as it is, so pass literals for it.
std::string row_html(std::string_view label, std::string_view value) {
    return fmt::format(
        "<tr><td style=\"width:56px;font-size:13px;color:#6b7280;white-space:nowrap;vertical-align:top;padding:4px 0\">{}</td>"
        "<td style=\"font-size:13px;color:#111827;word-break:break-all;padding:4px 0\">{}</td></tr>",
        label, html_escape(value));
}

// Expects percent within 0 to 100, as elapsed_percent returns it. project_path is the caption
// above the large number.
std::string quota_block_html(const NotificationPayload& p, double percent, std::string_view accent) {
    // Halves round away from zero.
    const long filled = std::lround(percent);
    // The bar is a table row of two cells whose widths are rounded separately: 72.4 gives 72%
    // filled and 28% empty.
    const long empty = std::lround(100 - percent);
    std::string cells;
    // At exactly 0 or 100 one of the two cells is left out, so the other stands alone in the bar.
    if (percent != 0) cells += fmt::format("<td style=\"width:{}%;background:{};height:10px\"></td>", filled, accent);
    if (percent != 100) cells += fmt::format("<td style=\"width:{}%;height:10px\"></td>", empty);
    return fmt::format(
        "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\"><tr><td>"
        "<div style=\"font-size:13px;color:#6b7280\">{}</div>"
        "<div style=\"font-size:38px;font-weight:bold;line-height:44px;color:{}\">{:.0f}%</div>"
        "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" "
        "style=\"height:10px;background:#e8eaed;border-radius:5px;overflow:hidden\"><tr>{}</tr></table>"
        "</td></tr></table>",
        html_escape(p.project_path), accent, percent, cells);
}

}  // namespace

// Tells a quota share from a duration, as both arrive in the same field: "85%" gives 85, "5m"
// gives none.
std::optional<double> elapsed_percent(std::string_view elapsed) {
    // A copy, so that the percent signs can be popped off its end. No trimming follows, so "80 %"
    // leaves "80 " and is not read as a number.
    std::string text = core::trim_unicode(elapsed);
    while (!text.empty() && text.back() == '%') text.pop_back();
    if (text.empty()) return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must use up the whole text. The range test is written as a negation because
    // from_chars also accepts "nan", for which both comparisons are false.
    if (ec != std::errc() || end != text.data() + text.size() || !(value >= 0 && value <= 100)) return std::nullopt;
    return value;
}

std::string build_html(const NotificationPayload& p, const std::string& now) {
    const auto percent = elapsed_percent(p.elapsed);
    // The look of an event that kLooks does not list. The accent turns red from 90 percent on:
    // "92%" is red, while "40%" and "3m" keep the indigo.
    CardLook look{percent && *percent >= 90 ? "#dc2626" : "#4f46e5", "•", "通知"};
    bool quota_block = false;
    Rows rows = Rows::Session;
    // The ids in the table are unique, so at most one entry matches and the loop needs no break.
    for (const auto& e : kLooks) {
        if (e.event != p.event) continue;
        look = e.look;
        quota_block = e.quota_block;
        rows = e.rows;
    }
    std::string body;
    // If elapsed does not read as a percentage the bar is dropped, and the account row below still
    // appears.
    if (quota_block && percent) body += quota_block_html(p, *percent, look.accent);
    std::string row_text;
    switch (rows) {
        case Rows::Account: row_text = row_html("账号", p.session_title); break;
        case Rows::AccountRemaining: row_text = row_html("账号", p.session_title) + row_html("剩余", p.elapsed); break;
        case Rows::Session:
            // The session row is written even when the title is blank; the project and time rows
            // need a value worth showing.
            row_text = row_html("会话", p.session_title);
            if (shown_value(p.project_path)) row_text += row_html("项目", p.project_path);
            if (shown_value(p.elapsed)) row_text += row_html("用时", p.elapsed);
            break;
        case Rows::None: break;
    }
    // The margin depends on what is already in the body: 0 for the first block, 16px below a quota
    // bar.
    if (!row_text.empty())
        body += fmt::format("<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" style=\"margin-top:{}\">{}</table>",
                            body.empty() ? "0" : "16px", row_text);
    const std::string preview = core::trim_unicode(p.message_preview);
    // Escaping comes before the line breaks are turned into <br>; the other way round the tags
    // themselves would be escaped and show up as text.
    if (!preview.empty())
        body += fmt::format(
            "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" style=\"margin-top:16px\"><tr>"
            "<td style=\"background:#f8f9fb;border-radius:6px;padding:14px 16px;font-size:13px;line-height:1.7;color:#374151\">{}</td>"
            "</tr></table>",
            core::replace_all(html_escape(preview), "\n", "<br>"));
    // A blank provider leaves the cell out altogether, and the header row then has only the symbol
    // and the heading.
    const std::string provider = core::trim_unicode(p.provider);
    const std::string provider_cell =
        provider.empty() ? ""
                         : fmt::format("<td align=\"right\" style=\"font-size:12px;color:rgba(255,255,255,0.85)\">{}</td>",
                                       html_escape(provider));
    const std::string heading = html_escape(look.heading);
    // The raw string is a fmt format, so a literal brace added to it must be doubled. Braces
    // inside the inserted values are not read again and come out as they are. The HTML comments
    // are part of the string and travel with the mail.
    return fmt::format(
        R"(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<!-- Both schemes declared, so mail clients do not force-invert the light card into an unreadable one. -->
<meta name="color-scheme" content="light dark">
<meta name="supported-color-schemes" content="light dark">
<title>{heading}</title>
</head>
<body style="margin:0;padding:0;background:#eef0f4;font-family:-apple-system,'Segoe UI',Arial,'Microsoft YaHei',sans-serif">
<table role="presentation" width="100%" cellpadding="0" cellspacing="0" style="background:#eef0f4;padding:24px 0"><tr><td align="center">
<table role="presentation" width="600" cellpadding="0" cellspacing="0" style="width:600px;max-width:100%;background:#ffffff;border-radius:10px;overflow:hidden">
<!-- The header colour carries the meaning: good or bad news at a glance. -->
<tr><td style="background:{accent};padding:18px 28px">
<table role="presentation" width="100%" cellpadding="0" cellspacing="0"><tr>
<!-- The symbol sits on a white circle so it stays legible on every header colour (clients without rounded corners show a square). -->
<td style="width:30px"><div style="width:30px;height:30px;border-radius:15px;background:#ffffff;color:{accent};font-size:16px;font-weight:bold;line-height:30px;text-align:center">{symbol}</div></td>
<td style="padding-left:12px;font-size:18px;font-weight:bold;color:#ffffff">{heading}</td>
{provider_cell}
</tr></table>
</td></tr>
<!-- The body blocks are separate tables so their column widths do not affect each other. -->
<tr><td style="padding:24px 28px 26px 28px">
{body}
</td></tr>
<tr><td style="background:#f8f9fb;border-top:1px solid #eceef2;padding:12px 28px">
<table role="presentation" width="100%" cellpadding="0" cellspacing="0"><tr>
<td style="font-size:12px;color:#9ca3af">Tarnlex</td>
<td align="right" style="font-size:12px;color:#9ca3af">{now}</td>
</tr></table>
</td></tr>
</table>
<!-- The line under the card tells the reader why the mail came, so it is not taken for spam. -->
<div style="font-size:11px;color:#9ca3af;text-align:center;padding-top:12px">这封邮件由你在 Tarnlex 中配置的通知渠道发出。<br>不想再收到可在「设置 → 通知」中关闭。</div>
</td></tr></table>
</body>
</html>
)",
        fmt::arg("heading", heading), fmt::arg("accent", look.accent), fmt::arg("symbol", look.symbol),
        fmt::arg("provider_cell", provider_cell), fmt::arg("body", body), fmt::arg("now", html_escape(now)));
}

}  // namespace tarnlex::notification
