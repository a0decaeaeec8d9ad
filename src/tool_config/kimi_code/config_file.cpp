/*
 * Reads, edits and summarizes Kimi Code's config.toml. Each edit takes the whole text, passes it
 * through a pure text function and writes the whole result back, so the read must succeed before a
 * write. Both writers check for duplicate tables before touching the disk or host, and the local
 * path replaces the file atomically. The auth summary combines a scan of that text with the
 * presence of credential files.
 */
#include "tool_config/kimi_code/config_file.h"

#include <fmt/format.h>

#include "core/files.h"
#include "core/log.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "core/text.h"
#include "tool_config/kimi_code/config_text.h"
#include "tool_config/kimi_code/paths.h"
#include "workspace/file_transport.h"
#include "workspace/workspace_fs.h"

namespace fs = std::filesystem;

namespace tarnlex::tool_config::kimi_code {
namespace {

constexpr std::string_view kKimiConfigLogTarget = "tarnlex_lib::services::kimi_config";

// An api_key line with a value, inside some [providers.*] text.
bool has_api_key_line(std::string_view text) {
    // This is a text scan, not a TOML parse; without such a header the answer is false whatever
    // other lines say.
    if (text.find("[providers.") == std::string_view::npos) return false;
    for (auto line : split_lines(text)) {
        const auto t = core::trim(line);
        const auto eq = t.find('=');
        // The match is at the start of the trimmed line, so a commented-out "# api_key = ..." does
        // not count.
        if (!t.starts_with("api_key") || eq == std::string::npos) continue;
        auto value = core::trim(std::string_view(t).substr(eq + 1));
        // Strips the surrounding quotes. For "abc" in quotes, b is 1 and the last non-quote is at
        // 3, giving length 3 and the value abc. An empty pair of quotes has no other character, so
        // b is npos and the line does not count.
        const auto b = value.find_first_not_of('"');
        if (b != std::string::npos && !value.substr(b, value.find_last_not_of('"') - b + 1).empty()) return true;
    }
    return false;
}

}  // namespace

Fallible<std::string> read_config_text() {
    auto path = TRY(config_toml_path());
    auto text = TRY(workspace::read_local_text(path, "config.toml"));
    // Only a missing file becomes ""; a file that exists but cannot be read has already returned
    // its error above.
    return text.value_or(std::string());
}

Fallible<void> write_config_text(std::string_view text, bool owner_only) {
    // Comes first so that rejected text creates no folder and leaves the current file alone.
    TRY(check_duplicate_tables(text));
    auto home = TRY(kimi_home());
    std::error_code ec;
    fs::create_directories(home, ec);
    if (ec) return std::unexpected(core::say("workspace.folder_uncreated", "创建 {folder} 目录失败: {reason}", {".kimi-code", ec.message()}));
    auto written = core::write_file_atomic(home / "config.toml", text,
                                           owner_only ? core::NewFileMode::OwnerOnly : core::NewFileMode::Default);
    if (!written) return std::unexpected(core::say("workspace.unwritten", "写入 {file} 失败: {reason}", {"config.toml", written.error()}));
    return {};
}

Fallible<void> apply_profile_block(std::string_view base_url, std::string_view key, std::string_view model) {
    // Stops on a read error; otherwise the block would be rendered into empty text and the user's
    // settings lost.
    auto text = TRY(read_config_text());
    return write_config_text(render_profile_block(text, base_url, key, model), true);
}

Fallible<void> clear_managed_block() {
    auto text = read_config_text();
    // An unreadable file counts as success here, so clearing neither blocks the caller nor
    // overwrites the file.
    if (!text || text->empty()) return {};
    return write_config_text(strip_and_restore_default(*text));
}

void fix_default_model() {
    auto text = read_config_text();
    if (!text) return;
    auto fixed = fix_default_model_text(*text);
    // No result means there is nothing to repair, so the file is not rewritten. Otherwise the pair
    // holds the new text and the chosen model, which is only logged.
    if (!fixed) return;
    if (auto written = write_config_text(fixed->first); !written) {
        core::log::warn(kKimiConfigLogTarget, "自动补写 Kimi default_model 失败: {}", written.error());
        return;
    }
    core::log::info(kKimiConfigLogTarget, "已自动补写 Kimi default_model = {}", fixed->second);
}

Fallible<std::string> read_config_in_workspace(ssh::SshConnectionPool& pool, std::string_view workspace_id) {
    return workspace::read_text_or_empty(pool, workspace_id, TRY(config_toml_address()));
}

Fallible<void> write_config_in_workspace(ssh::SshConnectionPool& pool, std::string_view workspace_id,
                                         std::string_view text, bool owner_only) {
    TRY(check_duplicate_tables(text));
    const auto file = TRY(config_toml_address());
    // A workspace id that names a host takes the remote path and returns; any other id is written
    // locally.
    if (auto host = workspace::remote_host_id(workspace_id)) {
        TRY(workspace::write_remote_text(pool, *host, file.remote, text));
        // The mode is set after the write, when the file is sure to exist.
        if (owner_only) workspace::remote_chmod(pool, *host, file.remote, "600");
        return {};
    }
    auto home = TRY(kimi_home());
    std::error_code ec;
    fs::create_directories(home, ec);
    if (ec) return std::unexpected(core::say("workspace.folder_uncreated", "创建 {folder} 目录失败: {reason}", {".kimi-code", ec.message()}));
    auto written = core::write_file_atomic(file.local, text,
                                           owner_only ? core::NewFileMode::OwnerOnly : core::NewFileMode::Default);
    if (!written) return std::unexpected(core::say("workspace.unwritten", "写入 {file} 失败: {reason}", {"config.toml", written.error()}));
    return {};
}

nlohmann::ordered_json to_json(const AuthStatus& s) { return core::record_json(s); }
core::RecordType record_type(const AuthStatus*) { return core::record_type_of<AuthStatus>("KimiAuthStatus"); }

// A key outranks a login: with both present, mode is "api_key" while has_oauth_credentials stays
// true. Works on its arguments alone, without touching the disk.
AuthStatus auth_status_of(std::string_view text, bool has_credentials) {
    AuthStatus s;
    s.has_api_key = has_api_key_line(text);
    s.has_oauth_credentials = has_credentials;
    s.mode = s.has_api_key ? "api_key" : has_credentials ? "oauth" : "none";
    s.has_valid_auth = s.has_api_key || has_credentials;
    s.default_model = parse_default_model(text).value_or("");
    s.model_aliases = collect_model_sections(text);
    // True only when there is something to choose from: valid auth, no default and one alias gives
    // true, but the same state without aliases gives false.
    s.needs_default_model = s.has_valid_auth && s.default_model.empty() && !s.model_aliases.empty();
    // A plain substring search, so the text counts wherever it stands in the file, even in a
    // comment.
    s.oauth_provider_configured = text.find("managed:kimi-code") != std::string_view::npos;
    return s;
}

Fallible<AuthStatus> auth_status() {
    const auto dir = TRY(credentials_dir());
    // Only the presence of JSON files is tested; their contents are not read here.
    const bool has_credentials = !list_json_files(dir).empty();
    // An unreadable config is summarized as an empty one, so the status still reports any
    // credential files.
    const auto text = read_config_text().value_or(std::string());
    auto status = auth_status_of(text, has_credentials);
    status.credentials_dir = dir.string();
    status.config_path = TRY(config_toml_path()).string();
    return status;
}

Fallible<void> set_default_model(std::string_view alias) {
    const auto trimmed = core::trim(alias);
    // Checked before the file is read, so a blank alias changes nothing.
    if (trimmed.empty()) return std::unexpected(core::say("tool_config.model_alias_empty", "模型别名不能为空"));
    auto text = TRY(read_config_text());
    return write_config_text(set_default_model_text(text, trimmed));
}

}  // namespace tarnlex::tool_config::kimi_code
