#pragma once
// The user's local project files: probes, the file panel, trash, the project walk and searches,
// slash commands, pictures, clipboard and link previews.
// Its files in detail: docs/ARCHITECTURE.md, "Areas in detail".
//
// The user's own files, as the file panel browses and edits them: listing, reading, writing,
// creating, renaming and testing paths. A write replaces a file only once the new content is
// complete on disk, and create and rename never replace an entry that exists. Failures are the
// user-facing messages; nothing here runs a child or a shell.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace tarnlex::files {

struct FileEntry {
    std::string name;
    std::string path;
    bool is_dir = false;
    std::uint64_t size = 0;
    std::optional<std::string> extension;
    std::optional<int> children_count;
};
nlohmann::ordered_json to_json(const FileEntry& entry);

struct TextFileHead {
    std::string content;
    bool truncated = false;
    std::uint64_t total_bytes = 0;
};
nlohmann::ordered_json to_json(const TextFileHead& head);

// "~", "~/x": the home folder in front; anything else unchanged.
std::string expand_tilde(const std::string& text);

// The extension of a file name as the panel shows it: the text after the last dot, none when
// there is no dot or the name starts with its only one (".gitignore").
std::optional<std::string> name_extension(std::string_view name);

// Folders first, then by lower-cased name; .git and the like left out.
Fallible<std::vector<FileEntry>> list_dir_entries(const std::string& folder);
// The JSON array text dump_json writes for the entries' records, written without a document: a
// panel lists its folder again and again. Names and paths are valid UTF-8 by construction.
std::string entries_json(const std::vector<FileEntry>& entries);

Fallible<std::string> read_text_file(const std::string& path);
// The bytes of a path git or a project listing gave (core/path_text.h: a name that is not UTF-8
// stays in its quoted form until here), refused unless it is relative and stays inside the project.
Fallible<std::string> listed_project_path(const std::string& listed);
// The project's file by its listed path (listed_project_path).
Fallible<std::string> read_project_text_file(const std::string& project, const std::string& listed);
Fallible<TextFileHead> read_text_file_head(const std::string& path, std::optional<std::size_t> max_bytes);
// Through a temporary file renamed over the target: a failed write leaves the old file whole.
Fallible<void> write_text_file(const std::string& path, const std::string& content);
// "data:<mime>;base64,..." of a picture of at most 20 MiB.
Fallible<std::string> read_file_as_data_url(const std::string& path);

// The name rules of a new file or folder (trimmed first).
Fallible<void> validate_entry_name(const std::string& name);
Fallible<std::string> rename_path(const std::string& path, const std::string& new_name);
Fallible<std::string> create_file(const std::string& dir, const std::string& name);
Fallible<std::string> create_named_dir(const std::string& parent, const std::string& name);
// An absolute folder chain, created with its missing parents.
Fallible<void> create_directory(const std::string& path);
bool check_directory_exists(const std::string& path);

// The system's text for an error number or code, as the messages carry it.
std::string os_error_text(int err);

}  // namespace tarnlex::files
