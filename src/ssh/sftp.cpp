/*
 * Carries out remote file operations over SFTP, each in a session of its own: with_session takes a
 * channel from the pool through open_session, runs the operation and closes the client again. The
 * helpers between them turn raw attributes, modes and paths into the form the callers use and need
 * no connection. Failures come back as a Fallible whose text is built with core::say, mostly
 * around the reason given by the layer below.
 */
#include "ssh/sftp.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/record_type_of.h"
#include "core/say.h"
#include "core/text.h"

namespace tarnlex::ssh::sftp {

namespace {

// The type is a number in the top four mode bits, not a set of flags, so the masked value is
// compared whole: a socket, 0xC000, also has the directory's bit 0x4000 set.
constexpr std::uint32_t kTypeMask = 0xF000, kTypeDir = 0x4000, kTypeLink = 0xA000;

// A session for one operation, closed whatever the operation's outcome.
template <class F>
auto with_session(SshConnectionPool& pool, const std::string& host_id, F op) -> decltype(op(std::declval<Client&>())) {
    auto client = TRY(open_session(pool, host_id));
    auto result = op(client);
    client.close();
    return result;
}

}  // namespace

Fallible<Client> open_session(SshConnectionPool& pool, const std::string& host_id) {
    auto channel = TRY(pool.open_session_channel(host_id));
    if (auto r = channel.request_subsystem("sftp"); !r)
        return std::unexpected(core::say("ssh.no_sftp", "请求 sftp 子系统失败（远端可能未启用 Subsystem sftp）: {reason}", {r.error()}));
    auto client = Client::start(std::move(channel));
    if (!client) return std::unexpected(core::say("ssh.sftp_failed", "建立 SFTP 会话失败: {reason}", {client.error()}));
    return std::move(*client);
}

std::string mode_text(std::uint32_t perms) {
    std::string out;
    auto type = perms & kTypeMask;
    out.push_back(type == kTypeDir ? 'd' : type == kTypeLink ? 'l' : '-');
    constexpr char kLetters[] = {'r', 'w', 'x'};
    // Walks from bit 8, the owner's read bit, down to bit 0, and (8 - bit) % 3 picks the letter.
    // Octal 755 sets bits 8, 7, 6, 5, 3, 2 and 0, giving "rwxr-xr-x". Set-uid, set-gid and sticky
    // lie above bit 8 and are not shown.
    for (int bit = 8; bit >= 0; --bit) out.push_back((perms >> bit) & 1 ? kLetters[(8 - bit) % 3] : '-');
    return out;
}

Entry make_entry(std::string_view cwd, std::string name, const Attributes& attrs) {
    Entry e;
    e.path = cwd == "/" ? "/" + name : std::string(core::trim_trailing_slashes(cwd)) + "/" + name;
    e.name = std::move(name);
    // A server may leave attributes out. Without permissions the type flags and the text keep
    // Entry's defaults, and a missing size becomes 0.
    if (attrs.permissions) {
        auto type = *attrs.permissions & kTypeMask;
        e.is_dir = type == kTypeDir;
        e.is_symlink = type == kTypeLink;
        e.permissions = mode_text(*attrs.permissions);
    }
    e.size = attrs.size.value_or(0);
    if (attrs.mtime) e.mtime = *attrs.mtime;
    return e;
}

// "/srv/data" gives "/srv", and "/srv" gives "/". A path that trimming leaves empty, or one
// without a slash, has no parent.
std::optional<std::string> parent_of(std::string_view cwd) {
    auto rest = core::trim_trailing_slashes(cwd);
    if (rest.empty()) return std::nullopt;
    auto slash = rest.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    if (slash == 0) return std::string("/");
    return std::string(rest.substr(0, slash));
}

std::string normalise_list_path(std::string_view path) {
    // SFTP itself does not expand a tilde, but servers usually resolve relative paths from the
    // login directory, so "~/logs" becomes "logs". A form such as "~other/x" passes through
    // unchanged.
    if (path.empty() || path == "~") return ".";
    if (path.starts_with("~/")) return std::string(path.substr(2));
    return std::string(path);
}

void sort_entries(std::vector<Entry>& entries) {
    std::vector<std::pair<std::string, Entry>> keyed;
    keyed.reserve(entries.size());
    // The lowered name is made once per entry, not in every comparison. std::move(e) is only a
    // cast, so e.name is still whole when the key is made, whichever argument is evaluated first.
    for (auto& e : entries) keyed.emplace_back(core::unicode_lower(e.name), std::move(e));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        // Directories come first. Entries of the same kind whose lowered names match keep the
        // server's order, because the sort is stable.
        if (a.second.is_dir != b.second.is_dir) return a.second.is_dir;
        return a.first < b.first;
    });
    entries.clear();
    for (auto& [key, e] : keyed) entries.push_back(std::move(e));
}

Fallible<std::uint32_t> parse_mode(std::string_view mode) {
    auto trimmed = core::trim(mode);
    bool ok = (trimmed.size() == 3 || trimmed.size() == 4) &&
              std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return c >= '0' && c <= '7'; });
    if (!ok) return std::unexpected(core::say("ssh.bad_mode", "权限格式不正确：{mode}（应为 3-4 位八进制，如 755）", {mode}));
    // The check above leaves 3 or 4 octal digits, so stoul cannot throw. "755" gives 493, and the
    // highest value, "7777", is 0xFFF, so the mask cuts nothing off.
    return static_cast<std::uint32_t>(std::stoul(trimmed, nullptr, 8)) & 0xFFF;
}

