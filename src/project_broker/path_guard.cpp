/*
 * Decides whether a path given as text may be used inside a project, and turns it into a real
 * filesystem path. project_file_guard() first checks the text component by component, then
 * resolve_links() follows symbolic links and checks the result again, since a harmless name can
 * lead elsewhere. The root passed in must already be resolved, as resolve_project_root() returns
 * it. Refusals travel as message text, which classify_project_error() later maps to a kind by its
 * wording.
 */
#include "project_broker/path_guard.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <sys/stat.h>
#include <vector>

#include "core/path_text.h"
#include "core/say.h"
#include "core/text.h"

namespace tarnlex::project_broker {
namespace fs = std::filesystem;

namespace {

std::string deny_message(std::string_view component) {
    return fmt::format("默认拦截敏感路径（防泄密）: {}。如确需访问请直接在 Tarnlex 主应用里操作。", component);
}

// The system reads a name only up to a NUL: the rest would be silently dropped.
bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The wording matters: the fragment "拒绝" makes classify_project_error() report this as "denied".
constexpr std::string_view kNulRefused = "拒绝含 NUL 字符的路径";

// Trims ASCII blanks as the guard's input rule; the path text itself stays as written inside.
// The path's bytes: a component in the listings' quoted form (core/path_text.h, a name that is
// not UTF-8) is decoded; in any other a backslash is a separator, as agents used to Windows write.
std::string normalised_file_text(std::string_view file) {
    const std::string text = core::trim(file);
    std::string out;
    std::size_t at = 0;
    for (;;) {
        const auto end = text.find('/', at);
        const auto part = std::string_view(text).substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (part.size() >= 2 && part.starts_with('"') && part.ends_with('"')) out += core::path_from_text(part);
        else out += core::replace_all(part, "\\", "/");
        if (end == std::string::npos) return out;
        out += '/';
        at = end + 1;
    }
}

// Uses lstat so that a dangling link counts as existing. Were it reported as missing,
// resolve_links() would append its name as ordinary text and never notice where it points. error
// is written only on failure.
bool lexists(const fs::path& path, int& error) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return true;
    error = errno;
    return false;
}

bool is_link(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// realpath needs every component to exist, which is why resolve_links() first looks for the
// deepest part that does. The error is the errno value.
std::expected<fs::path, int> real_path(const fs::path& path) {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr) return std::unexpected(errno);
    return fs::path(buffer);
}

// A plain prefix test is not enough: with root /a/b, the path /a/bc starts with the root but has
// "c" where a separator must be. A root of "/" already ends in the separator, so anything below it
// passes. Indexing p at r.size() is in range because p is longer than r by then.
bool below_or_at(const fs::path& root, const fs::path& path) {
    const std::string& r = root.native();
    const std::string& p = path.native();
    if (p == r) return true;
    if (!p.starts_with(r)) return false;
    return r.ends_with('/') || p[r.size()] == '/';
}

// The link-resolved form of a lexically checked path below the root: the deepest part that
// exists is resolved, the rest appended as written. Failure: the refusal message.
std::expected<fs::path, std::string> resolve_links(const fs::path& root, const fs::path& built, std::string_view shown) {
    fs::path existing = built;
    std::vector<fs::path> missing;
    int error = 0;
    // Climbs until something exists, remembering the names passed. For /p/new/a.txt with only /p
    // present, missing becomes a.txt, new; appended in reverse to the resolved /p they give
    // /p/new/a.txt again. ENOTDIR means a parent is a plain file, and the climb goes on in the
    // same way.
    while (!lexists(existing, error)) {
        if (error == ELOOP)
            return std::unexpected(fmt::format("符号链接无法解析，拒绝访问: {}（{}）", shown, std::strerror(error)));
        if (error != ENOENT && error != ENOTDIR)
            return std::unexpected(fmt::format("读不到文件 {}: {}", shown, std::strerror(error)));
        // Never climbs above the root: if the root itself is gone, real_path() below fails and the
        // path is refused.
        if (existing == root) break;
        missing.push_back(existing.filename());
        existing = existing.parent_path();
    }
    auto real = real_path(existing);
    if (!real)
        return std::unexpected(fmt::format("符号链接无法解析，拒绝访问: {}（{}）", shown, std::strerror(real.error())));
    fs::path resolved = *real;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) resolved /= *it;
    // Compares with the root as text, so a root that still contained a link would make its own
    // files look outside.
    if (!below_or_at(root, resolved)) return std::unexpected(fmt::format("符号链接指向项目外，拒绝访问: {}", shown));
    // The names are checked again after resolution, since a link called notes may point to
    // .git/config. Only components below the root count, so a denied name in the root's own path
    // does not block the project.
    for (const auto& component : resolved.lexically_relative(root))
        if (is_denied_name(component.native())) return std::unexpected(deny_message(component.native()));
    return resolved;
}

}  // namespace

