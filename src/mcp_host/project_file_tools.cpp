// read_project_file, write_project_file and edit_project_file: text files of a project folder
// named by project-relative paths that pass the broker's guard. Writes go through the atomic
// whole-file write, so a failure leaves the old file whole.
#include <array>
#include <fcntl.h>
#include <fmt/format.h>
#include <functional>
#include <limits>
#include <unistd.h>
#include <sys/stat.h>
#include <system_error>

#include "core/files.h"
#include "core/text.h"
#include "mcp_host/project_roots.h"
#include "mcp_host/project_tools.h"
#include "project_broker/path_guard.h"
#include "project_broker/skill_text.h"

namespace tarnlex::mcp_host {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace pb = project_broker;

// Stands in for a missing or zero maxChars, and through it for a missing pageSize.
constexpr std::uint64_t kReadChars = 40'000;
// A file is read this much at a time.
constexpr std::size_t kReadPieceBytes = 64 * 1024;

// `target` is the path the guard handed back and the one the tools open; the caller's own `file`
// text only appears in answers.
struct ProjectFile {
    fs::path root;
    fs::path target;
};

// Three gates, each working on the result of the one before: the project root must be allowed for
// this call, the relative path must pass the guard for the given use, and the resulting target
// must not be refused. The tools call this before they touch the file, so a path that fails here
// is neither read nor created.
std::expected<ProjectFile, ToolFailure> guarded_file(const startup::AppState& state, const RpcReq& call, const std::string& path,
                                                     const std::string& file, pb::GuardUse use) {
    auto root = TRY(allowed_project_root(state, call, path));
    auto target = pb::project_file_guard(root, file, use);
    if (!target) return std::unexpected(project_failure(std::move(target.error())));
    if (auto refused = refused_target(state, *target)) return std::unexpected(*refused);
    return ProjectFile{std::move(root), std::move(*target)};
}

// Non-overlapping occurrences, left to right.
std::size_t count_occurrences(std::string_view text, std::string_view needle) {
    // The needle must not be empty, or the search would find the same place forever; the edit tool
    // refuses an empty oldText first. Stepping by the needle's length makes "aa" count twice in
    // "aaaa", not three times.
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++count;
    return count;
}

// `from` must occur in `text`, because the position is used unchecked; the edit tool calls this
// only after counting a hit.
std::string replace_first(std::string_view text, std::string_view from, std::string_view to) {
    const std::size_t at = text.find(from);
    std::string out(text.substr(0, at));
    out += to;
    out += text.substr(at + from.size());
    return out;
}

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Reads the file a piece at a time and hands `each` every line with its line end, so a read
// holds the longest line, not the file: a worker's arena would keep a whole file's megabytes
// resident. A line is whole UTF-8 or the file is not (no sequence holds a line end byte).
// Failure: the reason, as the read texts quote it.
std::expected<void, std::string> scan_lines(const fs::path& path, const std::function<void(std::string_view raw)>& each) {
    // The path may name something else by now than when the caller looked at it: O_NONBLOCK keeps
    // the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a terminal from
    // becoming the controlling one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::unexpected(errno_text(errno));
    std::string carry;
    std::array<char, kReadPieceBytes> piece;
    std::uint64_t total = 0;
    std::expected<void, std::string> result;
    // After the first failure no further line reaches `each`, but lines before it already have, so
    // callers must drop what they gathered when the scan fails.
    auto emit = [&](std::string_view raw) {
        if (!result) return;
        if (!core::is_valid_utf8(raw)) result = std::unexpected("stream did not contain valid UTF-8");
        else each(raw);
    };
    for (;;) {
        const ssize_t n = ::read(fd, piece.data(), piece.size());
        // A signal that interrupts the read is no failure; the same read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result = std::unexpected(errno_text(errno));
            break;
        }
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        if (total > kProjectFileMaxBytes) {  // it grew while read
            result = std::unexpected(errno_text(EFBIG));
            break;
        }
        std::string_view rest(piece.data(), static_cast<std::size_t>(n));
        // A line that lies within one piece is passed on as a view, without a copy; one that
        // crosses pieces is put together in `carry`. Pieces "ab" and "c\nd" give the line "abc\n"
        // and leave "d" in `carry`. Either view holds only during the call, so `each` must copy
        // what it keeps.
        for (std::size_t nl; result && (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
            if (carry.empty()) {
                emit(rest.substr(0, nl + 1));
            } else {
                carry.append(rest.substr(0, nl + 1));
                emit(carry);
                carry.clear();
            }
        }
        if (!result) break;
        // What is left here has no line end, so `carry` is an unfinished line that the next piece
        // continues.
        carry.append(rest);
    }
    ::close(fd);
    // The last line may lack a line end and is handed over here. An empty file yields no line at
    // all, hence a totalLines of 0.
    if (result && !carry.empty()) emit(carry);
    return result;
}

// Finds lines that contain the text literally, not as a pattern, ignoring case because both sides
// are lowered. Each hit is shown in its original case behind its line number, counted from 1, as
// in "12: text".
ToolOutcome grep_file(const fs::path& target, const std::string& file, const std::string& grep, std::uint64_t max_chars) {
    const std::string needle = core::unicode_lower(grep);
    std::string joined;
    std::uint64_t lines = 0, matched = 0;
    auto scanned = scan_lines(target, [&](std::string_view raw) {
        ++lines;
        std::string_view line = raw;
        // A carriage return is dropped only as part of "\r\n"; one at the end of a last line
        // without a line feed stays.
        if (line.ends_with('\n')) {
            line.remove_suffix(1);
            if (line.ends_with('\r')) line.remove_suffix(1);
        }
        if (core::unicode_lower(line).find(needle) == std::string::npos) return;
        if (matched++ > 0) joined += '\n';
        joined += fmt::format("{}: {}", lines, line);
    });
    if (!scanned) return std::unexpected(project_failure(fmt::format("读取失败（可能是二进制文件）: {}", scanned.error())));
    // The limit cuts only the joined text, counted with its line numbers; totalLines and matched
    // still cover the whole file, so a caller can tell how much was left out.
    auto cut = pb::take_chars(joined, max_chars);
    return json{{"file", file},      {"mode", "grep"},     {"grep", grep},
                {"totalLines", lines}, {"matched", matched}, {"truncated", cut.truncated},
                {"content", std::move(cut.text)}};
}

// Both `page` and `size` must be at least 1, since the code subtracts from one and divides by the
// other; read_project_file_tool sees to that. The whole file is scanned even when the page lies at
// its start, because the totals need it.
ToolOutcome page_file(const fs::path& target, const std::string& file, std::uint64_t page, std::uint64_t size) {
    // The page's characters [first, first + size), computed without overflowing: a start beyond
    // any file this size has no characters.
    const bool reachable = page - 1 <= kProjectFileMaxBytes / size;
    // Page 3 of size 100 gives first 200 and last 300, which takes in the 201st to the 300th
    // character. An unreachable page gets the largest number for both, so nothing falls between
    // them.
    const std::uint64_t first = reachable ? size * (page - 1) : std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t last = first > std::numeric_limits<std::uint64_t>::max() - size ? first : first + size;
    std::string content;
    std::uint64_t lines = 0, total = 0;
    auto scanned = scan_lines(target, [&](std::string_view raw) {
        ++lines;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            // In UTF-8 the bytes that continue a character have the form 10xxxxxx, so only the
            // others raise the count. Continuation bytes share the number of their first byte, and
            // a page therefore takes a character whole or not at all: both bytes of "é" count as
            // one.
            const bool starts_char = (static_cast<unsigned char>(raw[i]) & 0xC0) != 0x80;
            if (starts_char) ++total;
            if (total > first && total <= last) content += raw[i];
        }
    });
    if (!scanned) return std::unexpected(project_failure(fmt::format("读取失败（可能是二进制文件）: {}", scanned.error())));
    // The division comes first so that the product cannot overflow. With 250 characters and size
    // 100, page 2 has more (200 < 250) and page 3 has not (3 > 2); with exactly 200, page 2 is the
    // last.
    const bool has_more = reachable && page <= total / size && size * page < total;
    return json{{"file", file}, {"mode", "page"},   {"totalChars", total}, {"totalLines", lines},
                {"page", page}, {"pageSize", size}, {"hasMore", has_more}, {"content", std::move(content)}};
}

}  // namespace

