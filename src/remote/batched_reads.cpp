#include "remote/batched_reads.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "providers/json_lines.h"
#include "remote/session_scripts.h"

namespace tarnlex::remote::detail {
namespace {

// A line's own bytes kept by per_file_limit: the longest excerpt a reader takes, after a path of
// up to PATH_MAX and its ":".
constexpr int kLineCut = 8192 + 4096 + 1;

// Only shell built-ins run per entry: the list is split at line ends (no globbing) into the
// positional parameters, which are then rebuilt from the entries whose file exists.
constexpr std::string_view kKeepExisting =
    "set -f; IFS='\n'; set -- $L; unset IFS; set +f; n=$#; echo '===LIST==='; for x in \"$@\"; do if [ -n \"$T\" ]; then "
    "t=${{x%% *}}; e=${{x#* }}; else t=-; e=$x; fi; [ -f \"$e{0}\" ] || continue; printf '%s %s\\n' \"$t\" \"$e\"; set -- \"$@\" "
    "\"$e{0}\"; done; shift $n; [ $# -gt 0 ] || exit 0; ";

// The line of a block marker: the block runs to the next marker line or the end.
std::string marker_line(std::string_view name) { return fmt::format("==={}===\n", name); }

// Where the marker line starts at or after `from` (at the text's start or after a line end).
std::size_t find_marker(std::string_view text, std::string_view marker, std::size_t from) {
    for (auto at = text.find(marker, from); at != std::string_view::npos; at = text.find(marker, at + 1))
        if (at == 0 || text[at - 1] == '\n') return at;
    return std::string_view::npos;
}

std::int64_t whole_seconds(std::string_view text) { return parse_i64(text.substr(0, text.find('.'))); }

}  // namespace

std::string batch_list(std::string_view find_args, std::string_view ls_flags, int n, std::string_view suffix, bool stat_always) {
    return fmt::format(
        "L=$(find {0} -printf '%T@ %p\\n' 2>/dev/null | sort -rn | head -n {2}); T=1; [ -n \"$L\" ] || {{ T=; L=$(find {0} "
        "2>/dev/null | xargs -r ls {1} 2>/dev/null | head -n {2}); }}; {3}echo '===MTIME==='; {4}{{ if stat -c %Y / >/dev/null "
        "2>&1; then stat -c '%Y %n' \"$@\"; else stat -f '%m %N' \"$@\"; fi; }} 2>/dev/null; ",
        find_args, ls_flags, n, fmt::format(fmt::runtime(kKeepExisting), suffix), stat_always ? "" : "[ -n \"$T\" ] || ");
}

std::string batch_block(std::string_view name) { return fmt::format("echo '==={}==='; ", name); }

std::string per_file_limit(std::string_view producer, int lines, int bytes) {
    // The file list first, a blank line, then the lines: awk follows the files in order (a path
    // may hold ":"), counting each one's lines and bytes.
    return fmt::format(
        "{{ printf '%s\\n' \"$@\"; echo; {0} | cut -b 1-{1}; }} | LC_ALL=C awk -v L={2} -v B={3} 'BEGIN{{i=1}} h==0{{if($0==\"\")h=1;"
        "else p[++n]=$0;next}} {{j=i;while(j<=n&&index($0,p[j] \":\")!=1)j++;if(j<=n){{i=j;if(++k[i]<=L&&b[i]<B){{print;"
        "b[i]+=length($0)-length(p[i])}}}}}}'; ",
        producer, kLineCut, lines, bytes);
}

std::optional<Batch> read_batch(std::string_view output, std::string_view suffix, const std::vector<std::string_view>& blocks) {
    const auto list_marker = marker_line("LIST");
    auto at = find_marker(output, list_marker, 0);
    if (at == std::string_view::npos) return std::nullopt;
    // Every marker is printed, in a fixed order, so each is looked for after the one before: a
    // file's bytes in the last block cannot pose as an earlier block.
    std::vector<std::string> names = {"MTIME"};
    for (auto b : blocks) names.emplace_back(b);
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // marker start, content start
    spans.emplace_back(at, at + list_marker.size());
    for (const auto& name : names) {
        const auto marker = marker_line(name);
        auto found = find_marker(output, marker, spans.back().second);
        spans.emplace_back(found == std::string_view::npos ? std::string_view::npos : found,
                           found == std::string_view::npos ? spans.back().second : found + marker.size());
    }
    auto content = [&](std::size_t i) -> std::string_view {
        if (spans[i].first == std::string_view::npos) return {};
        std::size_t end = output.size();
        for (std::size_t j = i + 1; j < spans.size(); ++j)
            if (spans[j].first != std::string_view::npos) {
                end = spans[j].first;
                break;
            }
        return output.substr(spans[i].second, end - spans[i].second);
    };
    Batch batch;
    for (auto line : providers::split_lines(content(0))) {
        auto space = line.find(' ');
        if (line.empty() || space == std::string_view::npos || space + 1 == line.size()) continue;
        BatchEntry e;
        e.entry = std::string(line.substr(space + 1));
        e.file = e.entry + std::string(suffix);
        e.mtime = whole_seconds(line.substr(0, space));
        batch.entries.push_back(std::move(e));
    }
    std::map<std::string_view, std::int64_t> stat_times;
    for (auto line : providers::split_lines(content(1))) {
        auto space = line.find(' ');
        if (space == std::string_view::npos) continue;
        auto secs = line.substr(0, space);
        if (secs.empty() || !std::ranges::all_of(secs, [](char c) { return (c >= '0' && c <= '9') || c == '-'; })) continue;
        stat_times[line.substr(space + 1)] = whole_seconds(secs);
    }
    for (auto& e : batch.entries)
        if (auto it = stat_times.find(e.file); it != stat_times.end()) e.mtime = it->second;
    for (std::size_t i = 2; i < spans.size(); ++i) batch.blocks.push_back(content(i));
    return batch;
}

std::vector<std::vector<std::string_view>> lines_by_file(std::string_view block, const std::vector<BatchEntry>& entries) {
    std::vector<std::vector<std::string_view>> out(entries.size());
    std::size_t current = 0;
    for (auto line : providers::split_lines(block)) {
        for (std::size_t j = current; j < entries.size(); ++j) {
            const auto& file = entries[j].file;
            if (line.size() > file.size() && line.starts_with(file) && line[file.size()] == ':') {
                current = j;
                out[j].push_back(line.substr(file.size() + 1));
                break;
            }
        }
    }
    return out;
}

std::vector<std::string_view> head_by_file(std::string_view block, const std::vector<BatchEntry>& entries) {
    std::vector<std::string_view> out(entries.size());
    // head prints "==> <file> <==" before each file it could open, after a blank line from the
    // second on; the closing /dev/null ends the last file's bytes.
    auto header_at = [&](std::string_view name, std::size_t from) {
        return find_marker(block, fmt::format("==> {} <==\n", name), from);
    };
    constexpr auto kNone = std::string_view::npos;
    std::size_t open = kNone;  // the entry whose bytes are being read
    std::size_t body_at = 0, from = 0;
    auto close = [&](std::size_t end) {
        if (open == kNone) return;
        if (end > body_at && block[end - 1] == '\n') --end;  // the line end before the next header
        out[open] = block.substr(body_at, end - body_at);
        open = kNone;
    };
    for (std::size_t i = 0; i <= entries.size(); ++i) {
        const std::string_view name = i < entries.size() ? std::string_view(entries[i].file) : std::string_view("/dev/null");
        auto at = header_at(name, from);
        if (at == std::string_view::npos) continue;
        close(at);
        from = at + name.size() + 9;
        body_at = from;
        if (i < entries.size()) open = i;
    }
    close(block.size());
    return out;
}

std::string joined_head(const std::vector<std::string_view>& lines, std::size_t n) {
    std::string out;
    for (auto line : lines) {
        if (out.size() >= n) break;
        out.append(line);
        out.push_back('\n');
    }
    if (out.size() > n) out.resize(n);
    return out;
}

std::string section_text(std::string_view marker, const std::vector<std::pair<std::string_view, std::string>>& headers,
                         std::string_view separator, std::string_view body) {
    std::string out = fmt::format("{}\n", marker);
    for (const auto& [key, value] : headers) out += fmt::format("{}:{}\n", key, value);
    out += fmt::format("{}\n", separator);
    out.append(body);
    return out;
}

}  // namespace tarnlex::remote::detail
