/*
 * Finds, lists, reads, searches and copies session files kept as JSON lines in one folder per
 * project. Listing goes from a root to folders, to files with their times, to rows; what a record
 * means comes in through callbacks such as facts_of, usage_of and text_of. Totals and search read
 * through for_each_record, which passes over bad lines and takes a read failure as the end, while
 * clone_jsonl reads lines itself because a copy must keep text it cannot parse and must fail when
 * reading fails. No state is held between calls.
 */
#include "providers/jsonl_store.h"

#include <algorithm>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/json_utils.h"
#include "core/text.h"
#include "providers/json_lines.h"
#include "providers/limits.h"
#include "providers/file_times.h"
#include "providers/line_reader.h"
#include "providers/session_listing.h"
#include "providers/text_helpers.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tarnlex::providers {

std::optional<fs::path> find_project_folder(const fs::path& root, std::string_view name) {
    std::error_code ec;
    // A project path such as "/.." encodes to "..": a name that is no folder of the store's own
    // would lead out of it.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) return std::nullopt;
    if (!fs::exists(root, ec)) return std::nullopt;
    // The exact name is tried before the scan, so a looser match listed earlier cannot win over
    // it.
    if (fs::is_directory(root / name, ec)) return root / name;
    const std::string lower_name = core::ascii_lower(name);
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (!it->is_directory(type_ec)) continue;
        const std::string folder = core::lossy_utf8(it->path().filename().string());
        // Equality ignores ASCII case, containment does not. The length bound keeps a short name
        // from matching a much longer folder: "app" accepts "my-app" (6 bytes, limit 6) but not
        // "my-apps" (7).
        if (core::ascii_lower(folder) == lower_name ||
            (folder.find(name) != std::string::npos && folder.size() <= 2 * name.size()))
            return it->path();
    }
    return std::nullopt;
}

void collect_jsonl_files(const fs::path& folder, std::vector<ListedFile>& out) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != ".jsonl") continue;
        std::error_code time_ec;
        auto modified = it->last_write_time(time_ec);
        // An unreadable time becomes the smallest value, which puts the file last in a
        // newest-first order instead of dropping it.
        out.push_back({it->path(), time_ec ? fs::file_time_type::min() : modified});
    }
}

void sort_files_newest_first(std::vector<ListedFile>& files) {
    std::stable_sort(files.begin(), files.end(), [](const ListedFile& a, const ListedFile& b) { return a.modified > b.modified; });
}

Result<std::vector<fs::path>> list_folders(const fs::path& root) {
    std::vector<fs::path> folders;
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return std::unexpected(AppError::io(ec.message()));
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_directory(type_ec)) folders.push_back(it->path());
    }
    return folders;
}

Result<std::vector<ListedFile>> listed_session_files(const fs::path& root, std::string_view folder_name,
                                                     bool whole_store, bool keep_newest_only) {
    std::vector<ListedFile> files;
    std::error_code ec;
    if (!fs::exists(root, ec)) return files;
    std::vector<fs::path> folders;
    if (whole_store) {
        folders = TRY(list_folders(root));
    } else if (auto folder = find_project_folder(root, folder_name)) {
        folders.push_back(*folder);
    }
    for (const auto& folder : folders) collect_jsonl_files(folder, files);
    sort_files_newest_first(files);
    // The cut comes after the sort, so the oldest files go. It also comes before list_session_rows
    // asks for facts, so files without facts still use up places in the limit.
    if (keep_newest_only && files.size() > limits::kProjectListLimit) files.resize(limits::kProjectListLimit);
    return files;
}

Result<std::vector<CliSession>> list_session_rows(const fs::path& root, std::string_view provider_id,
                                                  const std::string& project_path, std::string_view folder_name,
                                                  bool keep_newest_only, const FactsOf& facts_of) {
    const bool whole_store = !has_text(project_path);
    std::vector<CliSession> rows;
    for (const auto& file : TRY(listed_session_files(root, folder_name, whole_store, keep_newest_only))) {
        auto facts = facts_of(file.path);
        if (!facts) continue;
        CliSession row;
        row.id = std::move(facts->id);
        row.provider_id = provider_id;
        row.project_path = whole_store ? facts->cwd.value_or("") : project_path;
        row.title = std::move(facts->title);
        row.updated_at = local_time_or_empty(file_modified_time(file.path));
        // Falls back on the updated_at set just above, so this line must stay after it.
        row.created_at = facts->created_at.value_or(row.updated_at);
        row.message_count = facts->message_count;
        row.file_path = core::lossy_utf8(file.path.string());
        rows.push_back(std::move(row));
    }
    sort_newest_first(rows);
    return rows;
}

std::optional<std::string> newest_session(const fs::path& root, std::string_view folder_name, const SessionIdOf& id_of) {
    auto folder = find_project_folder(root, folder_name);
    if (!folder) return std::nullopt;
    std::vector<ListedFile> files;
    collect_jsonl_files(*folder, files);
    std::optional<std::string> best;
    fs::file_time_type best_time;
    for (const auto& f : files) {
        auto id = id_of(f.path);
        if (!id) continue;
        // The test of best lets the first named file in without a comparison, since best_time
        // holds no file's time yet; the strict > then keeps the earlier listed of two equal times.
        if (!best || f.modified > best_time) {
            best = std::move(id);
            best_time = f.modified;
        }
    }
    return best;
}

