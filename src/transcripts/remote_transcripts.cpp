/*
 * Manages the Claude transcripts of a remote host by sending short shell commands through the SSH
 * pool and turning what they print into rows, text or a title. Listing parses one printed line per
 * file, and reading hands a checked path to the remote text reader. Deleting and the title probe
 * find a file by session id, so both check the id before they build a command. Nothing is kept
 * between calls, and the two parsers take plain text, so they work without a connection.
 */
#include "transcripts/remote_transcripts.h"

#include <charconv>
#include <fmt/format.h>

#include "core/say.h"
#include "core/text.h"
#include "ssh/file_io.h"
#include "ssh/quote.h"
#include "transcripts/limits.h"
#include "transcripts/listing.h"
#include "transcripts/transcript_reader.h"

namespace tarnlex::transcripts::claude_sessions {
namespace {

// Run by the host's POSIX shell; it names no value of ours, so nothing needs quoting. stat gets
// "./<path>": project folders start with "-" (an encoded absolute path), which stat would take
// for options and every transcript would list with time and size 0.
constexpr std::string_view kListingLoop =
    "for proj in */; do\n"
    "  proj=${proj%/}\n"
    "  for f in \"$proj\"/*.jsonl; do\n"
    "    [ -f \"$f\" ] || continue\n"
    "    mt=$(stat -c '%Y' \"./$f\" 2>/dev/null || stat -f '%m' \"./$f\" 2>/dev/null || echo 0)\n"
    "    sz=$(stat -c '%s' \"./$f\" 2>/dev/null || stat -f '%z' \"./$f\" 2>/dev/null || echo 0)\n"
    "    echo \"$f $mt $sz\"\n"
    "  done\n"
    "done\n";

// Printed by the title probe and searched for by title_of_head_tail_output; both sides take the
// constants from here so that they can't drift apart.
constexpr std::string_view kHeadMarker = "===HEAD===";
constexpr std::string_view kTailMarker = "===TAIL===";
// The probe exits with this when no transcript of the id exists.
constexpr int kNoTranscriptExit = 3;

// Succeeds only when the whole text is one decimal number: "512" gives 512, while "", "12x" and a
// value too large for 64 bits give 0. A row with an odd time or size is thus still listed, as
// unknown.
std::uint64_t number_or_zero(std::string_view text) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    return ec == std::errc() && end == text.data() + text.size() ? v : 0;
}

// Must run before an id goes into a command. Quoting alone would not be enough, because find's
// -name takes a pattern: an id of "*" would match every transcript, and the delete would remove
// them all.
Fallible<void> check_session_id(std::string_view id) {
    if (!is_valid_session_id(id)) return std::unexpected(core::say("remote.bad_session_id", "非法的会话 ID: {id}", {id}));
    return {};
}

}  // namespace

