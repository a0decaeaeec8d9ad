#pragma once
// Antigravity's conversations as the provider reads them: the step transcript
// brain/<id>/.system_generated/logs/transcript.jsonl and the per-conversation SQLite file
// conversations/<id>.db (opened read-only) under <home>/.gemini/antigravity-cli. Reads only.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "providers/records.h"

namespace tarnlex::providers::antigravity {

Result<std::filesystem::path> brain_dir();

struct AgyTranscriptEntry {
    std::uint64_t step_index = 0;
    std::string type;
    std::string created_at;
    std::string content;
};
// One transcript line; none when it is not an object of those keys with their types.
std::optional<AgyTranscriptEntry> parse_entry(std::string_view line);
// The user's words of a USER_INPUT content (request wrapper and metadata block removed), trimmed.
std::string strip_user_input(std::string_view content);
// The bytes of the first length-delimited field `number` of a Protocol Buffers message.
std::optional<std::string_view> proto_field(std::string_view message, std::uint64_t number);
// A file:// URL as a local path, or none.
std::optional<std::string> file_url_to_path(std::string_view url);

struct ConversationMetadata {
    std::optional<std::string> workspace;
    std::optional<std::string> stored_title;
};
std::optional<ConversationMetadata> read_metadata(const std::string& id);
std::vector<AgyTranscriptEntry> read_entries(const std::string& id);

Result<std::vector<CliSession>> list_sessions(const std::string& project_path, bool whole_store);
Result<std::optional<std::string>> latest_session(const std::string& project_path);
Result<bool> session_exists(const std::string& id);
std::vector<CliMessage> read_messages(const std::string& id);
std::uint64_t count_messages(const std::string& id);
std::optional<std::string> session_title(const std::string& id);
Result<std::string> export_markdown(const std::string& id);
Result<std::vector<ProviderSearchResult>> search(const std::string& query, std::size_t max_results);

}  // namespace tarnlex::providers::antigravity
