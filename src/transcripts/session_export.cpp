/*
 * Exports a Claude session as Markdown or HTML. The segment export reads a single transcript and
 * keeps what follows the last clear marker; the others first resolve the session's chain through
 * the database and gather the messages of all its parts. Each fills a document description, has it
 * rendered to one string, and writes that string to the chosen path or, for the compress export,
 * to a generated name in a private temporary folder. Errors of any step end the export and are
 * passed to the caller.
 */
#include "transcripts/session_export.h"

#include <cwctype>
#include <fmt/format.h>
#include <locale.h>

#include "core/files.h"
#include "core/local_time.h"
#include "core/private_temp.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "core/text.h"
#include "transcripts/clear_chain.h"
#include "transcripts/export_documents.h"
#include "transcripts/location.h"
#include "transcripts/transcript_reader.h"

namespace fs = std::filesystem;

namespace tarnlex::transcripts::claude_session_export {

namespace {

// Created on first use and kept for the life of the process. It is null when the system has no
// such locale, and callers must then fall back to the current one.
locale_t export_name_ctype() {
    static locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

// The code point of the valid UTF-8 character at text[i] and its length.
std::pair<char32_t, std::size_t> export_code_point_at(std::string_view text, std::size_t i) {
    // The lead byte gives the length and, after masking, the top bits; each following byte adds
    // six. For the bytes C3 A9 the length is 2, the mask 0x1F leaves 3, and 3 * 64 + 0x29 is 0xE9.
    // Input that isn't valid UTF-8 would give a wrong length, so callers repair it first.
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? lead : lead & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len && i + k < text.size(); ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    return {cp, len};
}

struct ChainExport {
    std::vector<std::string> chain;
    claude_sessions::ChainMessages gathered;
};

// The chain has to be resolved first, since it decides which sessions' messages are collected.
// Both results are returned because the Markdown document names the chain as well.
Fallible<ChainExport> gather_chain(database::Database& db, const ExportRequest& r) {
    ChainExport out;
    out.chain = TRY(claude_sessions::resolve_session_chain(db, r.projects_dir, r.project_path, r.claude_session_id));
    out.gathered = TRY(claude_sessions::collect_chain_messages(db, out.chain, r.projects_dir, r.project_path));
    return out;
}

std::string chain_markdown(MarkdownExport kind, const ExportRequest& r, const ChainExport& c) {
    MarkdownDocument doc;
    doc.kind = kind;
    doc.title = r.session_title;
    doc.project_path = r.project_path;
    doc.claude_session_id = r.claude_session_id;
    doc.chain = c.chain;
    doc.source_note = c.gathered.source_note;
    doc.export_time = core::local_time_text(std::time(nullptr), "%Y年%m月%d日 %H:%M:%S");
    return build_markdown_document(doc, c.gathered.messages);
}

}  // namespace

nlohmann::ordered_json to_json(const ExportFullResult& result) { return core::record_json(result); }
core::RecordType record_type(const ExportFullResult*) { return core::record_type_of<ExportFullResult>("ExportFullResult"); }

// Searches from the back, so the last clear marker counts, and keeps that marker as the first
// message. With five messages and markers at 1 and 3, messages 0 to 2 are erased and 3 and 4
// remain. Without a marker all are returned.
std::vector<SessionMessage> current_segment(std::vector<SessionMessage> messages) {
    for (std::size_t i = messages.size(); i-- > 0;) {
        if (messages[i].role == "system" && messages[i].content == kClearedMarker) {
            messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    return messages;
}

// Needs no database because it doesn't follow the chain. The document's kind is left at its
// default, and nothing is written when the transcript is missing or has no messages.
Fallible<void> export_markdown_segment(const ExportRequest& r, const fs::path& save_path) {
    auto path = TRY(claude_sessions::find_session_jsonl(r.projects_dir, r.project_path, r.claude_session_id));
    if (!path) return std::unexpected(core::say("providers.no_transcript", "未找到会话 JSONL 文件"));
    auto messages = current_segment(TRY(claude_sessions::parse_transcript_messages(*path)));
    if (messages.empty()) return std::unexpected(core::say("providers.no_messages", "会话中没有消息"));
    MarkdownDocument doc;
    doc.title = r.session_title;
    doc.project_path = r.project_path;
    doc.claude_session_id = r.claude_session_id;
    doc.export_time = core::local_time_text(std::time(nullptr), "%Y年%m月%d日 %H:%M:%S");
    return write_export_file(save_path, build_markdown_document(doc, messages));
}

Fallible<ExportFullResult> export_markdown_full(database::Database& db, const ExportRequest& r,
                                                const fs::path& save_path) {
    auto c = TRY(gather_chain(db, r));
    TRY(write_export_file(save_path, chain_markdown(MarkdownExport::Full, r, c)));
    // Reached only after the file was written; the count is that of the gathered messages over the
    // whole chain.
    return ExportFullResult{c.gathered.source_note, c.gathered.messages.size()};
}

Fallible<std::string> export_markdown_temp(database::Database& db, const ExportRequest& r) {
    auto c = TRY(gather_chain(db, r));
    return write_compress_export(r.session_title, chain_markdown(MarkdownExport::Compress, r, c));
}

Fallible<void> export_html(database::Database& db, const ExportRequest& r, const fs::path& save_path) {
    auto c = TRY(gather_chain(db, r));
    HtmlDocument doc;
    doc.kind = HtmlPage::Claude;
    doc.title = r.session_title;
    doc.project_path = r.project_path;
    doc.footer_id = r.claude_session_id;
    doc.export_time = core::local_time_text(std::time(nullptr), "%Y-%m-%d %H:%M:%S");
    return write_export_file(save_path, build_html_page(doc, c.gathered.messages));
}

// The text is written through the atomic writer, and a failure is wrapped in a message that
// carries its reason.
Fallible<void> write_export_file(const fs::path& path, std::string_view text) {
    if (auto written = core::write_file_atomic(path, text); !written)
        return std::unexpected(core::say("files.file_unwritten", "写入文件失败: {reason}", {written.error()}));
    return {};
}

// Turns each character that is neither a letter, a digit nor "-" into one "_", however many bytes
// it has: "Fix: bug 1" becomes "Fix__bug_1", followed by the time stamp. Slashes are replaced too,
// so a title can't lead to another folder.
std::string compress_export_file_name(const std::string& session_title, std::time_t now) {
    // Invalid bytes are replaced first because the decoder below relies on valid UTF-8.
    const std::string title = core::lossy_utf8(session_title);
    std::string name;
    for (std::size_t i = 0; i < title.size();) {
        auto [cp, len] = export_code_point_at(title, i);
        const auto wc = static_cast<wint_t>(cp);
        const bool keep =
            cp == U'-' || (export_name_ctype() ? ::iswalnum_l(wc, export_name_ctype()) : std::iswalnum(wc));
        if (keep) name.append(title, i, len);
        else name += '_';
        i += len;
    }
    return fmt::format("{}_{}.md", name, core::local_time_text(now, "%Y%m%d_%H%M%S"));
}

// Writes under a temporary name and then renames within the same folder, so the final name never
// shows a half-written file. The returned path is made valid UTF-8 for the caller.
Fallible<std::string> write_compress_export(const std::string& session_title, std::string_view text) {
    // Inside the per-user 0700 temporary folder: a shared /tmp name another user could claim first.
    auto dir = core::private_temp_subdir("tarnlex-compress");
    if (!dir) return std::unexpected(core::say("transcripts.temp_dir_uncreated", "创建临时目录失败: {reason}", {dir.error()}));
    const fs::path target = *dir / compress_export_file_name(session_title, std::time(nullptr));
    auto staged = core::write_private_temp_file(*dir, ".export-", ".tmp", text);
    if (!staged) return std::unexpected(core::say("transcripts.temp_unwritten", "写入临时文件失败: {reason}", {staged.error()}));
    std::error_code ec;
    fs::rename(*staged, target, ec);
    if (ec) {
        // A separate error code keeps the cleanup from overwriting the rename's reason, which is
        // reported next.
        std::error_code ignored;
        fs::remove(*staged, ignored);
        return std::unexpected(core::say("transcripts.temp_unwritten", "写入临时文件失败: {reason}", {ec.message()}));
    }
    return core::lossy_utf8(target.string());
}

}  // namespace tarnlex::transcripts::claude_session_export
