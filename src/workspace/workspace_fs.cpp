/*
 * Carries whole texts and JSON documents between the program and a file, on this machine or on a
 * host. The lowest functions handle one side each; read_text and write_text choose between them by
 * workspace id, and the JSON functions parse or serialise on top. A missing file travels up as
 * none, apart from real failures, until a JSON reader turns it into {} or read_text_or_empty into
 * an empty string. Readers differ in what they do with text that does not parse, which decides
 * whether their result may be edited and written back.
 */
#include "workspace/workspace_fs.h"

#include <span>

#include "core/files.h"
#include "core/json_utils.h"
#include "core/say.h"
#include "core/text.h"
#include "ssh/file_io.h"
#include "workspace/file_transport.h"

namespace fs = std::filesystem;

namespace tarnlex::workspace {
namespace {

// The remote readers report a missing file with this word in their message.
bool means_missing(const std::string& message) { return message.find("不存在") != std::string::npos; }

// Blank text gives {} since the parser would reject it; a parser exception becomes a message, so
// none reaches the callers.
Fallible<json> parse_or_message(const std::string& text, std::string_view label) {
    if (core::trim(text).empty()) return json::object();
    try {
        return core::parse_json_or_throw(text);
    } catch (const json::exception& e) {
        return std::unexpected(core::say("workspace.unparsed", "解析 {file} 失败: {reason}", {label, e.what()}));
    }
}

}  // namespace

// nlohmann's dump can throw, for instance on a string that is not valid UTF-8, so the exception is
// turned into a message naming the file.
Fallible<std::string> pretty_json(const json& value, std::string_view label) {
    try {
        return core::dump_json(value, 2);
    } catch (const json::exception& e) {
        return std::unexpected(core::say("workspace.unserialised", "序列化 {file} 失败: {reason}", {label, e.what()}));
    }
}

Fallible<std::optional<std::string>> read_local_text(const fs::path& path, std::string_view label) {
    std::error_code ec;
    // None means no file, which callers must keep apart from an empty text: an existing empty file
    // gives "".
    if (!fs::exists(path, ec)) return std::optional<std::string>();
    auto text = core::read_file(path);
    if (!text) return std::unexpected(core::say("workspace.unread", "读取 {file} 失败: {reason}", {label, text.error().message()}));
    // Checked here so that bad bytes are reported as an encoding fault and not as a JSON parse
    // error.
    if (core::first_invalid_utf8(*text))
        return std::unexpected(core::say("workspace.not_utf8", "读取 {file} 失败: 文件不是合法的 UTF-8 文本", {label}));
    return std::optional<std::string>(std::move(*text));
}

Fallible<std::optional<std::string>> read_remote_text_or_none(ssh::SshConnectionPool& pool, const std::string& host_id,
                                                              const RemotePath& path) {
    auto expanded = TRY(expand_path(pool, host_id, path));
    auto text = ssh::read_remote_text(pool, host_id, expanded);
    if (text) return std::optional<std::string>(std::move(*text));
    // The match is on the wording of the message, so changing that word in the remote reader would
    // turn every missing file into an error here.
    if (means_missing(text.error())) return std::optional<std::string>();
    return std::unexpected(std::move(text).error());
}

Fallible<void> write_local_text(const fs::path& path, std::string_view content, std::string_view label,
                                core::NewFileMode mode) {
    const auto dir = path.parent_path();
    std::error_code ec;
    // A bare file name has an empty parent, which create_directories would report as an error.
    // When it is skipped, ec stays clear and the test below passes.
    if (!dir.empty()) fs::create_directories(dir, ec);
    if (ec)
        return std::unexpected(
            core::say("workspace.dir_uncreated", "创建目录失败（{dir}）: {reason}", {dir.string(), ec.message()}));
    // Through a temporary file and rename: a failed write never leaves half a configuration.
    if (auto written = core::write_file_atomic(path, content, mode); !written)
        return std::unexpected(core::say("workspace.unwritten", "写入 {file} 失败: {reason}", {label, written.error()}));
    return {};
}

Fallible<void> write_remote_text(ssh::SshConnectionPool& pool, const std::string& host_id, const RemotePath& path,
                                 std::string_view content) {
    auto expanded = TRY(expand_path(pool, host_id, path));
    // A view of the caller's bytes, not a copy, so content must stay alive until the write
    // returns.
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
    return ssh::write_remote_file(pool, host_id, expanded, bytes);
}

Fallible<std::optional<std::string>> read_text(ssh::SshConnectionPool& pool, std::string_view workspace_id,
                                               const FileAddress& file) {
    // Only one half of the address is used: file.remote for a host, file.local and the label on
    // this machine.
    if (auto host = remote_host_id(workspace_id)) return read_remote_text_or_none(pool, *host, file.remote);
    return read_local_text(file.local, file.label);
}

Fallible<std::string> read_text_or_empty(ssh::SshConnectionPool& pool, std::string_view workspace_id,
                                         const FileAddress& file) {
    // After this a missing file and an empty one look the same; use read_text where that matters.
    return TRY(read_text(pool, workspace_id, file)).value_or(std::string());
}

// The mode reaches only the local writer; the remote branch does not use it.
Fallible<void> write_text(ssh::SshConnectionPool& pool, std::string_view workspace_id, const FileAddress& file,
                          std::string_view content, core::NewFileMode mode) {
    if (auto host = remote_host_id(workspace_id)) return write_remote_text(pool, *host, file.remote, content);
    return write_local_text(file.local, content, file.label, mode);
}

Fallible<json> read_json(ssh::SshConnectionPool& pool, std::string_view workspace_id, const FileAddress& file) {
    auto text = TRY(read_text(pool, workspace_id, file));
    if (!text) return json::object();
    // The label is empty because the message is thrown away: text that does not parse reads as {}.
    // Writing that result back would replace the user's file, so edits start from
    // read_json_for_edit. Failed reads are still returned as errors.
    auto parsed = parse_or_message(*text, "");
    return parsed ? std::move(*parsed) : json::object();
}

Fallible<json> read_json_for_edit(ssh::SshConnectionPool& pool, std::string_view workspace_id,
                                  const FileAddress& file) {
    auto text = TRY(read_text(pool, workspace_id, file));
    if (!text) return json::object();
    // Unlike read_json, passes the parse error on, so a caller stops before overwriting a file it
    // could not understand.
    return parse_or_message(*text, file.label);
}

// The same rule as read_json_for_edit for a file that is local whatever the workspace, so it needs
// no pool.
Fallible<json> read_local_json_for_edit(const fs::path& path, std::string_view label) {
    auto text = TRY(read_local_text(path, label));
    if (!text) return json::object();
    return parse_or_message(*text, label);
}

Fallible<void> write_json(ssh::SshConnectionPool& pool, std::string_view workspace_id, const FileAddress& file,
                          const json& value) {
    auto text = TRY(pretty_json(value, file.label));
    // Added after serialising, so the file ends with a line feed on both sides.
    text += '\n';
    return write_text(pool, workspace_id, file, text);
}

Fallible<json> read_json_or_empty(const fs::path& path) {
    // Messages show just the file name: /home/me/.claude.json is reported as ".claude.json".
    const auto label = path.filename().string();
    auto text = TRY(read_local_text(path, label));
    if (!text) return json::object();
    std::string_view body = *text;
    // Drops the three bytes of a UTF-8 byte order mark before parsing. A file holding only the
    // mark is then blank and reads as {}.
    if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    return parse_or_message(std::string(body), label);
}

}  // namespace tarnlex::workspace