bool is_valid_session_id(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

std::vector<RemoteTranscriptFile> parse_transcript_listing(std::string_view output) {
    std::vector<RemoteTranscriptFile> rows;
    for (auto line : split_lines(output)) {
        // For "-home-a/my notes.jsonl 1700000000 512" the last blank splits off 512, the one
        // before it splits off 1700000000, and everything left is the path with its own blank
        // intact. Lines with fewer than two blanks are skipped.
        auto last = line.rfind(' ');
        if (last == std::string_view::npos) continue;
        auto before = line.substr(0, last);
        auto middle = before.rfind(' ');
        if (middle == std::string_view::npos) continue;
        auto path = before.substr(0, middle);
        // The folder comes from a one-level glob and holds no slash, so the first slash ends it.
        auto slash = path.find('/');
        if (slash == std::string_view::npos) continue;
        rows.push_back({std::string(path.substr(0, slash)), std::string(path.substr(slash + 1)),
                        number_or_zero(before.substr(middle + 1)), number_or_zero(line.substr(last + 1))});
    }
    return rows;
}

Fallible<std::vector<RemoteTranscriptFile>> list_remote_claude_transcripts(ssh::SshConnectionPool& pool,
                                                                           const std::string& host_id) {
    // When cd fails, the script ends with status 0 and prints nothing, which parses to no rows.
    // The cd also has to come first because the loop's globs are relative to the projects folder.
    auto out = TRY(ssh::exec_capture(
        pool, host_id, fmt::format("cd \"{}\" 2>/dev/null || exit 0;\n{}", kRemoteProjects.text(), kListingLoop)));
    return parse_transcript_listing(out.stdout_text);
}

Fallible<std::string> read_remote_claude_transcript(ssh::SshConnectionPool& pool, const std::string& host_id,
                                                    std::string_view project_folder, std::string_view file_name) {
    // Any ".." is refused, even inside a name such as "a..b", and a slash is refused in the file
    // name, before the path is put together.
    if (project_folder.find("..") != std::string_view::npos || file_name.find("..") != std::string_view::npos ||
        file_name.find('/') != std::string_view::npos)
        return std::unexpected(core::say("transcripts.bad_name", "非法的项目/文件名"));
    // quote_remote_path keeps "$HOME/" expandable and quotes the rest as one word.
    return ssh::read_remote_text(pool, host_id, fmt::format("{}/{}/{}", kRemoteProjects.text(), project_folder, file_name));
}

Fallible<void> delete_remote_claude_transcript(ssh::SshConnectionPool& pool, const std::string& host_id,
                                               std::string_view session_id) {
    TRY(check_session_id(session_id));
    // The closing "true" makes the command end with status 0 even when find fails, for instance on
    // a host without the folder, so only an error of exec_capture itself reaches the caller.
    TRY(ssh::exec_capture(
        pool, host_id,
        fmt::format("find \"{}\" -type f -name {} -delete 2>/dev/null; true", kRemoteProjects.text(),
                    ssh::shell_quote(fmt::format("{}.jsonl", session_id)))));
    return {};
}

std::optional<std::string> title_of_head_tail_output(std::string_view output) {
    auto head_at = output.find(kHeadMarker);
    if (head_at == std::string_view::npos) return std::nullopt;
    auto rest = output.substr(head_at + kHeadMarker.size());
    std::string_view head = rest, tail;
    // Without the tail marker all the output counts as head and the tail stays empty, so a title
    // can then come only from the first prompt.
    if (auto tail_at = rest.find(kTailMarker); tail_at != std::string_view::npos) {
        head = rest.substr(0, tail_at);
        tail = rest.substr(tail_at + kTailMarker.size());
    }
    auto records = title_from_transcript_lines(split_lines(tail));
    // The first prompt is passed as a function, so the head window is parsed only if choose_title
    // asks for it.
    auto title = choose_title(records, [&]() -> Fallible<std::optional<std::string>> {
        return first_prompt_of_lines(split_lines(head));
    });
    // A failure while choosing is treated like finding no title.
    return title ? *title : std::nullopt;
}

Fallible<std::optional<std::string>> remote_claude_session_title(ssh::SshConnectionPool& pool,
                                                                 const std::string& host_id,
                                                                 std::string_view session_id) {
    TRY(check_session_id(session_id));
    // Only the first file that find prints is used. The printf starts with a line end because the
    // head window may stop in the middle of a line, and the marker must not be glued to it. In a
    // file shorter than a window, both windows hold the same lines.
    auto command = fmt::format(
        "f=$(find \"{}\" -type f -name {} 2>/dev/null | head -n 1); [ -n \"$f\" ] || exit {}; "
        "echo {}; head -c {} -- \"$f\"; printf '\\n%s\\n' {}; tail -c {} -- \"$f\"",
        kRemoteProjects.text(), ssh::shell_quote(fmt::format("{}.jsonl", session_id)), kNoTranscriptExit,
        ssh::shell_quote(kHeadMarker), limits::kTitleHeadBytes, ssh::shell_quote(kTailMarker), limits::kTitleTailBytes);
    auto out = TRY(ssh::exec_capture(pool, host_id, command));
    // This status is the probe's own signal, so a missing transcript becomes an empty title and
    // not an error.
    if (out.exit_code == kNoTranscriptExit) return std::optional<std::string>();
    return title_of_head_tail_output(out.stdout_text);
}

}  // namespace tarnlex::transcripts::claude_sessions
