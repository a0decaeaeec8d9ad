/*
 * Reads and writes one instruction file in a project folder, both functions building its path
 * through the same helper. Reading gives a missing file as empty text, while writing needs the
 * folder to be there and follows a link to the file behind it.
 */
#include "claude_settings/claude_md.h"

#include <filesystem>
#include <fmt/format.h>
#include <system_error>

#include "core/files.h"
#include "core/say.h"
#include "core/text.h"

namespace fs = std::filesystem;

namespace tarnlex::claude_settings {
namespace {

fs::path instruction_file(const std::string& project_path, const std::optional<std::string>& filename) {
    return fs::path(project_path) / (filename ? *filename : std::string("CLAUDE.md"));
}

}  // namespace

Fallible<std::string> read_claude_md(const std::string& project_path, const std::optional<std::string>& filename) {
    const fs::path path = instruction_file(project_path, filename);
    std::error_code ec;
    // Only a definite "not there" reads as empty; when the check itself fails, read_file runs and
    // its error is reported.
    if (!fs::exists(path, ec) && !ec) return std::string();
    auto text = core::read_file(path);
    if (!text) return std::unexpected(core::say("workspace.unread", "读取 {file} 失败: {reason}", {path.string(), text.error().message()}));
    if (!core::is_valid_utf8(*text))
        return std::unexpected(core::say("workspace.unread", "读取 {file} 失败: {reason}", {path.string(), "stream did not contain valid UTF-8"}));
    return *text;
}

Fallible<void> write_claude_md(const std::string& project_path, const std::string& content,
                               const std::optional<std::string>& filename) {
    // With an empty project_path this is just "CLAUDE.md", whose parent path is empty, so the
    // folder check below tests "." instead.
    const fs::path path = instruction_file(project_path, filename);
    std::error_code ec;
    // The atomic writer would make a missing folder; this command writes only into one that is there.
    if (!fs::is_directory(path.parent_path().empty() ? fs::path(".") : path.parent_path(), ec))
        return std::unexpected(core::say("workspace.unwritten", "写入 {file} 失败: {reason}", {path.string(), std::make_error_code(std::errc::no_such_file_or_directory).message()}));
    // A linked file is replaced where it lies, as an in-place write would have changed it.
    fs::path target = path;
    // When canonical fails, as for a link whose target is missing, target stays the link's own
    // path.
    if (fs::is_symlink(path, ec))
        if (auto resolved = fs::canonical(path, ec); !ec) target = resolved;
    if (auto written = core::write_file_atomic(target, content); !written)
        return std::unexpected(core::say("workspace.unwritten", "写入 {file} 失败: {reason}", {path.string(), written.error()}));
    return {};
}

}  // namespace tarnlex::claude_settings
