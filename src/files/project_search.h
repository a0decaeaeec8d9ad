#pragma once
// Finding things in a local project without an index: files by a part of their name or path,
// and a symbol's definitions and uses by line patterns over the source files. Every search is
// bounded by the walk's depth and entry budget and by its result cap.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace tarnlex::files {

struct FileSearchResult {
    std::string relative_path;
    std::string absolute_path;
    std::string file_name;
    std::uint64_t size = 0;
    std::string ext;
};
nlohmann::ordered_json to_json(const FileSearchResult& r);

struct SymbolDefinition {
    std::string relative_path;
    std::string absolute_path;
    std::uint64_t line = 0;
    std::string kind;
    std::string snippet;
};
nlohmann::ordered_json to_json(const SymbolDefinition& d);

struct SymbolReference {
    std::string relative_path;
    std::string absolute_path;
    std::uint64_t line = 0;
    std::uint64_t column = 0;
    bool is_definition = false;
    std::string snippet;
};
nlohmann::ordered_json to_json(const SymbolReference& r);

// Files whose lower-cased name or relative path contains the trimmed, lower-cased query, in walk
// order; at most max_results (default 100, 1..500).
Fallible<std::vector<FileSearchResult>> search_project_files(const std::string& project, const std::string& query,
                                                             std::optional<std::size_t> max_results);

Fallible<std::vector<SymbolDefinition>> find_symbol_definitions(const std::string& project, const std::string& symbol,
                                                                std::optional<std::size_t> max_results);
Fallible<std::vector<SymbolReference>> find_symbol_references(const std::string& project, const std::string& symbol,
                                                              std::optional<std::size_t> max_results);

// True for an identifier the symbol searches take: 1..128 bytes, a letter, "$" or "_" first,
// then letters, digits, "$" or "_" of any script.
bool is_searchable_symbol(const std::string& symbol);

}  // namespace tarnlex::files
