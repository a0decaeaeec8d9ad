/*
 * Browses and changes files on a connected host by building shell command lines, running them
 * through the SSH connection pool and turning their output into values or user-facing messages.
 * Paths are quoted before they enter a command line; plain reads and writes go through the ssh
 * file functions instead. A directory listing runs one shell loop, whose NUL-separated output is
 * parsed into entries, sorted and given a parent folder. Errors travel back as Result values, and
 * TRY returns early when a run itself fails, so the code after it deals with commands that did
 * run. No state is kept between calls.
 */
#include "remote/files.h"

#include <algorithm>
#include <fmt/format.h>

#include "core/record_type_of.h"
#include "core/say.h"
#include "core/strict_base64.h"
#include "core/text.h"
#include "files/image_types.h"
#include "files/local_files.h"
#include "remote/tmux.h"
#include "ssh/file_io.h"
#include "ssh/quote.h"

namespace tarnlex::remote {

namespace {

AppError msg(std::string text) { return AppError::custom(std::move(text)); }

// A run may end without an exit status, which messages show as -1.
std::string exit_text(std::optional<std::uint32_t> status) {
    return status ? std::to_string(*status) : std::string("-1");
}

// The first three lines joined by single spaces.
std::string first_lines(std::string_view text) {
    // A blank line counts towards the three, but a leading one adds no space: "\nx" gives "x".
    // Carriage returns are dropped, so "a\r\nb" gives "a b".
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (lines.size() < 3 && start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto line = std::string(text.substr(start, end - start));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    std::string out;
    for (const auto& l : lines) out += (out.empty() ? "" : " ") + l;
    return out;
}

std::string strip_trailing_slashes(std::string_view p) { return std::string(core::trim_trailing_slashes(p)); }

// Unlike run_line, this keeps stdout and stderr apart, so callers can parse the first and quote
// the second as the reason.
Result<ssh::ExecOutput> exec(ssh::SshConnectionPool& pool, const std::string& host_id, const std::string& line) {
    return core::as_result(ssh::exec_capture(pool, host_id, line));
}

// Trailing slashes of the parent go first, so "/srv/" and "app" give "/srv/app".
std::string join_child(std::string_view parent, std::string_view name) {
    return strip_trailing_slashes(parent) + "/" + std::string(name);
}

// A listing's entry path names its entry exactly, white space included, so an absolute path is
// quoted as it is; anything else is a path the user typed (trimmed, "~" for home).
std::string entry_word(std::string_view path) {
    if (path.starts_with('/')) return ssh::shell_quote(path);
    return ssh::quote_browsed_path(path);
}

// The first lines of a listing's output for a message, its NULs shown as spaces.
std::string listing_detail(std::string_view out) {
    std::string text(out);
    std::replace(text.begin(), text.end(), '\0', ' ');
    return core::trim(first_lines(text));
}

}  // namespace

// The unnamed pointer only selects the overload by type and is not read. The field name "isDir"
// differs from the member is_dir, so renaming the member must leave the string alone.
constexpr auto fields_of(const RemoteDirEntry*) {
    using E = RemoteDirEntry;
    return std::tuple{core::field("name", &E::name), core::field("path", &E::path), core::field("isDir", &E::is_dir)};
}
constexpr auto fields_of(const RemoteDirListing*) {
    using L = RemoteDirListing;
    return std::tuple{core::field("cwd", &L::cwd), core::field("parent", &L::parent), core::field("entries", &L::entries)};
}
core::RecordType record_type(const RemoteDirListing*) { return core::record_type_of<RemoteDirListing>("RemoteDirListing"); }
nlohmann::ordered_json to_json(const RemoteDirListing& l) { return core::record_json(l); }

Result<RemoteDirListing> parse_dir_listing(std::string_view out) {
    RemoteDirListing l;
    // The marker starts a line (a login script may print lines before it); the folder and every
    // name after it end with a NUL, the one byte no name can hold.
    std::size_t marker = out.starts_with("__CWD__:") ? 0 : out.find("\n__CWD__:");
    if (marker == std::string_view::npos) return std::unexpected(msg(core::say("remote.listing_unparsed", "未能解析远端目录（输出未含 __CWD__）：{detail}", {listing_detail(out)})));
    // The search finds the line feed before the marker, so step over it to make the offset of 8,
    // the marker's length, fit both cases. For "hi\n__CWD__:/a" the find gives 2, marker becomes 3
    // and the path starts at 11.
    if (out[marker] == '\n') ++marker;
    std::size_t start = marker + 8;
    std::size_t end = out.find('\0', start);
    if (end == std::string_view::npos) end = out.size();
    l.cwd = core::trim(out.substr(start, end - start));
    // After the last NUL, start equals the size and the loop ends. Without a NUL after the folder,
    // start lies past the size and the listing has no entries.
    for (start = end + 1; start < out.size(); start = end + 1) {
        end = out.find('\0', start);
        if (end == std::string_view::npos) end = out.size();
        std::string record(out.substr(start, end - start));
        RemoteDirEntry e;
        // A name cannot hold "/", so a trailing one can only be the folder mark: "src/" becomes
        // folder "src", while "notes" stays a non-folder.
        e.is_dir = !record.empty() && record.back() == '/';
        e.name = e.is_dir ? record.substr(0, record.size() - 1) : record;
        // An empty name would make the entry's path the listed folder itself.
        if (e.name.empty() || e.name == "." || e.name == ".." || e.name.find('/') != std::string::npos) continue;
        e.path = l.cwd == "/" ? "/" + e.name : join_child(l.cwd, e.name);
        l.entries.push_back(std::move(e));
    }
    // Each lower-case key is computed once rather than at every comparison. Entries are moved out
    // here and back after the sort, so l.entries holds only moved-from values until it is cleared.
    std::vector<std::pair<std::string, RemoteDirEntry>> keyed;
    for (auto& e : l.entries) keyed.emplace_back(core::unicode_lower(e.name), std::move(e));
    // Folders come first, then names regardless of case. The sort is stable, so names with equal
    // keys, such as "README" and "readme", keep the order the host sent.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (a.second.is_dir != b.second.is_dir) return a.second.is_dir;
        return a.first < b.first;
    });
    l.entries.clear();
    for (auto& [k, e] : keyed) l.entries.push_back(std::move(e));
    // The parent of "/home/ann" is "/home"; for "/home" the only slash is at 0, so the parent is
    // "/". The root itself gets no parent assigned.
    if (l.cwd != "/") {
        auto rest = strip_trailing_slashes(l.cwd);
        auto slash = rest.rfind('/');
        l.parent = slash != std::string::npos && slash != 0 ? rest.substr(0, slash) : "/";
    }
    return l;
}

