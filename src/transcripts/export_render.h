#pragma once
// The pieces every transcript export is made of: command-line markup cleaned out of a message,
// one message as a Markdown block or as HTML, HTML escaping and the export time form (always
// shown at +08:00, whatever the machine's zone). Pure functions.
#include <string>
#include <string_view>

#include "core/text.h"
#include "transcripts/messages.h"

namespace tarnlex::transcripts::claude_session_export {

// Terminal escape sequences and the tool's command tags dropped (their text kept), runs of
// blank lines shortened to one, white space trimmed.
std::string clean_cli_markup(std::string_view text);

// "### 用户|系统|助手" (and the time in backquotes), the cleaned text; an assistant's text fenced.
void render_message_markdown(std::string& out, const SessionMessage& message);

// The escaped text line by line: fenced blocks as code blocks with a header, backquote pairs
// as inline code.
std::string render_message_html(std::string_view content);

using core::html_escape;

// An RFC 3339 time as "%Y-%m-%d %H:%M:%S" at +08:00; other texts cut to their first 19
// characters when they look like a date-time, else returned trimmed.
std::string format_export_time(std::string_view timestamp);

}  // namespace tarnlex::transcripts::claude_session_export
