#pragma once
// Whole-file reads and atomic whole-file writes: the one way every area reads a small file and
// replaces one without a reader ever seeing half of it.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <sys/types.h>

#include "core/error.h"
#include "core/limits.h"

namespace tarnlex::core {

// The whole content of a regular file of at most max_bytes; the error code says why not
// (no_such_file_or_directory, is_a_directory, file_too_large, or "not a regular file" for a FIFO,
// device or socket, which is never opened for a blocking read).
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                      std::size_t max_bytes = limits::kReadFileMaxBytes);
// The same into text, whose room is kept for the next file: many pictures read one after another
// take their buffer once.
std::expected<void, std::error_code> read_file_into(const std::filesystem::path& path, std::string& text,
                                                    std::size_t max_bytes = limits::kReadFileMaxBytes);

// Whether the file, links resolved, lies inside the folder, links resolved: a name that passed
// every check can still lead elsewhere through a link on the way.
bool lies_under(const std::filesystem::path& file, const std::filesystem::path& folder);

// Makes the folder and every missing one above it with mode 0700; folders that exist keep their
// mode. A name that exists as something else than a folder is refused.
Fallible<void> make_private_dirs(const std::filesystem::path& path);

// Mode of the written file. Default: a new file gets 0644 less the process's umask and an
// existing target keeps its own mode. OwnerOnly (any file that holds a key or a login): 0600
// whatever the umask, also when an existing target had a wider mode.
enum class NewFileMode { Default, OwnerOnly };
// The mode a write of path with that kind gives the file.
mode_t target_file_mode(const std::filesystem::path& path, NewFileMode mode);

// Writes data through a unique temporary file in the same folder, fsync and rename(2): readers see
// the old or the new content, never none. The folder is created when missing.
Fallible<void> write_file_atomic(const std::filesystem::path& path, std::string_view data,
                                 NewFileMode mode = NewFileMode::Default);
// The same with an explicit mode, whatever the target had.
Fallible<void> write_file_atomic_with_mode(const std::filesystem::path& path, std::string_view data, mode_t mode);
// Creates or truncates path (never through a link) and writes data, without the temporary file
// and fsync: for a file in a folder that is itself removed when the work fails.
Fallible<void> write_new_file(const std::filesystem::path& path, std::string_view data, mode_t mode);

// Content made while it is written (a decoded file of many MiB, never whole in memory): hands
// each piece to `put`, and stops once `put` answers false (the write failed).
using FilePieces = std::function<void(const std::function<bool(std::string_view)>& put)>;
// The same writes with the content given piece by piece.
Fallible<void> write_file_pieces_atomic(const std::filesystem::path& path, const FilePieces& pieces,
                                        NewFileMode mode = NewFileMode::Default);

}  // namespace tarnlex::core