// The shell tests each name itself: a link, even a broken one, is listed without the folder mark.
// In an empty folder the unmatched "*" stays literal, passes neither test and prints nothing.
Result<RemoteDirListing> list_remote_dir(ssh::SshConnectionPool& pool, const std::string& host_id, const std::string& path) {
    if (!pool.has_connection(host_id)) return std::unexpected(msg(core::say("remote.not_connected", "远程主机未连接")));
    // Names end with a NUL instead of a line feed, so a name holding a line feed stays one entry;
    // "/" marks a folder (not a link to one), as ls -p does.
    auto out = TRY(exec(pool, host_id,
                        "set -e; cd -- " + ssh::quote_browsed_path(path) +
                            "; printf '__CWD__:%s\\0' \"$(pwd)\"; for f in .* *; do case $f in .|..) continue;; esac; "
                            "if [ -d \"$f\" ] && [ ! -L \"$f\" ]; then printf '%s/\\0' \"$f\"; "
                            "elif [ -e \"$f\" ] || [ -L \"$f\" ]; then printf '%s\\0' \"$f\"; fi; done"));
    // With set -e a failed cd ends the shell, so the starting folder is not listed in place of the
    // requested one.
    if (out.exit_code != 0)
        return std::unexpected(msg(core::say("remote.dir_unreachable", "远程目录不可访问（exit={code}）: {reason}", {std::to_string(out.exit_code), first_lines(out.stderr_text)})));
    return parse_dir_listing(out.stdout_text);
}

