/*
 * Turns the login's json files into one JSON object of file name to file text, and writes such an
 * object back to the local folder or to a host. Both restores parse the snapshot before deleting
 * anything, then clear the old json files and write the new ones. The local restore goes on to
 * adjust config.toml, while the host restore leaves that to its caller. The two token lookups
 * share one check, applied either to the files on disk or to the texts in a snapshot.
 */
#include "tool_config/kimi_code/credentials.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <span>

#include "core/files.h"
#include "core/json_utils.h"
#include "core/say.h"
#include "core/text.h"
#include "ssh/file_io.h"
#include "ssh/quote.h"
#include "tool_config/kimi_code/config_file.h"
#include "tool_config/kimi_code/paths.h"
#include "workspace/remote_path.h"

namespace fs = std::filesystem;

namespace tarnlex::tool_config::kimi_code {
namespace {

// A document that is not an object, or an access_token that is missing, not a string or blank,
// gives no token, so callers can move on to the next file.
std::optional<std::string> token_of_credential(const std::string& text) {
    auto doc = core::parse_json(text);
    if (!doc.is_object()) return std::nullopt;
    auto it = doc.find("access_token");
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    auto token = it->get<std::string>();
    if (core::trim(token).empty()) return std::nullopt;
    return token;
}

// The error code is dropped on purpose of the signature: a folder whose mode cannot be changed
// does not stop a restore.
void make_owner_only_dir(const fs::path& dir) {
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
}

}  // namespace

Fallible<std::string> read_credentials_snapshot(const fs::path& dir) {
    const auto files = list_json_files(dir);
    if (files.empty()) return std::unexpected(core::say("tool_config.kimi_no_login", "当前没有 Kimi 登录态（credentials 目录为空），请先在终端登录"));
    nlohmann::json snapshot = nlohmann::json::object();
    for (const auto& [name, path] : files) {
        auto text = core::read_file(path);
        if (!text) return std::unexpected(core::say("tool_config.credential_unread", "读取凭据文件 {file} 失败: {reason}", {name, text.error().message()}));
        // JSON strings must be UTF-8 and nlohmann throws on bad bytes when dumping. Checking here
        // lets the message name the file at fault.
        if (core::first_invalid_utf8(*text))
            return std::unexpected(core::say("tool_config.credential_unread", "读取凭据文件 {file} 失败: {reason}", {name, "stream did not contain valid UTF-8"}));
        // The text is stored as a string, not as nested JSON, so a restore writes back the same
        // bytes, spacing included.
        snapshot[name] = std::move(*text);
    }
    try {
        return core::dump_json(snapshot);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(core::say("tool_config.login_unserialised", "序列化登录态失败: {reason}", {e.what()}));
    }
}

Fallible<std::string> read_current_credentials() { return read_credentials_snapshot(TRY(credentials_dir())); }

Fallible<nlohmann::json> parse_snapshot(std::string_view snapshot) {
    nlohmann::json doc;
    try {
        doc = core::parse_json_or_throw(snapshot);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(core::say("tool_config.snapshot_unparsed", "登录态快照解析失败: {reason}", {core::parse_error_without_text(e)}));
    }
    if (!doc.is_object()) return std::unexpected(core::say("tool_config.kimi_bad_snapshot", "登录态快照格式不正确"));
    return doc;
}

// Rejects by plain search, so a..b is refused as well as ../a; kimi.json passes.
bool is_safe_credential_name(std::string_view key) {
    return !key.empty() && key.find('/') == std::string_view::npos && key.find('\\') == std::string_view::npos &&
           key.find("..") == std::string_view::npos;
}

Fallible<void> write_text_file(const fs::path& path, std::string_view text) {
    return core::write_file_atomic(path, text, core::NewFileMode::OwnerOnly);
}

// Swaps the files first and edits config.toml last, so a failed write returns before the config is
// touched. The result of fix_default_model is not checked, and the restore still counts as done.
Fallible<void> restore_credentials_snapshot(std::string_view snapshot) {
    const auto dir = TRY(credentials_dir());
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(core::say("workspace.folder_uncreated", "创建 {folder} 目录失败: {reason}", {"credentials", ec.message()}));
    make_owner_only_dir(dir);
    // Must come before the removal below: a snapshot that does not parse then leaves the current
    // login in place.
    const auto doc = TRY(parse_snapshot(snapshot));
    // Clears files the snapshot does not have, which would otherwise mix with the restored login.
    // Files without the .json extension stay.
    for (const auto& [name, path] : list_json_files(dir)) fs::remove(path, ec);
    for (const auto& [key, value] : doc.items()) {
        // A refused name or a value that is not text is skipped without an error, and the
        // remaining entries are still written.
        if (!is_safe_credential_name(key) || !value.is_string()) continue;
        if (auto written = write_text_file(dir / key, value.get<std::string>()); !written)
            return std::unexpected(core::say("tool_config.credential_unwritten", "写入凭据文件 {file} 失败: {reason}", {key, written.error()}));
    }
    TRY(clear_managed_block());
    fix_default_model();
    return {};
}

// Parses before contacting the host, so a bad snapshot changes nothing there. The closing chmod is
// a best effort whose result is ignored; failures of the clearing script or of a file write are
// returned.
Fallible<void> restore_credentials_on_host(ssh::SshConnectionPool& pool, const std::string& host_id,
                                           std::string_view snapshot) {
    const auto doc = TRY(parse_snapshot(snapshot));
    const auto dir = TRY(workspace::resolve_remote_expr(pool, host_id, kRemoteCredentialsDir));
    const auto quoted = ssh::shell_quote(dir);
    // With set -e a failed mkdir or rm ends the script with a nonzero code, while the chmod is
    // allowed to fail. When no json file exists the glob stays literal, and rm -f accepts the
    // missing name. The path is quoted once into d and then used as "$d", so spaces in it do no
    // harm.
    auto cleared = TRY(ssh::exec_capture(
        pool, host_id,
        fmt::format("set -e; d={}; mkdir -p -- \"$d\"; chmod 700 -- \"$d\" 2>/dev/null || true; rm -f -- \"$d\"/*.json", quoted)));
    if (cleared.exit_code != 0)
        return std::unexpected(core::say("tool_config.remote_credentials_uncleared", "清理远端 credentials 目录失败 (exit={code}): {stderr}",
                                         {std::to_string(cleared.exit_code), core::trim(cleared.stderr_text)}));
    for (const auto& [key, value] : doc.items()) {
        if (!is_safe_credential_name(key) || !value.is_string()) continue;
        // A reference into doc, not a copy: the byte span below stays valid because doc lives
        // until the function returns.
        const auto& text = value.get_ref<const std::string&>();
        auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        TRY(ssh::write_remote_file(pool, host_id, dir + "/" + key, bytes));
    }
    (void)ssh::exec_capture(pool, host_id, fmt::format("chmod 600 -- {}/*.json 2>/dev/null || true", quoted));
    return {};
}

// Goes through the files in name order and skips unreadable ones, so if a.json has a blank token
// and b.json has x, the result is x.
std::optional<std::string> credentials_access_token() {
    for (const auto& [name, path] : list_credential_files()) {
        auto text = core::read_file(path);
        if (!text) continue;
        if (auto token = token_of_credential(*text)) return token;
    }
    return std::nullopt;
}

// nlohmann objects iterate in key order, the same order as the file listing, so a snapshot and the
// folder it was taken from give the same token.
std::optional<std::string> credentials_from_json(std::string_view snapshot) {
    auto doc = core::parse_json(snapshot);
    if (!doc.is_object()) return std::nullopt;
    for (const auto& [name, value] : doc.items()) {
        if (!value.is_string()) continue;
        if (auto token = token_of_credential(value.get<std::string>())) return token;
    }
    return std::nullopt;
}

}  // namespace tarnlex::tool_config::kimi_code
