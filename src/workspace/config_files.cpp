/*
 * Reads and writes four fixed configuration files as JSON, for a workspace on this machine or on a
 * host. Each reader and writer asks remote_host_id first: a host id sends it to the remote text
 * functions with a path expression, none makes it find the local path. Readers parse the whole
 * text, writers turn the value into text before they write, so a value that can't be serialised
 * leaves the old file alone. The two Claude files share one pair of helpers, while the Gemini and
 * Antigravity files have their own local steps.
 */
#include "workspace/config_files.h"

#include "core/json_patch.h"
#include "core/json_utils.h"
#include "core/say.h"
#include "core/text.h"
#include "workspace/file_transport.h"
#include "workspace/tool_paths.h"

namespace fs = std::filesystem;

namespace tarnlex::workspace {
namespace {

// Holds "$HOME" but no "${", so expand_path hands it on as written and spends no extra command on
// resolving it.
constexpr BuiltinExpr kRemoteClaudeJson = "$HOME/.claude.json";
constexpr BuiltinExpr kRemoteClaudeSettings = remote_tool_path<core::kClaudeCodeTool, "/settings.json">();
constexpr BuiltinExpr kRemoteGeminiSettings = remote_tool_path<core::kGeminiTool, "/settings.json">();
constexpr BuiltinExpr kRemoteAntigravityMcp = "$HOME/.gemini/config/mcp_config.json";

// Chooses only the wording of the parse error; parsing is the same for both.
enum class Where { here, host };

// Missing or blank is {}; text that does not parse names the file and where it lies.
Fallible<json> parse_document(const std::optional<std::string>& text, std::string_view label, Where where = Where::here) {
    // Empty text is not valid JSON, so it is caught before the parser. A file holding just "\n"
    // therefore reads as {}, and a caller can add its keys and write it back.
    if (!text || core::trim(*text).empty()) return json::object();
    try {
        return core::parse_json_or_throw(*text);
    } catch (const json::exception& e) {
        if (where == Where::host)
            return std::unexpected(core::say("workspace.remote_unparsed", "远程 {file} 解析失败: {reason}", {label, e.what()}));
        return std::unexpected(core::say("workspace.unparsed", "解析 {file} 失败: {reason}", {label, e.what()}));
    }
}

// A failed transfer returns early as the transport's own message; only a file reported missing
// reaches the parser as none.
Fallible<json> read_remote_document(ssh::SshConnectionPool& pool, const std::string& host, const RemotePath& path,
                                     std::string_view label) {
    return parse_document(TRY(read_remote_text_or_none(pool, host, path)), label, Where::host);
}

Fallible<void> write_remote_document(ssh::SshConnectionPool& pool, const std::string& host, const RemotePath& path,
                                     std::string_view label, const json& value) {
    // pretty_json runs before the transfer starts, so a failure there sends nothing to the host.
    return write_remote_text(pool, host, path, TRY(pretty_json(value, label)));
}

// Takes the local path as a function, not a value, so it is worked out only for a local workspace:
// a remote one still works when this machine has no home folder. The label serves remote messages
// only, since read_json_or_empty names the file from its path.
Fallible<json> read_claude_file(ssh::SshConnectionPool& pool, std::string_view workspace_id,
                                Fallible<fs::path> (*local_path)(), const RemotePath& remote,
                                std::string_view label) {
    if (auto host = remote_host_id(workspace_id)) return read_remote_document(pool, *host, remote, label);
    return read_json_or_empty(TRY(local_path()));
}

// The counterpart of read_claude_file, and it must be given the same path pair, or an edit would
// land in another file than the one read.
Fallible<void> write_claude_file(ssh::SshConnectionPool& pool, std::string_view workspace_id,
                                 Fallible<fs::path> (*local_path)(), const RemotePath& remote, std::string_view label,
                                 const json& value) {
    if (auto host = remote_host_id(workspace_id)) return write_remote_document(pool, *host, remote, label, value);
    return core::write_json_atomic(TRY(local_path()), value);
}

Fallible<fs::path> antigravity_local_path(const std::optional<std::string>& project_path) {
    // A project's file needs no home folder, so this branch can't fail.
    if (project_path) return antigravity_project_mcp_path(*project_path);
    return antigravity_mcp_config_path();
}

}  // namespace

Fallible<json> read_claude_json(ssh::SshConnectionPool& pool, std::string_view workspace_id) {
    return read_claude_file(pool, workspace_id, claude_json_path, kRemoteClaudeJson, ".claude.json");
}

Fallible<void> write_claude_json(ssh::SshConnectionPool& pool, std::string_view workspace_id, const json& value) {
    return write_claude_file(pool, workspace_id, claude_json_path, kRemoteClaudeJson, ".claude.json", value);
}

Fallible<json> read_claude_settings(ssh::SshConnectionPool& pool, std::string_view workspace_id) {
    return read_claude_file(pool, workspace_id, claude_settings_path, kRemoteClaudeSettings, "settings.json");
}

Fallible<void> write_claude_settings(ssh::SshConnectionPool& pool, std::string_view workspace_id, const json& value) {
    return write_claude_file(pool, workspace_id, claude_settings_path, kRemoteClaudeSettings, "settings.json", value);
}

Fallible<json> read_gemini_settings(ssh::SshConnectionPool& pool, std::string_view workspace_id) {
    if (auto host = remote_host_id(workspace_id))
        return read_remote_document(pool, *host, kRemoteGeminiSettings, "gemini settings.json");
    auto path = TRY(gemini_settings_path());
    // Goes through parse_document and not read_json_or_empty, so messages say "gemini
    // settings.json" and can't be confused with Claude's file of the same name.
    return parse_document(TRY(read_local_text(path, "gemini settings.json")), "gemini settings.json");
}

// A host gets the whole document in pretty form; only the local file is patched over its present
// text.
Fallible<void> write_gemini_settings(ssh::SshConnectionPool& pool, std::string_view workspace_id, const json& value) {
    if (auto host = remote_host_id(workspace_id)) return write_remote_document(pool, *host, kRemoteGeminiSettings, "gemini settings.json", value);
    // Creates the folder first, so a failure here is reported as the folder's and not as the
    // file's.
    TRY(ensure_gemini_home());
    auto path = TRY(gemini_settings_path());
    std::string text;
    try {
        // Builds the text from the file now at path, so this must come before the write that
        // replaces it.
        text = core::json_text_over(path, value);
    } catch (const json::exception& e) {
        return std::unexpected(core::say("workspace.unserialised", "序列化 {file} 失败: {reason}", {"gemini settings.json", e.what()}));
    }
    return write_local_text(path, text, "gemini settings.json");
}

fs::path antigravity_project_mcp_path(const std::string& project_path) {
    return fs::path(project_path) / ".agents" / "mcp_config.json";
}

// A project path comes from the caller, so it becomes a literal and is never resolved as a
// built-in expression. Trailing slashes go first: "/srv/app/" gives
// "/srv/app/.agents/mcp_config.json", without a double slash.
RemotePath antigravity_remote_mcp_path(const std::optional<std::string>& project_path) {
    if (!project_path) return kRemoteAntigravityMcp;
    return RemotePath::literal(std::string(core::trim_trailing_slashes(*project_path)) + "/.agents/mcp_config.json");
}

json read_antigravity_mcp_config(ssh::SshConnectionPool& pool, std::string_view workspace_id,
                                 const std::optional<std::string>& project_path) {
    auto value = read_antigravity_mcp_config_for_edit(pool, workspace_id, project_path);
    // The error is dropped here, so an unreachable host looks the same as a file with no entries.
    return value ? std::move(*value) : json::object();
}

Fallible<json> read_antigravity_mcp_config_for_edit(ssh::SshConnectionPool& pool, std::string_view workspace_id,
                                                    const std::optional<std::string>& project_path) {
    // The remote path is built only once a host is known; both sides use the same label and the
    // same blank-is-{} rule.
    if (auto host = remote_host_id(workspace_id))
        return read_remote_document(pool, *host, antigravity_remote_mcp_path(project_path), "mcp_config.json");
    auto path = TRY(antigravity_local_path(project_path));
    return parse_document(TRY(read_local_text(path, "mcp_config.json")), "mcp_config.json");
}

Fallible<void> write_antigravity_mcp_config(ssh::SshConnectionPool& pool, std::string_view workspace_id,
                                            const std::optional<std::string>& project_path, const json& value) {
    // Serialised before any folder is made, so a bad value leaves neither a new folder nor a
    // changed file.
    auto text = TRY(pretty_json(value, "mcp_config.json"));
    text += '\n';
    if (auto host = remote_host_id(workspace_id))
        return write_remote_text(pool, *host, antigravity_remote_mcp_path(project_path), text);
    // Only the user-wide folder gets this check, which explains a plain file standing in its
    // place. A project's ".agents" folder is made by write_local_text with the other parents.
    if (!project_path) TRY(ensure_antigravity_config_dir());
    auto path = TRY(antigravity_local_path(project_path));
    return write_local_text(path, text, "mcp_config.json");
}

}  // namespace tarnlex::workspace