// Makes the folder and returns its absolute path as the host's pwd reports it, so a parent typed
// with "~" comes back expanded. A name with an inner slash, such as "a/b", passes the checks and
// mkdir -p creates both levels. A folder that already exists counts as success.
Result<std::string> create_directory(ssh::SshConnectionPool& pool, const std::string& host_id,
                                     const std::string& parent_path, const std::string& name) {
    if (!pool.has_connection(host_id)) return std::unexpected(msg(core::say("remote.not_connected", "远程主机未连接")));
    auto n = core::trim(name);
    if (n.empty()) return std::unexpected(msg(core::say("remote.dir_name_empty", "目录名不能为空")));
    // Two dots are refused anywhere in the name, so "a..b" is rejected along with "../x".
    if (n.find("..") != std::string::npos || n == ".") return std::unexpected(msg(core::say("remote.dir_name_dots", "目录名禁止包含 ..")));
    if (n.starts_with("/")) return std::unexpected(msg(core::say("remote.dir_name_slash", "目录名不能以 / 开头（请用绝对路径模式）")));
    // The shell joins adjacent quoted pieces into one word, so parent and name can be quoted by
    // different rules.
    auto target = ssh::quote_browsed_path(parent_path) + "/" + ssh::shell_quote(n);
    auto r = TRY(run_line(pool, host_id, "set -e; mkdir -p -- " + target + "; echo __OK__:\"$(cd -- " + target + " && pwd)\""));
    // An empty optional also differs from 0, so a run without an exit status counts as a failure.
    if (r.exit_status != 0u)
        return std::unexpected(msg(core::say("remote.mkdir_failed", "创建目录失败（exit={code}）: {reason}",
                                             {exit_text(r.exit_status), first_lines(r.output)})));
    std::size_t start = 0;
    // Lines before the marker, such as those a login script prints, are skipped; 7 is the marker's
    // length.
    while (start < r.output.size()) {
        auto end = r.output.find('\n', start);
        if (end == std::string::npos) end = r.output.size();
        auto line = std::string_view(r.output).substr(start, end - start);
        if (line.starts_with("__OK__:")) return core::trim(line.substr(7));
        start = end + 1;
    }
    return std::unexpected(msg(core::say("remote.mkdir_no_path", "创建成功但未返回路径: {output}", {r.output})));
}

Result<bool> directory_exists(ssh::SshConnectionPool& pool, const std::string& host_id, const std::string& path) {
    if (!pool.has_connection(host_id)) return std::unexpected(msg(core::say("remote.not_connected", "远程主机未连接")));
    // Both outcomes exit with 0, so the answer is read from the output. The -d test follows links,
    // so a link to a folder counts here although the listing shows it as a non-folder.
    auto r = TRY(run_line(pool, host_id, "[ -d " + ssh::quote_browsed_path(path) + " ] && echo YES || echo NO"));
    return r.output.find("YES") != std::string::npos;
}

// Takes a whole path rather than parent and name. Missing parents are created, and an existing
// folder is success.
Result<void> ensure_directory(ssh::SshConnectionPool& pool, const std::string& host_id, const std::string& path) {
    if (!pool.has_connection(host_id)) return std::unexpected(msg(core::say("remote.not_connected", "远程主机未连接")));
    if (core::trim(path).empty()) return std::unexpected(msg(core::say("remote.path_empty", "路径不能为空")));
    auto r = TRY(run_line(pool, host_id, "set -e; mkdir -p -- " + ssh::quote_browsed_path(path)));
    if (r.exit_status != 0u)
        return std::unexpected(msg(core::say("remote.ensure_dir_failed", "创建远程目录失败（exit={code}）: {reason}",
                                             {exit_text(r.exit_status), first_lines(r.output)})));
    return {};
}

Result<std::string> read_text_file(ssh::SshConnectionPool& pool, const std::string& host_id, const std::string& path) {
    return core::as_result(ssh::read_remote_text(pool, host_id, path));
}

Result<std::string> read_project_text_file(ssh::SshConnectionPool& pool, const std::string& host_id,
                                           const std::string& project, const std::string& listed) {
    // A listed path that is rejected here returns its error before anything is asked of the host.
    const auto relative = TRY(core::as_result(files::listed_project_path(listed)));
    // Trailing slashes are cut down to at least one character: "/srv/app//" becomes "/srv/app",
    // while "/" stays.
    auto folder = std::string_view(project);
    while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
    return read_text_file(pool, host_id, fmt::format("{}/{}", folder, relative));
}

Result<void> write_text_file(ssh::SshConnectionPool& pool, const std::string& host_id, const std::string& path,
                             const std::string& content) {
    // A view of the caller's bytes with an explicit length, so NUL bytes inside the content do not
    // cut it short.
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
    if (auto r = ssh::write_remote_file(pool, host_id, path, bytes); !r) return std::unexpected(msg(r.error()));
    return {};
}

