#pragma once
// Temporary files only their owner can reach: one per-user 0700 folder under the system
// temporary folder, files in it created exclusively with mode 0600. Nothing here ever
// follows a link another user could have planted, or opens a name someone else made.
#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace tarnlex::core {

// <system temp>/tarnlex-<uid>, created 0700 when missing; refused when it is not a real
// folder of ours; an own folder with looser rights is tightened to 0700.
Fallible<std::filesystem::path> private_temp_dir();

// A folder named `name` inside private_temp_dir(), with the same checks.
Fallible<std::filesystem::path> private_temp_subdir(std::string_view name);

// Makes `dir` (one level) with mode 0700, or checks an existing one as above.
Fallible<void> ensure_private_dir(const std::filesystem::path& dir);
// The same, but an existing folder open to group or others is refused rather than tightened:
// for a folder at a name others can predict, where someone may already have put files in it.
Fallible<void> ensure_strict_private_dir(const std::filesystem::path& dir);

// A new file "<prefix><random><suffix>" in dir, created with O_EXCL and mode 0600, holding
// bytes; answers its path. A name that exists is never reused.
Fallible<std::filesystem::path> write_private_temp_file(const std::filesystem::path& dir, std::string_view prefix,
                                                        std::string_view suffix, std::string_view bytes);

// A file of no name in private_temp_dir(), open for reading and writing (O_TMPFILE, mode 0600):
// nobody else can open it, and it goes when its descriptor is closed. Answers the descriptor,
// which the caller closes.
Fallible<int> open_unnamed_private_file();

// Publishes bytes as `target` (mode 0600) unless a file is already there: written in full to a
// private sibling first, then linked in, so readers never see a partial file and an existing
// file is never replaced. Answers true when this call created it.
Fallible<bool> publish_private_file(const std::filesystem::path& target, std::string_view bytes);

}  // namespace tarnlex::core
