/*
 * Turns one session message into Markdown or HTML, and its time into a fixed-zone form. The
 * Markdown path cleans the text, then appends heading, time and body to the caller's string. The
 * HTML path escapes the whole text before splitting it into lines and does not clean it, so a
 * caller who wants that runs clean_cli_markup first.
 */
#include "transcripts/export_render.h"

#include <array>
#include <ctime>

#include "core/text.h"
#include "core/rfc3339.h"

namespace tarnlex::transcripts::claude_session_export {

namespace {

constexpr std::int64_t kExportOffsetSeconds = 8 * 3600;

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }


// Inserts label and code as they are, so both must be escaped already; render_message_html cuts
// them from escaped text.
void append_code_block(std::string& out, std::string_view label, std::string_view code) {
    out += R"(<pre><div class="code-header"><span class="code-dot"></span><span class="code-dot"></span>)"
           R"(<span class="code-dot"></span>)";
    out += label.empty() ? std::string_view("code") : label;
    out += "</div><code>";
    out += code;
    out += "</code></pre>";
}

}  // namespace

std::string clean_cli_markup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\x1b') {
            out += text[i];
            continue;
        }
        // In "\x1b[31mred" the steps pass '[', "31" and the closing 'm', leaving "red". An escape
        // byte with no '[' after it goes alone; a sequence with no closing letter takes the rest
        // of the text.
        if (i + 1 < text.size() && text[i + 1] == '[') {
            ++i;
            while (i + 1 < text.size() && !is_ascii_letter(text[i + 1])) ++i;
            if (i + 1 < text.size()) ++i;
        }
    }
    static constexpr std::array<std::string_view, 6> kTags = {"local-command-stdout", "local-command-caveat",
                                                              "command-name",         "command-message",
                                                              "command-args",         "system-reminder"};
    // Only the bare forms match: a tag with attributes stays. Tags go before newline runs are
    // shortened and the ends trimmed, since removing them can leave new blank stretches.
    for (auto tag : kTags) {
        out = core::replace_all(out, "<" + std::string(tag) + ">", "");
        out = core::replace_all(out, "</" + std::string(tag) + ">", "");
    }
    while (out.find("\n\n\n") != std::string::npos) out = core::replace_all(out, "\n\n\n", "\n\n");
    return core::trim(out);
}

void render_message_markdown(std::string& out, const SessionMessage& message) {
    out += "### ";
    out += message.role == "human" ? "用户" : message.role == "system" ? "系统" : "助手";
    if (message.timestamp) {
        out += "  `";
        out += format_export_time(*message.timestamp);
        out += '`';
    }
    out += "\n\n";
    const std::string content = clean_cli_markup(message.content);
    if (message.role == "assistant") {
        out += "```\n";
        out += content;
        // The closing fence must start a line of its own; even empty content gets this newline.
        if (!content.ends_with('\n')) out += '\n';
        out += "```\n\n";
    } else {
        out += content;
        out += "\n\n";
    }
}

std::string render_message_html(std::string_view content) {
    const std::string escaped = html_escape(content);
    std::string out;
    out.reserve(escaped.size() + 64);
    bool in_code = false;
    std::string label;
    std::string code;
    std::string_view rest = escaped;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with("```")) {
            if (!in_code) {
                in_code = true;
                label = core::trim(line.substr(3));
                code.clear();
            } else {
                append_code_block(out, label, code);
                in_code = false;
            }
        } else if (in_code) {
            // Put before a line rather than after it, so "a" and "b" give "a\nb" with no newline
            // at the end.
            if (!code.empty()) code += '\n';
            code += line;
        } else {
            bool open = false;
            for (char c : line) {
                if (c != '`') {
                    out += c;
                    continue;
                }
                out += open ? "</code>" : "<code>";
                open = !open;
            }
            // An unpaired backquote is closed at the line's end, so inline code never spans lines
            // and the tags stay balanced.
            if (open) out += "</code>";
            out += '\n';
        }
    }
    if (in_code && !code.empty()) append_code_block(out, label, code);
    return out;
}

std::string format_export_time(std::string_view timestamp) {
    const std::string trimmed = core::trim(timestamp);
    if (auto ns = core::parse_rfc3339_ns(trimmed)) {
        std::int64_t seconds = *ns / 1'000'000'000;
        // Division rounds toward zero, so a time before 1970 with a fraction needs one second
        // less: -1 ns gives 0, then -1, the last second of 1969 in UTC.
        if (*ns % 1'000'000'000 < 0) --seconds;
        // Shifting first and reading the result as UTC avoids the machine's zone: 20:00 UTC
        // becomes 04:00 the next day.
        const auto shifted = static_cast<std::time_t>(seconds + kExportOffsetSeconds);
        std::tm tm{};
        ::gmtime_r(&shifted, &tm);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
        return buf;
    }
    if (trimmed.size() > 18 && trimmed[10] == 'T') {
        // The first 19 characters, not bytes: the words after the time may be in any script.
        std::string head(core::utf8_prefix(trimmed, 19));
        // No zone shift on this path: "2024-01-02T03:04:05 x" becomes "2024-01-02 03:04:05".
        for (char& c : head)
            if (c == 'T') c = ' ';
        return head;
    }
    return trimmed;
}

}  // namespace tarnlex::transcripts::claude_session_export
