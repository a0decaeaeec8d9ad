#pragma once
// Whole export documents in memory: the Markdown document (front matter, title, one block per
// message) in its three forms, and the self-contained HTML page of a Claude conversation or of
// another tool's session. Writing them is the caller's.
#include <ctime>
#include <string>
#include <vector>

#include "transcripts/messages.h"

namespace tarnlex::transcripts::claude_session_export {

enum class MarkdownExport {
    Segment,   // one transcript from its last clear boundary
    Full,      // the whole /clear chain, to a chosen file
    Compress,  // the whole chain, to the temporary compression folder
};

struct MarkdownDocument {
    MarkdownExport kind = MarkdownExport::Segment;
    std::string title;
    std::string project_path;
    std::string claude_session_id;
    std::vector<std::string> chain;  // Full and Compress
    std::string source_note;         // Full and Compress
    std::string export_time;         // "%Y年%m月%d日 %H:%M:%S"
};
std::string build_markdown_document(const MarkdownDocument& doc, const std::vector<SessionMessage>& messages);

enum class HtmlPage {
    Claude,    // clear separators drawn as rules, the full style sheet
    Provider,  // every message a block, the assistant labelled with the tool's name
};

struct HtmlDocument {
    HtmlPage kind = HtmlPage::Claude;
    std::string title;
    std::string project_path;
    std::string footer_id;  // the Claude session id, or the tool's session reference
    std::string assistant_label = "Assistant";
    std::string export_time;  // "%Y-%m-%d %H:%M:%S"
};
std::string build_html_page(const HtmlDocument& doc, const std::vector<SessionMessage>& messages);

}  // namespace tarnlex::transcripts::claude_session_export
