#include "git/parsers.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "core/path_text.h"
#include "core/text.h"
#include "git/limits.h"

namespace tarnlex::git {
namespace {

// Calls fn for every line: split at line feeds, a carriage return before one dropped with it,
// a last line without a line feed included.
template <class F>
void for_each_line(std::string_view text, F&& fn) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        std::string_view line = text.substr(start, (end == std::string_view::npos ? text.size() : end) - start);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        fn(line);
        start = next;
    }
}

std::vector<std::string_view> split(std::string_view text, std::string_view sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = text.find(sep, start);
        if (at == std::string_view::npos) break;
        parts.push_back(text.substr(start, at - start));
        start = at + sep.size();
    }
    parts.push_back(text.substr(start));
    return parts;
}

// An unsigned 32-bit decimal number, a leading "+" allowed.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::string_view after_prefix(std::string_view s, std::string_view prefix) {
    return s.substr(prefix.size());
}

// The seven unmerged pairs come first: otherwise "AA", "AU", "DU", "UD" and "DD" would read as
// ordinary staged additions and deletions.
bool is_unmerged(char x, char y) {
    return x == 'U' || y == 'U' || (x == 'A' && y == 'A') || (x == 'D' && y == 'D');
}

std::string status_of(char x, char y) {
    if (x == '!') return y == '!' ? "ignored" : y == 'U' ? "conflict" : y == 'D' ? "deleted" : "modified";
    if (x == '?') return y == '?' ? "untracked" : y == 'D' ? "deleted" : y == 'U' ? "conflict" : "modified";
    if (is_unmerged(x, y)) return "conflict";
    if (x == 'A') return "added";
    if (x == 'D' || y == 'D') return "deleted";
    if (x == 'C') return "copied";
    if (x == 'M') return "modified";
    if (x == 'R') return "renamed";
    if (y == 'M') return "modified";
    return "modified";
}

// The path token at the start of s: a C-quoted one up to its closing quote, else all of s up to
// `end` (or all of s). Gives the token and what follows it.
std::pair<std::string_view, std::string_view> path_token(std::string_view s, std::string_view end = {}) {
    if (s.starts_with('"')) {
        for (std::size_t i = 1; i < s.size(); ++i) {
            if (s[i] == '\\') ++i;
            else if (s[i] == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
        }
        return {s, {}};
    }
    const auto at = end.empty() ? std::string_view::npos : s.find(end);
    if (at == std::string_view::npos) return {s, {}};
    return {s.substr(0, at), s.substr(at)};
}

// A path of a diff header without its "a/" or "b/" prefix (inside the quotes when quoted).
std::string diff_side_path(std::string_view token) {
    auto bytes = core::c_unquote(token);
    if (bytes.starts_with("a/") || bytes.starts_with("b/")) bytes.erase(0, 2);
    return core::path_to_text(bytes);
}

// The new path of "diff --git <a> <b>". Unquoted sides are ambiguous when a name holds " b/";
// the two sides of an unrenamed file are equal, which decides it, and a rename's names come
// again in its "rename to" line.
std::string git_header_path(std::string_view rest) {
    if (rest.starts_with('"')) {
        auto [a, after] = path_token(rest);
        if (after.starts_with(' ')) after.remove_prefix(1);
        return diff_side_path(after.empty() ? a : path_token(after).first);
    }
    if (rest.size() >= 5 && (rest.size() - 5) % 2 == 0) {
        const auto n = (rest.size() - 5) / 2;
        if (rest.starts_with("a/") && rest.substr(2 + n, 3) == " b/" && rest.substr(2, n) == rest.substr(5 + n))
            return core::path_to_text(rest.substr(2, n));
    }
    if (auto at = rest.find(" \"b/"); at != std::string_view::npos) return diff_side_path(rest.substr(at + 1));
    auto at = rest.rfind(" b/");
    return diff_side_path(at == std::string_view::npos ? rest : rest.substr(at + 1));
}

// "+++ b/name": git ends the line with a tab when the name holds a space.
std::string plus_line_path(std::string_view rest) {
    if (!rest.starts_with('"') && rest.ends_with('\t')) rest.remove_suffix(1);
    return diff_side_path(path_token(rest).first);
}

// The branch header "## <rest>".
void read_branch_header(std::string_view rest, GitStatus& status) {
    // A repository without commits prints "No commits yet on <branch>".
    constexpr std::string_view kUnborn = "No commits yet on ";
    if (rest.starts_with(kUnborn)) rest.remove_prefix(kUnborn.size());
    // "HEAD (no branch)": no branch to name, as the current-branch query answers.
    constexpr std::string_view kDetached = "HEAD (no branch)";
    status.detached = rest.starts_with(kDetached);
    if (status.detached) rest.remove_prefix(kDetached.size());
    if (auto dots = rest.find("..."); dots != std::string_view::npos) status.branch = rest.substr(0, dots);
    else if (auto space = rest.find(' '); space != std::string_view::npos) status.branch = rest.substr(0, space);
    else status.branch = rest;
    status.ahead = 0;
    status.behind = 0;
    auto open = rest.find('['), close = rest.find(']');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return;
    for (auto piece : split(rest.substr(open + 1, close - open - 1), ", ")) {
        auto p = core::trim(piece);
        std::string_view pv = p;
        if (pv.starts_with("ahead ")) status.ahead = parse_u32(after_prefix(pv, "ahead ")).value_or(0);
        else if (pv.starts_with("behind ")) status.behind = parse_u32(after_prefix(pv, "behind ")).value_or(0);
    }
}

}  // namespace

