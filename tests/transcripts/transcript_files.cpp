/*
 * Builds transcript fixtures in two steps: the line builders return JSON objects, then write_lines
 * puts them on disk, one per line. User and assistant lines both pass through with_tree, which
 * adds the ids that link a line to its parent. A chosen modification time has to be set after the
 * file is written, because writing moves it again.
 */
#include "transcripts/transcript_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <sys/stat.h>

#include "core/json_utils.h"
#include "support/paths.h"

namespace tarnlex::transcripts::testing {

std::string at(int seconds) {
    // Counts seconds from midnight of day 1 so that a shift can cross midnight: at(50400) gives
    // 86400, which carries to day 2 at 00:00:00. The month is a literal.
    int total = 10 * 3600 + seconds;
    int day = 1;
    while (total < 0) total += 86400, --day;
    while (total >= 86400) total -= 86400, ++day;
    return fmt::format("2026-01-{:02}T{:02}:{:02}:{:02}.000Z", day, total / 3600, total / 60 % 60, total % 60);
}

namespace {
// An empty id leaves its key out instead of writing an empty string.
json with_tree(json line, const std::string& uuid, const std::string& parent) {
    if (!uuid.empty()) line["uuid"] = uuid;
    if (!parent.empty()) line["parentUuid"] = parent;
    return line;
}
}  // namespace

json user_line(const std::string& text, const std::string& ts, const std::string& uuid, const std::string& parent) {
    return with_tree({{"type", "user"}, {"timestamp", ts}, {"message", {{"role", "user"}, {"content", text}}}}, uuid, parent);
}

json assistant_line(const std::string& text, const std::string& ts, const std::string& uuid, const std::string& parent) {
    return with_tree({{"type", "assistant"},
                      {"timestamp", ts},
                      {"message", {{"role", "assistant"}, {"content", json::array({{{"type", "text"}, {"text", text}}})}}}},
                     uuid, parent);
}

json clear_line(const std::string& ts) {
    return user_line("<command-name>/clear</command-name>\n<command-message>clear</command-message>", ts);
}

void write_lines(const std::filesystem::path& path, const std::vector<json>& lines) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const auto& l : lines) out << core::dump_json(l) << "\n";
}

void set_mtime_ms(const std::filesystem::path& path, std::int64_t ms) {
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ms / 1000;
    // 1500 ms becomes 1 s and 500000000 ns.
    times[0].tv_nsec = times[1].tv_nsec = (ms % 1000) * 1'000'000;
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

std::filesystem::path fixture(const std::string& name) {
    return ::tarnlex::testing::fixtures_dir() / "transcripts" / name;
}

}  // namespace tarnlex::transcripts::testing
