/*
 * Moves one entry to the desktop's trash after two checks: that it exists, and that it is not a
 * folder the user must keep. Refusals compare canonical paths, so a link or a ".." leading to such
 * a folder is refused like the folder itself.
 */
#include "files/trash.h"

#include <array>
#include <filesystem>
#include <sys/stat.h>

#include "core/home_dir.h"
#include "core/say.h"
#include "core/text.h"
#include "platform/trash.h"

namespace fs = std::filesystem;

namespace tarnlex::files {
namespace {

// The system's own folders: the folders themselves are refused, what lies inside them is not.
constexpr std::array<std::string_view, 22> kTrashProtected = {
    "/bin", "/boot", "/dev", "/etc", "/home", "/lib", "/lib32", "/lib64", "/media", "/mnt", "/opt",
    "/proc", "/root", "/run", "/sbin", "/srv", "/sys", "/tmp", "/usr", "/var", "/usr/local", "/usr/share"};

// Falls back to the path as given when it cannot be resolved, as with a link whose target is gone.
fs::path canonical_or(const fs::path& p) {
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    return ec ? p : c;
}

}  // namespace

std::optional<std::string> trash_refusal(const std::string& path) {
    const fs::path target = canonical_or(path);
    const std::string shown = core::lossy_utf8(target.string());
    if (target == target.root_path() || target.relative_path().empty()) return "拒绝删除盘/文件系统根目录: " + shown;
    if (auto home = core::home_dir(); home && canonical_or(*home) == target) return "拒绝删除用户主目录: " + shown;
    for (std::string_view folder : kTrashProtected) {
        std::error_code ec;
        // Some of these are links on many systems, such as /bin to /usr/bin, so both sides are
        // compared resolved. Folders this machine lacks fail to resolve and are passed over.
        auto c = fs::canonical(fs::path(folder), ec);
        if (!ec && c == target) return "拒绝删除系统关键目录: " + shown;
    }
    return std::nullopt;
}

Fallible<void> delete_to_trash(const std::string& path) {
    struct stat st {};
    // lstat looks at the entry itself, so a broken link still counts as existing and can be
    // deleted.
    if (path.empty() || path.find('\0') != std::string::npos || ::lstat(path.c_str(), &st) != 0)
        return std::unexpected(core::say("path.missing", "路径不存在: {path}", {path}));
    if (auto refusal = trash_refusal(path)) return std::unexpected(*refusal);
    if (auto r = platform::move_to_trash(path); !r) return std::unexpected(core::say("files.untrashed", "删除到回收站失败: {reason}", {r.error()}));
    return {};
}

}  // namespace tarnlex::files