Result<std::string> read_file_as_data_url(ssh::SshConnectionPool& pool, const std::string& host_id, const std::string& path) {
    auto slash = path.find_last_of("/\\");
    std::string_view last = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
    // The extension is looked for in the last path part only, so a dot in a folder name does not
    // count. "a.b.png" gives "png"; ".png" has its dot at 0 and gives none.
    auto dot = last.rfind('.');
    std::string ext = dot == std::string_view::npos || dot == 0 ? "" : std::string(last.substr(dot + 1));
    // The type is settled before the read, so an unsupported file is not transferred.
    auto mime = files::mime_for_extension(ext);
    if (!mime) return std::unexpected(msg(core::say("remote.bad_picture_type", "不支持的图片类型: .{ext}", {ext})));
    const auto bytes = TRY(core::as_result(ssh::read_remote_file(pool, host_id, path)));
    return "data:" + *mime + ";base64," + core::base64::encode(std::span<const std::uint8_t>(bytes));
}

// With set -C the redirection fails on an existing regular file instead of emptying it. The
// returned path is the joined one as typed, with "~" not expanded.
Result<std::string> create_file(ssh::SshConnectionPool& pool, const std::string& host_id, const std::string& parent_path,
                                const std::string& name) {
    if (name.find_first_of("/\\") != std::string::npos) return std::unexpected(msg(core::say("remote.file_name_separator", "文件名不能包含路径分隔符")));
    auto target = join_child(parent_path, name);
    // Home-aware like the other file commands: "~/x" is under the home folder, not a folder "~".
    auto r = TRY(exec(pool, host_id, "set -C; : > " + ssh::quote_browsed_path(target)));
    if (r.exit_code != 0) return std::unexpected(msg(core::say("remote.create_file_failed", "新建文件失败: {reason}", {core::trim(r.stderr_text)})));
    return target;
}

// Renames within the same folder: "/srv/a" with the new name "b" becomes "/srv/b". Separators are
// refused because they would turn the rename into a move elsewhere.
Result<std::string> rename_path(ssh::SshConnectionPool& pool, const std::string& host_id, const std::string& path,
                                const std::string& new_name) {
    if (new_name.find_first_of("/\\") != std::string::npos) return std::unexpected(msg(core::say("ssh.name_has_separator", "名称不能包含路径分隔符")));
    auto source = strip_trailing_slashes(path);  // a listing's path, white space included
    auto slash = source.rfind('/');
    std::string parent = slash != std::string::npos && slash != 0 ? source.substr(0, slash) : "/";
    auto target = join_child(parent, new_name);
    auto s = entry_word(source), t = entry_word(target);
    // Without the existence test, mv could replace a file or move the source into a folder of that
    // name. When the target is absent, the test fails and the shell goes on to mv.
    auto r = TRY(exec(pool, host_id, "[ -e " + t + " ] && { echo __EXISTS__; exit 3; }; mv -- " + s + " " + t));
    if (r.exit_code == 3 || r.stdout_text.find("__EXISTS__") != std::string::npos)
        return std::unexpected(msg(core::say("remote.name_taken", "目标名称已存在")));
    if (r.exit_code != 0) return std::unexpected(msg(core::say("remote.rename_failed", "改名失败: {reason}", {core::trim(r.stderr_text)})));
    return target;
}

Result<void> delete_path(ssh::SshConnectionPool& pool, const std::string& host_id, const std::string& path) {
    auto p = strip_trailing_slashes(core::trim(path));
    // The guards work on the trimmed path, so blanks around "~" do not hide the home folder.
    if (p.empty() || p == "~" || p == "$HOME") return std::unexpected(msg(core::say("remote.delete_refused", "拒绝删除危险路径")));
    // Keeps outer white space, which may belong to a listed name.
    const auto exact = strip_trailing_slashes(path);
    // A listing never gives an entry whose path ends in "/", ".", or "..": such a path names the
    // listed folder or one above it, never the entry the user picked.
    const auto last = std::string_view(p).substr(p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1);
    // p has already lost its trailing slashes, so the trimmed input is looked at again; this also
    // refuses "/".
    if (core::trim(path).ends_with('/') || last == "." || last == "..") return std::unexpected(msg(core::say("remote.delete_refused", "拒绝删除危险路径")));
    // For "/srv/a " the blank is part of the name, and the trimmed form would delete "/srv/a",
    // another entry. A path not starting with "/" was typed, so its trimmed form is used. With -f
    // a missing entry is not an error.
    auto r = TRY(exec(pool, host_id, "rm -rf -- " + entry_word(exact.starts_with('/') ? exact : p)));
    if (r.exit_code != 0) return std::unexpected(msg(core::say("remote.delete_failed", "删除失败: {reason}", {core::trim(r.stderr_text)})));
    return {};
}

}  // namespace tarnlex::remote