std::vector<GitCommit> parse_log_records(std::string_view text) {
    std::vector<GitCommit> out;
    for_each_line(text, [&](std::string_view line) {
        if (line.empty()) return;
        std::string_view f[4];
        for (int i = 0; i < 3; ++i) {
            auto nul = line.find('\0');
            if (nul == std::string_view::npos) return;
            f[i] = line.substr(0, nul);
            line.remove_prefix(nul + 1);
        }
        f[3] = line;
        out.push_back({std::string(f[0]), std::string(f[1]), std::string(f[2]), std::string(f[3])});
    });
    return out;
}

std::vector<GitBranch> parse_branch_track(std::string_view text) {
    std::vector<GitBranch> out;
    for_each_line(text, [&](std::string_view line) {
        if (line.empty()) return;
        auto pieces = split(line, std::string_view("\0", 1));
        auto field = [&](std::size_t i) { return i < pieces.size() ? pieces[i] : std::string_view(); };
        GitBranch b;
        b.is_current = field(0) == "*";
        std::string_view ref = field(1);
        b.is_remote = ref.starts_with("refs/remotes/");
        if (ref.starts_with("refs/heads/")) ref.remove_prefix(11);
        else if (ref.starts_with("refs/")) ref.remove_prefix(5);
        b.name = ref;
        if (!field(2).empty()) b.last_commit = std::string(field(2));
        if (!field(3).empty()) b.upstream = std::string(field(3));
        for (auto piece : split(field(4), ",")) {
            auto p = core::trim(piece);
            std::string_view pv = p;
            if (pv.starts_with("ahead ")) b.ahead = parse_u32(core::trim(after_prefix(pv, "ahead ")));
            else if (pv.starts_with("behind ")) b.behind = parse_u32(core::trim(after_prefix(pv, "behind ")));
        }
        out.push_back(std::move(b));
    });
    return out;
}

std::vector<GitBranch> parse_branch_verbose(std::string_view text) {
    std::vector<GitBranch> out;
    for_each_line(text, [&](std::string_view line) {
        if (line.empty()) return;
        GitBranch b;
        b.is_current = line.starts_with('*');
        while (line.starts_with('*')) line.remove_prefix(1);
        const std::string rest = core::trim(line);
        std::string_view r = rest;
        b.is_remote = r.starts_with("remotes/");
        auto next_field = [&r]() {
            auto end = r.find(' ');
            auto field = r.substr(0, end);
            r = end == std::string_view::npos ? std::string_view() : r.substr(end);
            while (r.starts_with(' ')) r.remove_prefix(1);
            return field;
        };
        b.name = next_field();
        if (b.name.empty()) return;
        next_field();  // the abbreviated hash, or "->" of a symbolic ref
        if (!r.empty()) b.last_commit = std::string(r);
        out.push_back(std::move(b));
    });
    return out;
}

std::string unquote_path(std::string_view path) { return core::path_to_text(core::c_unquote(path)); }

