#include "providers/jsonl_store.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/json_utils.h"
#include "core/text.h"
#include "providers/json_lines.h"
#include "providers/limits.h"
#include "providers/line_reader.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tarnlex::providers {

std::optional<fs::path> find_project_folder(const fs::path& root, std::string_view name) {
    std::error_code ec;
    // A project path such as "/.." encodes to "..": a name that is no folder of the store's own
    // would lead out of it.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) return std::nullopt;
    if (!fs::exists(root, ec)) return std::nullopt;
    if (fs::is_directory(root / name, ec)) return root / name;
    const std::string lower_name = core::ascii_lower(name);
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (!it->is_directory(type_ec)) continue;
        const std::string folder = core::lossy_utf8(it->path().filename().string());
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
    if (keep_newest_only && files.size() > limits::kProjectListLimit) files.resize(limits::kProjectListLimit);
    return files;
}

void add_usage(TokenUsage& total, const TokenUsage& part) {
    total.input_tokens += part.input_tokens;
    total.output_tokens += part.output_tokens;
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
        if ((max_line_bytes && text.size() > *max_line_bytes) || !core::is_valid_utf8(text)) continue;
        auto record = parse_json_line(text);
        if (record.is_null()) continue;
        if (!on_record(record)) break;
    }
    return {};
}

Result<void> clone_jsonl(const fs::path& source, const fs::path& target, const std::function<void(json&)>& rewrite) {
    auto reader = TRY(LineReader::open(source));
    std::string copy;
    while (true) {
        auto line = TRY(reader.next());
        if (!line) break;
        const auto text = *line;
        if (!core::is_valid_utf8(text) || core::trim(text).empty()) continue;
        auto record = core::parse_json(text);
        if (record.is_discarded()) {
            copy += text;
        } else {
            rewrite(record);
            try {
                copy += core::dump_json(record);  // std::map keys: ascending byte order
            } catch (const json::exception&) {
                copy += text;
            }
        }
        copy += '\n';
    }
    if (auto written = core::write_file_atomic(target, copy); !written) return std::unexpected(AppError::io(written.error()));
    return {};
}

}  // namespace tarnlex::providers