constexpr auto fields_of(const Entry*) {
    using E = Entry;
    return std::tuple{core::field("name", &E::name),           core::field("path", &E::path),
                      core::field("isDir", &E::is_dir),        core::field("isSymlink", &E::is_symlink),
                      core::field("size", &E::size),           core::field("mtime", &E::mtime),
                      core::field("permissions", &E::permissions)};
}
constexpr auto fields_of(const Listing*) {
    using L = Listing;
    return std::tuple{core::field("cwd", &L::cwd), core::field("parent", &L::parent), core::field("entries", &L::entries)};
}
core::RecordType record_type(const Listing*) { return core::record_type_of<Listing>("SftpListing"); }
nlohmann::ordered_json to_json(const Listing& listing) { return core::record_json(listing); }

Fallible<Listing> list_dir(SshConnectionPool& pool, const std::string& host_id, std::string_view path) {
    return with_session(pool, host_id, [&](Client& client) -> Fallible<Listing> {
        auto normalised = normalise_list_path(path);
        // The entry paths and the parent are derived from the path the server resolves here, not
        // from what the caller passed.
        auto cwd = client.realpath(normalised);
        if (!cwd) return std::unexpected(core::say("ssh.resolve_failed", "解析远程路径失败 {path}: {reason}", {normalised, cwd.error()}));
        auto names = client.read_dir(*cwd);
        if (!names) return std::unexpected(core::say("ssh.list_failed", "读取远程目录失败 {path}: {reason}", {*cwd, names.error()}));
        Listing listing;
        listing.cwd = *cwd;
        for (auto& n : *names) {
            if (n.name == "." || n.name == "..") continue;
            listing.entries.push_back(make_entry(listing.cwd, std::move(n.name), n.attrs));
        }
        sort_entries(listing.entries);
        listing.parent = parent_of(listing.cwd);
        return listing;
    });
}

Fallible<void> chmod(SshConnectionPool& pool, const std::string& host_id, std::string_view path, std::string_view mode) {
    // Parsed before a session is opened, so a malformed mode costs no connection.
    auto bits = TRY(parse_mode(mode));
    return with_session(pool, host_id, [&](Client& client) -> Fallible<void> {
        auto current = client.stat(path);
        if (!current) return std::unexpected(core::say("ssh.attrs_failed", "读取远端文件属性失败 {path}: {reason}", {path, current.error()}));
        Attributes change;
        // Keeps the bits above the low twelve, which hold the file type, and replaces the rest:
        // octal 100644 with mode 755 becomes 100755.
        change.permissions = (current->permissions.value_or(0) & ~0xFFFu) | bits;
        if (auto r = client.setstat(path, change); !r)
            return std::unexpected(core::say("ssh.chmod_failed", "修改权限失败 {path}: {reason}", {path, r.error()}));
        return {};
    });
}

Fallible<std::string> rename(SshConnectionPool& pool, const std::string& host_id, std::string_view path,
                             std::string_view new_name) {
    if (new_name.find_first_of("/\\") != std::string_view::npos)
        return std::unexpected(core::say("ssh.name_has_separator", "名称不能包含路径分隔符"));
    auto old_path = core::trim_trailing_slashes(path);
    auto slash = old_path.rfind('/');
    // For "/a.txt" the slash is at 0 and the parent stays empty, so renaming to b.txt gives
    // "/b.txt" and not "//b.txt".
    std::string parent = slash != std::string_view::npos && slash != 0 ? std::string(old_path.substr(0, slash)) : "";
    std::string new_path = parent + "/" + std::string(new_name);
    return with_session(pool, host_id, [&](Client& client) -> Fallible<std::string> {
        if (auto r = client.rename(old_path, new_path); !r) return std::unexpected(core::say("ssh.rename_failed", "远端重命名失败: {reason}", {r.error()}));
        return new_path;
    });
}

Fallible<std::string> make_dir(SshConnectionPool& pool, const std::string& host_id, std::string_view parent_path,
                               std::string_view name) {
    if (name.find_first_of("/\\") != std::string_view::npos)
        return std::unexpected(core::say("ssh.dir_name_has_separator", "目录名不能包含路径分隔符"));
    std::string path = std::string(core::trim_trailing_slashes(parent_path)) + "/" + std::string(name);
    return with_session(pool, host_id, [&](Client& client) -> Fallible<std::string> {
        if (auto r = client.mkdir(path); !r) return std::unexpected(core::say("ssh.mkdir_failed", "远端创建目录失败 {path}: {reason}", {path, r.error()}));
        return path;
    });
}

Fallible<void> remove_file(SshConnectionPool& pool, const std::string& host_id, std::string_view path) {
    // The path goes to the client as given; the tilde handling of normalise_list_path is not
    // applied here.
    return with_session(pool, host_id, [&](Client& client) -> Fallible<void> {
        if (auto r = client.remove(path); !r) return std::unexpected(core::say("ssh.remove_failed", "远端删除文件失败 {path}: {reason}", {path, r.error()}));
        return {};
    });
}

}  // namespace tarnlex::ssh::sftp
