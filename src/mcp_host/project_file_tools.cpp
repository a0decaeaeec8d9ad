// read_project_file, write_project_file and edit_project_file: text files of a project folder
// named by project-relative paths that pass the broker's guard. Writes go through the atomic
// whole-file write, so a failure leaves the old file whole.
#include <fmt/format.h>
#include <sys/stat.h>
#include <system_error>

#include "core/files.h"
#include "core/text.h"
#include "mcp_host/project_tools.h"
#include "project_broker/path_guard.h"
#include "project_broker/skill_text.h"

namespace tarnlex::mcp_host {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace pb = project_broker;

constexpr std::uint64_t kReadChars = 40'000;

struct ProjectFile {
    fs::path root;
    fs::path target;
};

std::expected<ProjectFile, ToolFailure> guarded_file(const std::string& path, const std::string& file, pb::GuardUse use) {
    auto root = pb::resolve_project_root(path);
    if (!root) return std::unexpected(project_failure(std::move(root.error())));
    auto target = pb::project_file_guard(*root, file, use);
    if (!target) return std::unexpected(project_failure(std::move(target.error())));
    return ProjectFile{std::move(*root), std::move(*target)};
}

// Non-overlapping occurrences, left to right.
std::size_t count_occurrences(std::string_view text, std::string_view needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++count;
    return count;
}

std::string replace_first(std::string_view text, std::string_view from, std::string_view to) {
    const std::size_t at = text.find(from);
    std::string out(text.substr(0, at));
    out += to;
    out += text.substr(at + from.size());
    return out;
}

json grep_answer(const std::string& file, const std::string& grep, std::string_view text, std::uint64_t max_chars) {
    const auto lines = pb::text_lines(text);
    const std::string needle = core::unicode_lower(grep);
    std::string joined;
    std::size_t matched = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (core::unicode_lower(lines[i]).find(needle) == std::string::npos) continue;
        if (matched++ > 0) joined += '\n';
        joined += fmt::format("{}: {}", i + 1, lines[i]);
    }
    auto cut = pb::take_chars(joined, max_chars);
    return {{"file", file},     {"mode", "grep"},           {"grep", grep},
            {"totalLines", lines.size()}, {"matched", matched}, {"truncated", cut.truncated},
            {"content", std::move(cut.text)}};
}

json page_answer(const std::string& file, std::string_view text, std::uint64_t page, std::uint64_t size) {
    const std::uint64_t total = core::utf8_length(text);
    // Start at size * (page - 1) characters without overflowing: beyond the end gives nothing.
    const bool starts_inside = page - 1 <= total / size && size * (page - 1) < total;
    std::string content;
    if (starts_inside) {
        const auto skipped = core::utf8_prefix(text, size * (page - 1)).size();
        content = std::string(core::utf8_prefix(text.substr(skipped), size));
    }
    const bool has_more = page <= total / size && size * page < total;
    return {{"file", file},        {"mode", "page"},   {"totalChars", total},     {"totalLines", pb::text_lines(text).size()},
            {"page", page},        {"pageSize", size}, {"hasMore", has_more},     {"content", std::move(content)}};
}

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

ToolOutcome read_project_file_tool(const startup::AppState&, const RpcReq& call, const TokenScope& scope) {
    if (auto denied = deny_scoped_project_tools(scope)) return std::unexpected(*denied);
    auto path = require_str_arg(call.args, "path");
    if (!path) return std::unexpected(path.error());
    auto file = require_str_arg(call.args, "file");
    if (!file) return std::unexpected(file.error());
    const auto page = std::max<std::uint64_t>(count_arg(call.args, "page").value_or(1), 1);
    const auto page_size_given = count_arg(call.args, "pageSize").value_or(0);
    const auto grep = text_arg(call.args, "grep");
    auto max_chars = count_arg(call.args, "maxChars").value_or(kReadChars);
    if (max_chars == 0) max_chars = kReadChars;
    const auto page_size = page_size_given == 0 ? max_chars : page_size_given;

    auto target = guarded_file(*path, *file, pb::GuardUse::read);
    if (!target) return std::unexpected(target.error());
    struct stat st {};
    if (::stat(target->target.c_str(), &st) != 0)
        return std::unexpected(project_failure(fmt::format("读不到文件 {}: {}", *file, errno_text(errno))));
    if (!S_ISREG(st.st_mode)) return std::unexpected(project_failure(fmt::format("不是文件: {}（用 list_project_dir 看目录）", *file)));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kProjectFileMaxBytes)
        return std::unexpected(project_failure(fmt::format("文件过大（{} 字节，上限 5MB）：请用 grep 过滤或分页读取", size)));
    auto text = core::read_file(target->target, kProjectFileMaxBytes);
    if (!text) return std::unexpected(project_failure(fmt::format("读取失败（可能是二进制文件）: {}", text.error().message())));
    if (!core::is_valid_utf8(*text))
        return std::unexpected(project_failure("读取失败（可能是二进制文件）: stream did not contain valid UTF-8"));
    if (grep && !core::trim_unicode(*grep).empty()) return grep_answer(*file, *grep, *text, max_chars);
    return page_answer(*file, *text, page, page_size);
}