ToolOutcome read_project_file_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope) {
    if (auto denied = deny_scoped_project_tools(scope)) return std::unexpected(*denied);
    auto path = TRY(require_str_arg(call.args, "path"));
    auto file = TRY(require_str_arg(call.args, "file"));
    // Pages count from 1; a missing page or 0 means the first.
    const auto page = std::max<std::uint64_t>(count_arg(call.args, "page").value_or(1), 1);
    const auto page_size_given = count_arg(call.args, "pageSize").value_or(0);
    const auto grep = text_arg(call.args, "grep");
    auto max_chars = count_arg(call.args, "maxChars").value_or(kReadChars);
    if (max_chars == 0) max_chars = kReadChars;
    const auto page_size = page_size_given == 0 ? max_chars : page_size_given;

    auto target = TRY(guarded_file(state, call, path, file, pb::GuardUse::read));
    // Type and size are checked before any content is read. scan_lines keeps its own byte count as
    // well, since the file can grow after this look.
    struct stat st {};
    if (::stat(target.target.c_str(), &st) != 0)
        return std::unexpected(project_failure(fmt::format("读不到文件 {}: {}", file, errno_text(errno))));
    if (!S_ISREG(st.st_mode)) return std::unexpected(project_failure(fmt::format("不是文件: {}（用 list_project_dir 看目录）", file)));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kProjectFileMaxBytes)
        return std::unexpected(project_failure(fmt::format("文件过大（{} 字节，上限 5MB）：请用 grep 过滤或分页读取", size)));
    // A grep of nothing but blanks falls back to paging; otherwise the text is searched untrimmed,
    // so blanks around a word matter. Grep mode ignores page and pageSize, and paging uses
    // maxChars only when no pageSize is given.
    if (grep && !core::trim_unicode(*grep).empty()) return grep_file(target.target, file, *grep, max_chars);
    return page_file(target.target, file, page, page_size);
}

