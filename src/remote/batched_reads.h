#pragma once
// Session scripts that read many files at once. A loop with a few programs per file costs a
// process start per program and file, which on a busy host adds up to seconds for a few hundred
// conversations; instead the script lists the newest entries once (with find's times where it
// can), and asks each question of all their files with one program whose lines carry the file's
// path. The blocks come back after marker lines ("===LIST===", "===MTIME===", then the tool's)
// and are turned here into the per-file sections the section readers take.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnlex::remote::detail {

// Lists the newest n entries of FIND (GNU find's -printf, else ls sorting), keeps those whose
// "<entry><suffix>" is a regular file, prints them after "===LIST===" as "<find time or -> <entry>",
// sets the positional parameters to those files and ends the script when there are none; then
// prints "===MTIME===" and the files' stat times, always or only where find gave none.
std::string batch_list(std::string_view find_args, std::string_view ls_flags, int n, std::string_view suffix,
                       bool stat_always);
// "echo '===<name>==='; "
std::string batch_block(std::string_view name);
// The producer's "<path>:<line>" lines over "$@" kept to the first `lines` lines of each file and
// about `bytes` bytes (every line that starts before that many), each line cut to its first
// 8 KiB after the longest path.
std::string per_file_limit(std::string_view producer, int lines, int bytes);

struct BatchEntry {
    std::string entry, file;  // the listed entry and the file read of it
    std::int64_t mtime = 0;   // find's or stat's whole seconds; 0 when neither gave one
};
struct Batch {
    std::vector<BatchEntry> entries;
    std::vector<std::string_view> blocks;  // the tool's blocks, in the order asked for
};
// None when the output holds no list block.
std::optional<Batch> read_batch(std::string_view output, std::string_view suffix, const std::vector<std::string_view>& blocks);
// A block of "<path>:<text>" lines: each entry's texts, in entry order. Lines of no listed file
// (a message in place of a match) are passed over.
std::vector<std::vector<std::string_view>> lines_by_file(std::string_view block, const std::vector<BatchEntry>& entries);
// A block printed by head over the files and /dev/null: each entry's bytes ("" when head printed
// nothing for it).
std::vector<std::string_view> head_by_file(std::string_view block, const std::vector<BatchEntry>& entries);
// The first n bytes of the lines, each ended by "\n": what "… | head -c n" lets through.
std::string joined_head(const std::vector<std::string_view>& lines, std::size_t n);
// One section as a per-file loop prints it: the marker, "KEY:value" lines, the separator, body.
std::string section_text(std::string_view marker, const std::vector<std::pair<std::string_view, std::string>>& headers,
                         std::string_view separator, std::string_view body);

}  // namespace tarnlex::remote::detail