ToolOutcome write_project_file_tool(const startup::AppState&, const RpcReq& call, const TokenScope& scope) {
    if (auto denied = deny_scoped_project_tools(scope)) return std::unexpected(*denied);
    auto path = require_str_arg(call.args, "path");
    if (!path) return std::unexpected(path.error());
    auto file = require_str_arg(call.args, "file");
    if (!file) return std::unexpected(file.error());
    const auto content = text_arg(call.args, "content");
    if (!content) return tool_failure(kind::kError, "缺少 content");
    auto target = guarded_file(*path, *file, pb::GuardUse::write);
    if (!target) return std::unexpected(target.error());

    std::error_code ec;
    const bool existed = fs::symlink_status(target->target, ec).type() != fs::file_type::not_found && !ec;
    if (target->target.has_parent_path()) {
        fs::create_directories(target->target.parent_path(), ec);
        if (ec) return std::unexpected(project_failure(fmt::format("创建父目录失败: {}", ec.message())));
    }
    if (auto written = core::write_file_atomic(target->target, *content); !written)
        return std::unexpected(project_failure(fmt::format("写入失败: {}", written.error())));
    return json{{"file", *file}, {"created", !existed}, {"bytesWritten", content->size()}, {"note", existed ? "已覆盖原文件" : "已新建文件"}};
}

ToolOutcome edit_project_file_tool(const startup::AppState&, const RpcReq& call, const TokenScope& scope) {
    if (auto denied = deny_scoped_project_tools(scope)) return std::unexpected(*denied);
    auto path = require_str_arg(call.args, "path");
    if (!path) return std::unexpected(path.error());
    auto file = require_str_arg(call.args, "file");
    if (!file) return std::unexpected(file.error());
    const auto old_text = text_arg(call.args, "oldText");
    // No replacement given must never read as "delete it": the text to put in is required, and
    // only an explicit "" deletes.
    const auto new_text = text_arg(call.args, "newText");
    const bool replace_every = flag_arg(call.args, "replaceAll").value_or(false);
    if (!old_text) return tool_failure(kind::kError, "缺少 oldText");
    if (!new_text) return tool_failure(kind::kError, "缺少 newText");
    if (old_text->empty()) return std::unexpected(project_failure("oldText 不能为空"));
    auto target = guarded_file(*path, *file, pb::GuardUse::write);
    if (!target) return std::unexpected(target.error());

    std::error_code ec;
    if (!fs::is_regular_file(target->target, ec))
        return std::unexpected(project_failure(fmt::format("文件不存在: {}（新建请用 write_project_file）", *file)));
    auto text = core::read_file(target->target);
    if (!text) return std::unexpected(project_failure(fmt::format("读取失败: {}", text.error().message())));
    if (!core::is_valid_utf8(*text)) return std::unexpected(project_failure("读取失败: stream did not contain valid UTF-8"));
    const auto hits = count_occurrences(*text, *old_text);
    if (hits == 0) return std::unexpected(project_failure("未找到要替换的 oldText（注意缩进/空白需与文件完全一致）"));
    if (hits > 1 && !replace_every)
        return std::unexpected(project_failure(fmt::format("oldText 命中 {} 处，不唯一：请扩大上下文使其唯一，或传 replaceAll=true", hits)));
    const std::string changed = replace_every ? core::replace_all(*text, *old_text, *new_text) : replace_first(*text, *old_text, *new_text);
    if (auto written = core::write_file_atomic(target->target, changed); !written)
        return std::unexpected(project_failure(fmt::format("写入失败: {}", written.error())));
    return json{{"file", *file}, {"replaced", replace_every ? hits : 1}};
}

}  // namespace tarnlex::mcp_host
