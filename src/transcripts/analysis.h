#pragma once
// The summary of one Claude Code transcript: message counts, time span, key topics, files
// written and edited, shell commands run. Reads the file once, streaming; changes nothing.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/record_json.h"

namespace tarnlex::transcripts::claude_session_analysis {

struct SessionSummary {
    std::vector<std::string> files_modified;   // Edit calls not also written, distinct, sorted
    std::vector<std::string> files_created;    // Write calls, distinct, sorted
    std::vector<std::string> commands_executed;  // Bash calls, file order, the last 20
    std::vector<std::string> key_topics;       // first lines of the first ten user texts
    std::uint32_t total_messages = 0;
    std::uint32_t human_messages = 0;
    std::uint32_t assistant_messages = 0;
    std::uint32_t tool_use_count = 0;
    std::optional<std::string> first_message_at;
    std::optional<std::string> last_message_at;
    bool operator==(const SessionSummary&) const = default;
};
constexpr auto fields_of(const SessionSummary*) {
    using S = SessionSummary;
    using core::field;
    return std::tuple{field("files_modified", &S::files_modified),
                      field("files_created", &S::files_created),
                      field("commands_executed", &S::commands_executed),
                      field("key_topics", &S::key_topics),
                      field("total_messages", &S::total_messages),
                      field("human_messages", &S::human_messages),
                      field("assistant_messages", &S::assistant_messages),
                      field("tool_use_count", &S::tool_use_count),
                      field("first_message_at", &S::first_message_at),
                      field("last_message_at", &S::last_message_at)};
}
constexpr std::string_view record_name(const SessionSummary*) { return "SessionSummary"; }
nlohmann::ordered_json to_json(const SessionSummary& summary);

// Fails with the system's text when the file cannot be opened or read (invalid UTF-8 included);
// blank and non-JSON lines are skipped. A file both edited and written counts as created.
Fallible<SessionSummary> analyze_session(const std::filesystem::path& transcript);

// Every Edit and Write of the assistant, grouped by file in order of first appearance.
struct FileEditChange {
    std::string old_string;
    std::string new_string;
};
constexpr auto fields_of(const FileEditChange*) {
    return std::tuple{core::field("old_string", &FileEditChange::old_string), core::field("new_string", &FileEditChange::new_string)};
}
struct FileWriteChange {
    std::string content;
};
constexpr auto fields_of(const FileWriteChange*) { return std::tuple{core::field("content", &FileWriteChange::content)}; }
struct FileChangeGroup {
    std::string file_path;
    std::vector<FileEditChange> edits;
    std::vector<FileWriteChange> writes;
};
constexpr auto fields_of(const FileChangeGroup*) {
    using G = FileChangeGroup;
    return std::tuple{core::field("file_path", &G::file_path), core::field("edits", &G::edits), core::field("writes", &G::writes)};
}
struct SessionFileChanges {
    std::vector<FileChangeGroup> files;
    std::uint32_t total_edits = 0;
    std::uint32_t total_writes = 0;
};
constexpr auto fields_of(const SessionFileChanges*) {
    using C = SessionFileChanges;
    return std::tuple{core::field("files", &C::files), core::field("total_edits", &C::total_edits),
                      core::field("total_writes", &C::total_writes)};
}
nlohmann::ordered_json to_json(const SessionFileChanges& changes);
Fallible<SessionFileChanges> collect_file_changes(const std::filesystem::path& transcript);

}  // namespace tarnlex::transcripts::claude_session_analysis
