#pragma once
// What the stores that keep one JSON-lines file per session in a folder per project share
// (CodeBuddy, Pi): the project folder lookup, the filtered record reader and the clone writer.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "providers/records.h"

namespace tarnlex::providers {

// The folder `name` under root; else the first listed folder whose name equals it ignoring ASCII
// case, or contains it and is at most twice as long; none when root is missing or unlistable.
std::optional<std::filesystem::path> find_project_folder(const std::filesystem::path& root, std::string_view name);

// A session file with its last-write time as the listing saw it (the oldest time when unreadable).
struct ListedFile {
    std::filesystem::path path;
    std::filesystem::file_time_type modified;
};
// Appends the "*.jsonl" entries of a folder in listing order (nothing when it cannot be listed).
void collect_jsonl_files(const std::filesystem::path& folder, std::vector<ListedFile>& out);
// Newest first by last-write time, equal times in listing order.
void sort_files_newest_first(std::vector<ListedFile>& files);
// The folders directly under root, in listing order; Io error when root cannot be listed.
Result<std::vector<std::filesystem::path>> list_folders(const std::filesystem::path& root);

// The session files a listing reads, newest first: those of the project's folder (none when it
// has none) or, for a blank project path, of every folder; the newest 30 when `keep_newest_only`.
// Empty when root is missing; Io error when root cannot be listed for a whole-store listing.
Result<std::vector<ListedFile>> listed_session_files(const std::filesystem::path& root, std::string_view folder_name,
                                                     bool whole_store, bool keep_newest_only);

// What a listing reads from one session file.
struct SessionFileFacts {
    std::string id;
    std::optional<std::string> cwd;
    std::optional<std::string> title;
    std::optional<std::string> created_at;  // none: the file's last-write time
    std::uint32_t message_count = 0;
};
// A listing's rows (the files of listed_session_files) newest first: the project path asked for,
// or for a whole-store listing the session's recorded folder; a file `facts_of` answers none for
// is passed over.
using FactsOf = std::function<std::optional<SessionFileFacts>(const std::filesystem::path& file)>;
Result<std::vector<CliSession>> list_session_rows(const std::filesystem::path& root, std::string_view provider_id,
                                                  const std::string& project_path, std::string_view folder_name,
                                                  bool keep_newest_only, const FactsOf& facts_of);

// The id of the project folder's newest session file by last-write time (the first of equal
// times), as `id_of` names it; files it names none are passed over. None without that folder.
using SessionIdOf = std::function<std::optional<std::string>(const std::filesystem::path& file)>;
std::optional<std::string> newest_session(const std::filesystem::path& root, std::string_view folder_name,
                                          const SessionIdOf& id_of);

// Adds one record's usage to a session's totals; an optional figure is present once any part had it.
void add_usage(TokenUsage& total, const TokenUsage& part);

// Calls `on_record` with each JSON record of the file in order; lines that are not UTF-8, blank,
// not JSON or (when max_line_bytes is given) longer are skipped. Io error when it cannot be opened.
// `on_record` answers false to stop reading.
Result<void> for_each_record(const std::filesystem::path& path, std::optional<std::size_t> max_line_bytes,
                             const std::function<bool(const nlohmann::json&)>& on_record);

// The usages `usage_of` finds in the file's records, added up; none when it found none. Io error
// when the file cannot be opened.
using UsageOf = std::function<std::optional<TokenUsage>(const nlohmann::json& record)>;
Result<std::optional<TokenUsage>> total_usage(const std::filesystem::path& file, const UsageOf& usage_of);

// One search over the "*.jsonl" files in every folder under root, in listing order: each
// "message" record whose text (`text_of`) holds the query ignoring Unicode case (lines over the
// search limit skipped) is a hit, which `result_of` turns into a result or passes over (none).
// At most max_results; none when root is missing or the query is empty.
struct SearchHit {
    const std::filesystem::path& folder;
    const std::filesystem::path& file;
    const nlohmann::json& record;
    std::string excerpt;
};
using TextOf = std::function<std::optional<std::string>(const nlohmann::json& record)>;
using ResultOf = std::function<std::optional<ProviderSearchResult>(const SearchHit& hit)>;
Result<std::vector<ProviderSearchResult>> search_session_files(const std::filesystem::path& root, const std::string& query,
                                                               std::size_t max_results, const TextOf& text_of,
                                                               const ResultOf& result_of);

// The messages as Markdown sections: "## 用户" for the user ("human"), "## <assistant>" for the
// others, the time in full-width brackets when known, then the text.
std::string markdown_sections(const std::vector<CliMessage>& messages, std::string_view assistant);

// Writes a copy of source at target: unreadable and blank lines dropped, non-JSON lines kept as
// they are, JSON lines passed through `rewrite` and written compact with keys in byte order. The
// copy is written under a temporary name and renamed into place, so a failure leaves nothing.
Result<void> clone_jsonl(const std::filesystem::path& source, const std::filesystem::path& target,
                         const std::function<void(nlohmann::json&)>& rewrite);

}  // namespace tarnlex::providers