std::expected<fs::path, std::string> resolve_project_root(const std::string& path) {
    // Trimming serves only to detect a blank path; the path is then used exactly as given, blanks
    // included.
    if (core::trim(path).empty()) return std::unexpected("path 不能为空");
    if (holds_nul(path)) return std::unexpected(std::string(kNulRefused));
    auto real = real_path(path);
    if (!real)
        return std::unexpected(core::say("path.project_unreachable", "项目路径不存在或不可访问: {path}（{reason}）",
                                         {path, std::strerror(real.error())}));
    struct stat st {};
    if (::stat(real->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("不是目录: {}", path));
    return std::move(*real);
}

bool is_denied_name(std::string_view name) {
    static constexpr std::array<std::string_view, 6> kEquals = {".git", ".env", "id_rsa", "id_dsa", "id_ecdsa", "id_ed25519"};
    static constexpr std::array<std::string_view, 3> kEndings = {".pem", ".key", ".pfx"};
    // Comparison ignores ASCII case, so Server.PEM and .ENV.local are both denied.
    const std::string lower = core::ascii_lower(name);
    for (auto denied : kEquals)
        if (lower == denied) return true;
    if (lower.starts_with(".env.")) return true;
    for (auto ending : kEndings)
        if (lower.ends_with(ending)) return true;
    return false;
}

std::expected<fs::path, std::string> project_file_guard(const fs::path& root, std::string_view file, GuardUse use) {
    const std::string text = normalised_file_text(file);
    if (text.empty()) return std::unexpected("file 不能为空");
    // Tested after decoding, on the text that will become the path, because the system calls
    // further on take C strings.
    if (holds_nul(text)) return std::unexpected(std::string(kNulRefused));
    // A network-share form ("//server/share") or any drive colon: an absolute path elsewhere.
    if (text.starts_with("//") || text.find(':') != std::string::npos)
        return std::unexpected(fmt::format("file 必须是项目内的相对路径，拒绝绝对路径: {}", text));
    fs::path built = root;
    std::size_t at = 0;
    bool first = true;
    // The condition is <= so that a trailing slash yields one last empty part, which is skipped;
    // after the final part, at is size + 1 and the loop ends. Example: src//./a.txt adds src and
    // a.txt, while /x is refused at its empty first part. An input of "." adds nothing and stands
    // for the root.
    while (at <= text.size()) {
        std::size_t end = text.find('/', at);
        if (end == std::string::npos) end = text.size();
        const std::string_view part = std::string_view(text).substr(at, end - at);
        // An empty first part is the root of "/x"; empty later parts are doubled separators.
        if ((part.empty() && first) || part == "..")
            return std::unexpected(fmt::format("非法路径分量（含 .. 或盘符/根）: {}", text));
        first = false;
        at = end + 1;
        if (part.empty() || part == ".") continue;
        if (is_denied_name(part)) return std::unexpected(deny_message(part));
        built /= std::string(part);
    }
    auto resolved = resolve_links(root, built, file);
    if (!resolved) return resolved;
    // Looks at the path as built, since the resolved one no longer shows the link. Only the last
    // component is tested: writing through a linked folder is accepted if it resolves inside the
    // project.
    if (use == GuardUse::write && built != root && is_link(built))
        return std::unexpected(fmt::format("拒绝写入符号链接: {}（请直接写它指向的文件）", file));
    return resolved;
}

// For callers that need only a yes or no with the resolved path; the refusal message is dropped.
std::optional<fs::path> inside_project(const fs::path& root, std::string_view relative) {
    auto resolved = project_file_guard(root, relative);
    if (!resolved) return std::nullopt;
    return std::move(*resolved);
}

std::string_view classify_project_error(std::string_view message) {
    struct Rule {
        std::string_view fragment;
        std::string_view kind;
    };
    static constexpr std::array<Rule, 8> kRules = {{{"不存在", "notfound"},
                                                     {"读不到", "notfound"},
                                                     {"不是文件", "notfound"},
                                                     {"不是目录", "notfound"},
                                                     {"未找到", "notfound"},
                                                     {"拦截", "denied"},
                                                     {"拒绝", "denied"},
                                                     {"非法", "denied"}}};
    // The first matching rule wins, so order counts when a message holds several fragments. "读不到文件
    // …" gives notfound, "符号链接指向项目外，拒绝访问" gives denied, and "file 不能为空" matches nothing and gives
    // error. Rewording a message can therefore change its kind.
    for (const auto& rule : kRules)
        if (message.find(rule.fragment) != std::string_view::npos) return rule.kind;
    return "error";
}

std::string project_path_key(std::string_view path) {
    return core::replace_all(core::trim_trailing_slashes(core::trim(path), core::SlashRoot::Drop, "/\\"), "\\", "/");
}

std::string relative_to_root(const fs::path& root, const fs::path& path) {
    // A path outside the root comes back whole instead of as a chain of "..", and the root itself
    // gives an empty string where lexically_relative would give ".". Otherwise /p/src/a.cpp under
    // /p gives src/a.cpp.
    if (!below_or_at(root, path)) return path.native();
    if (path == root) return "";
    return path.lexically_relative(root).generic_string();
}

}  // namespace tarnlex::project_broker
