#pragma once
// The transcript export commands' work: gather the messages (one transcript's current segment,
// or the whole /clear chain with the archive), build the Markdown document or the HTML page and
// write it, to the user's chosen path or to the per-user "tarnlex-compress" folder.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/record_json.h"
#include "transcripts/messages.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::transcripts::claude_session_export {

struct ExportFullResult {
    std::string source;
    std::uint64_t message_count = 0;
};
constexpr auto fields_of(const ExportFullResult*) {
    using R = ExportFullResult;
    return std::tuple{core::field("source", &R::source), core::field("message_count", &R::message_count)};
}
nlohmann::ordered_json to_json(const ExportFullResult& result);

// What one export is about.
struct ExportRequest {
    std::filesystem::path projects_dir;
    std::string project_path;
    std::string claude_session_id;
    std::string session_title;
};

// The messages from the transcript's last in-file clear boundary on (that marker included).
std::vector<SessionMessage> current_segment(std::vector<SessionMessage> messages);

// export_session_markdown: one transcript, no chain, no archive.
Fallible<void> export_markdown_segment(const ExportRequest& request, const std::filesystem::path& save_path);
// export_session_markdown_full.
Fallible<ExportFullResult> export_markdown_full(database::Database& db, const ExportRequest& request,
                                                const std::filesystem::path& save_path);
// export_session_markdown_temp: the path of the new file in the compression folder.
Fallible<std::string> export_markdown_temp(database::Database& db, const ExportRequest& request);
// export_session_html.
Fallible<void> export_html(database::Database& db, const ExportRequest& request,
                           const std::filesystem::path& save_path);

// Writes a finished document to the user's path: complete or not at all (temporary file and
// rename), "写入文件失败: {e}" otherwise.
Fallible<void> write_export_file(const std::filesystem::path& path, std::string_view text);

// "<title: Unicode letters, digits and '-' kept, anything else '_'>_<%Y%m%d_%H%M%S>.md".
std::string compress_export_file_name(const std::string& session_title, std::time_t now);
// The document as that file in <private temp>/tarnlex-compress (a per-user 0700 folder, the
// file 0600, staged and renamed so a same-named file is replaced whole); answers its path.
Fallible<std::string> write_compress_export(const std::string& session_title, std::string_view text);

}  // namespace tarnlex::transcripts::claude_session_export