Result<std::optional<TokenUsage>> total_usage(const fs::path& file, const UsageOf& usage_of) {
    TokenUsage total;
    // Tells usages that add up to zero from no usage at all, which total alone cannot show.
    bool counted = false;
    TRY(for_each_record(file, std::nullopt, [&](const json& record) {
        if (auto usage = usage_of(record)) {
            add_usage(total, *usage);
            counted = true;
        }
        return true;
    }));
    if (!counted) return std::optional<TokenUsage>();
    return std::optional<TokenUsage>(total);
}

Result<std::vector<ProviderSearchResult>> search_session_files(const fs::path& root, const std::string& query,
                                                               std::size_t max_results, const TextOf& text_of,
                                                               const ResultOf& result_of) {
    std::vector<ProviderSearchResult> results;
    const std::string lower_query = core::unicode_lower(query);
    // An empty query has to stop here: find would report it at position 0 of every text.
    if (!path_exists(root) || lower_query.empty()) return results;
    for (const auto& folder : TRY(list_folders(root))) {
        std::error_code ec;
        for (fs::directory_iterator file(folder, ec), end; !ec && file != end; file.increment(ec)) {
            if (!file->path().filename().string().ends_with(".jsonl")) continue;
            // Carries the limit out of the callback, whose false ends only the current file;
            // without it the search would go on with the next one. A file that cannot be opened is
            // passed over, its error discarded.
            bool done = false;
            (void)for_each_record(file->path(), limits::kSearchLineMaxBytes, [&](const json& record) {
                if (!type_is(record, "message")) return true;
                auto text = text_of(record);
                if (!text || core::unicode_lower(*text).find(lower_query) == std::string::npos) return true;
                // The hit refers to the loop's folder, path and record, so result_of must copy
                // whatever it wants to keep.
                auto result = result_of({folder, file->path(), record, window_excerpt(*text, lower_query)});
                if (!result) return true;
                results.push_back(std::move(*result));
                done = results.size() >= max_results;
                return !done;
            });
            if (done) return results;
        }
    }
    return results;
}

void add_usage(TokenUsage& total, const TokenUsage& part) {
    total.input_tokens += part.input_tokens;
    total.output_tokens += part.output_tokens;
    // value_or(0) starts a figure at its first appearance: none plus 5 gives 5, then plus 3 gives
    // 8, while a part without it leaves the total as it was.
    if (part.cache_creation_tokens)
        total.cache_creation_tokens = total.cache_creation_tokens.value_or(0) + *part.cache_creation_tokens;
    if (part.cache_read_tokens) total.cache_read_tokens = total.cache_read_tokens.value_or(0) + *part.cache_read_tokens;
    if (part.cost_usd) total.cost_usd = total.cost_usd.value_or(0) + *part.cost_usd;
}

Result<void> for_each_record(const fs::path& path, std::optional<std::size_t> max_line_bytes,
                             const std::function<bool(const json&)>& on_record) {
    auto reader = TRY(LineReader::open(path));
    while (true) {
        auto line = reader.next();
        if (!line || !*line) break;  // a read failure ends the file as the end would
        const auto text = **line;
        // Length and encoding are checked before parsing, so a line over the limit costs no parse;
        // one of exactly max_line_bytes is still read.
        if ((max_line_bytes && text.size() > *max_line_bytes) || !core::is_valid_utf8(text)) continue;
        auto record = parse_json_line(text);
        if (record.is_null()) continue;
        if (!on_record(record)) break;
    }
    return {};
}

std::string markdown_sections(const std::vector<CliMessage>& messages, std::string_view assistant) {
    std::string md;
    for (const auto& m : messages) {
        const std::string_view label = m.role == "human" ? "用户" : assistant;
        md += m.timestamp ? fmt::format("## {}（{}）\n\n", label, *m.timestamp) : fmt::format("## {}\n\n", label);
        md += m.content + "\n\n";
    }
    return md;
}

Result<void> clone_jsonl(const fs::path& source, const fs::path& target, const std::function<void(json&)>& rewrite) {
    auto reader = TRY(LineReader::open(source));
    std::string copy;
    while (true) {
        // A read failure must end the clone here; taken as the end of the file, it would leave a
        // shortened copy that looks complete.
        auto line = TRY(reader.next());
        if (!line) break;
        const auto text = *line;
        if (!core::is_valid_utf8(text) || core::trim(text).empty()) continue;
        // Parsed directly rather than with parse_json_line, which answers null both for broken
        // text and for a literal null; here the first is copied as it is and the second goes to
        // rewrite.
        auto record = core::parse_json(text);
        if (record.is_discarded()) {
            copy += text;
        } else {
            rewrite(record);
            // dump_json finishes before anything is appended, so when it throws, copy is unchanged
            // and the line's original text goes in instead.
            try {
                copy += core::dump_json(record);  // std::map keys: ascending byte order
            } catch (const json::exception&) {
                copy += text;
            }
        }
        copy += '\n';
    }
    // Nothing is written to target before this point, as the whole copy is built in memory first.
    if (auto written = core::write_file_atomic(target, copy); !written) return std::unexpected(AppError::io(written.error()));
    return {};
}

}  // namespace tarnlex::providers