ToolOutcome write_project_file_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope) {
    if (auto denied = deny_scoped_project_tools(scope)) return std::unexpected(*denied);
    auto path = TRY(require_str_arg(call.args, "path"));
    auto file = TRY(require_str_arg(call.args, "file"));
    const auto content = text_arg(call.args, "content");
    // Only an absent content is refused; an empty string passes this test.
    if (!content) return tool_failure(kind::kError, "缺少 content");
    auto target = TRY(guarded_file(state, call, path, file, pb::GuardUse::write));

    std::error_code ec;
    // This must be asked before the write, which makes the file exist. Links are not followed, so
    // a dangling one counts as existing.
    const bool existed = fs::symlink_status(target.target, ec).type() != fs::file_type::not_found && !ec;
    if (target.target.has_parent_path()) {
        // Folders that already exist are no error. Missing ones are made only now, after the guard
        // has accepted the target.
        fs::create_directories(target.target.parent_path(), ec);
        if (ec) return std::unexpected(project_failure(fmt::format("创建父目录失败: {}", ec.message())));
    }
    if (auto written = core::write_file_atomic(target.target, *content); !written)
        return std::unexpected(project_failure(fmt::format("写入失败: {}", written.error())));
    // bytesWritten is in bytes, unlike the character counts of the read tool: "é" adds 2.
    return json{{"file", file}, {"created", !existed}, {"bytesWritten", content->size()}, {"note", existed ? "已覆盖原文件" : "已新建文件"}};
}

// Reads the whole file, counts the hits of oldText, and only then builds the new text and replaces
// the file in one write. Every refusal comes before that write and leaves the file as it was.
ToolOutcome edit_project_file_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope) {
    if (auto denied = deny_scoped_project_tools(scope)) return std::unexpected(*denied);
    auto path = TRY(require_str_arg(call.args, "path"));
    auto file = TRY(require_str_arg(call.args, "file"));
    const auto old_text = text_arg(call.args, "oldText");
    // No replacement given must never read as "delete it": the text to put in is required, and
    // only an explicit "" deletes.
    const auto new_text = text_arg(call.args, "newText");
    const bool replace_every = flag_arg(call.args, "replaceAll").value_or(false);
    if (!old_text) return tool_failure(kind::kError, "缺少 oldText");
    if (!new_text) return tool_failure(kind::kError, "缺少 newText");
    if (old_text->empty()) return std::unexpected(project_failure("oldText 不能为空"));
    auto target = TRY(guarded_file(state, call, path, file, pb::GuardUse::write));

    std::error_code ec;
    // Folders and paths whose status cannot be read end here too, because the error code overload
    // answers false instead of throwing.
    if (!fs::is_regular_file(target.target, ec))
        return std::unexpected(project_failure(fmt::format("文件不存在: {}（新建请用 write_project_file）", file)));
    auto text = core::read_file(target.target);
    if (!text) return std::unexpected(project_failure(fmt::format("读取失败: {}", text.error().message())));
    if (!core::is_valid_utf8(*text)) return std::unexpected(project_failure("读取失败: stream did not contain valid UTF-8"));
    const auto hits = count_occurrences(*text, *old_text);
    if (hits == 0) return std::unexpected(project_failure("未找到要替换的 oldText（注意缩进/空白需与文件完全一致）"));
    // One hit is replaced with or without replaceAll. Several, say 3, are refused without it, as
    // nothing tells which was meant, and the failure names the count.
    if (hits > 1 && !replace_every)
        return std::unexpected(project_failure(fmt::format("oldText 命中 {} 处，不唯一：请扩大上下文使其唯一，或传 replaceAll=true", hits)));
    const std::string changed = replace_every ? core::replace_all(*text, *old_text, *new_text) : replace_first(*text, *old_text, *new_text);
    if (auto written = core::write_file_atomic(target.target, changed); !written)
        return std::unexpected(project_failure(fmt::format("写入失败: {}", written.error())));
    // Without replaceAll this point is reached only with exactly one hit, so 1 is the true count.
    return json{{"file", file}, {"replaced", replace_every ? hits : 1}};
}

}  // namespace tarnlex::mcp_host