std::vector<GitFileDiff> parse_diff_files(std::string_view text) {
    std::vector<GitFileDiff> out;
    GitFileDiff current;
    bool in_header = false;  // between a file's "diff" line and its first hunk
    bool cutting = false;
    std::size_t marks = 1;   // the columns of +/- marks: one, or one per parent of a combined diff
    auto flush = [&] {
        if (!current.path.empty()) out.push_back(std::move(current));
        current = GitFileDiff{};
    };
    for_each_line(text, [&](std::string_view line) {
        if (line.starts_with("diff --git ") || line.starts_with("diff --cc ") || line.starts_with("diff --combined ")) {
            flush();
            if (line.starts_with("diff --git ")) current.path = git_header_path(after_prefix(line, "diff --git "));
            else current.path = unquote_path(line.substr(line.find(' ', 5) + 1));
            in_header = true;
            cutting = false;
            marks = 1;
        } else if (line.starts_with("* Unmerged path ")) {
            // The cached diff's note for a conflicted file: no diff of its own, it ends the one before.
            flush();
            cutting = true;
            return;
        } else if (cutting) {
            return;
        }
        if (line.starts_with("@@")) {
            if (current.diff.size() > limits::kDiffCutBytes) {
                current.diff += kDiffCutNotice;
                cutting = true;
                return;
            }
            in_header = false;
            marks = std::max<std::size_t>(1, line.find_first_not_of('@') - 1);
        }
        current.diff.append(line).push_back('\n');
        if (in_header) {
            if (line.starts_with("rename to ")) current.path = unquote_path(after_prefix(line, "rename to "));
            else if (line.starts_with("+++ ") && !line.starts_with("+++ /dev/null")) current.path = plus_line_path(after_prefix(line, "+++ "));
            return;
        }
        if (line.starts_with("@@")) return;
        const auto columns = line.substr(0, marks);
        if (columns.find('+') != std::string_view::npos) ++current.additions;
        else if (columns.find('-') != std::string_view::npos) ++current.deletions;
    });
    flush();
    return out;
}

GitStatus parse_status(std::string_view text) {
    GitStatus status;
    for_each_line(text, [&](std::string_view line) {
        if (line.starts_with("## ")) {
            read_branch_header(line.substr(3), status);
            return;
        }
        if (line.size() <= 2) return;
        const char x = line[0], y = line[1];
        std::string_view raw = line.size() > 3 ? line.substr(3) : std::string_view();
        // "old -> new" of a rename or copy keeps the new name; a quoted old name may hold " -> ".
        if (auto [first, rest] = path_token(raw, " -> "); rest.starts_with(" -> ")) raw = rest.substr(4);
        const auto kind = status_of(x, y);
        const bool staged = kind != "conflict" && !(x == ' ' || x == '?' || x == '!');
        GitFileChange change{unquote_path(path_token(raw).first), kind, staged};
        if (change.status == "untracked") ++status.untracked_count;
        else if (change.staged) ++status.staged_count;
        else ++status.modified_count;
        status.files.push_back(std::move(change));
    });
    return status;
}

std::vector<GitFileChange> parse_name_status(std::string_view text) {
    std::vector<GitFileChange> out;
    for_each_line(text, [&](std::string_view line) {
        if (core::trim(line).empty()) return;
        auto fields = split(line, "\t");
        if (fields.size() < 2 || fields.back().empty()) return;
        char letter = fields[0].empty() ? ' ' : fields[0][0];
        std::string status = letter == 'R' ? "renamed" : letter == 'C' ? "copied" : letter == 'D' ? "deleted"
                           : letter == 'A' ? "added" : "modified";
        out.push_back({unquote_path(fields.back()), std::move(status), false});
    });
    return out;
}

std::vector<GitRemote> parse_remotes(std::string_view text) {
    std::vector<GitRemote> out;
    for_each_line(text, [&](std::string_view raw) {
        auto line = core::trim(raw);
        if (line.find("(fetch)") == std::string::npos) return;
        std::vector<std::string> words;
        std::size_t i = 0;
        while (i < line.size() && words.size() < 2) {
            while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
            std::size_t start = i;
            while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
            if (i > start) words.push_back(line.substr(start, i - start));
        }
        if (words.size() < 2) return;
        out.push_back({std::move(words[0]), std::move(words[1])});
    });
    return out;
}

}  // namespace tarnlex::git
