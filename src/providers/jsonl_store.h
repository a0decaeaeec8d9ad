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

// Adds one record's usage to a session's totals; an optional figure is present once any part had it.
void add_usage(TokenUsage& total, const TokenUsage& part);

// Calls `on_record` with each JSON record of the file in order; lines that are not UTF-8, blank,
// not JSON or (when max_line_bytes is given) longer are skipped. Io error when it cannot be opened.
// `on_record` answers false to stop reading.
Result<void> for_each_record(const std::filesystem::path& path, std::optional<std::size_t> max_line_bytes,
                             const std::function<bool(const nlohmann::json&)>& on_record);

// Writes a copy of source at target: unreadable and blank lines dropped, non-JSON lines kept as
// they are, JSON lines passed through `rewrite` and written compact with keys in byte order. The
// copy is written under a temporary name and renamed into place, so a failure leaves nothing.
Result<void> clone_jsonl(const std::filesystem::path& source, const std::filesystem::path& target,
                         const std::function<void(nlohmann::json&)>& rewrite);

}  // namespace tarnlex::providers
