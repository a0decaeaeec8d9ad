#pragma once
// Area `src/files/` in full (docs/ARCHITECTURE.md has one line per area): The user's local project
// files (namespace `tarnlex::files`): project probes, `detect_framework` (`framework.h`) and the
// Maven probe (`maven.h`: the pom's own coordinates outside its `<parent>` block, a `${property}`
// version resolved from `<properties>`, modules, distinct profiles, the `./mvnw` wrapper and `mvn`
// found by our own PATH search, so it runs no child; its tag and module readers are the scan's
// too); the file panel's operations (`local_files.h`: listing, whole and head reads, writes
// through `core::write_file_atomic` and through links, data URLs, the name rules, create with
// `O_EXCL`, rename with `RENAME_NOREPLACE`, NUL in a path refused), deletion to the trash with its
// refusals (`trash.h`), terminal path resolution (`terminal_path.h`), the one project walk
// (`project_walk.h`: depth 12, the ignored folder names, links never followed) under the file
// search and the RE2 symbol searches (`project_search.h`), the slash-command scan
// (`slash_commands.h`, toml++ for TOML commands), PNG through libpng's simplified interface and
// our own BMP/DIB reader and writer (`image_codec.h`), picture types by extension shared with
// remote previews (`image_types.h`), IntelliJ IDEA search and detached start, thumbnails and the
// IDE icon (`ide.h`), the clipboard with its deadlines and pasted-picture files in
// `core/private_temp.h`'s per-user folder (`clipboard.h`), and link previews over `http::send`
// with a body cap and public addresses only (`url_preview.h`). Limits in `limits.h`.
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

Fallible<std::string> read_text_file(const std::string& path);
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
