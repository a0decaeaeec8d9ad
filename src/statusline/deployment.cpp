/*
 * Installs the bundled status-line script, points Claude's settings.json at it, and reports the
 * state of both. The public operations choose a side by workspace id: a local one works on the
 * paths from local_paths, a remote one goes through the SSH pool. Locally a small stamp file
 * beside the script records the version, the digest and whether the user has taken the script
 * over; comparing the script with it tells a user's edit from an older release. An explicit
 * deployment tries to back such an edit up and replaces it, while the automatic refresh leaves it
 * alone. Operations that change something finish by reading the status again, so callers see what
 * is really stored.
 */
#include "statusline/deployment.h"

#include <chrono>
#include <ctime>
#include <fmt/format.h>
#include <system_error>

#include "claude_settings/settings_document.h"
#include "core/files.h"
#include "core/json_utils.h"
#include "core/local_time.h"
#include "core/log.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "ssh/quote.h"
#include "statusline/script.h"
#include "workspace/config_files.h"
#include "workspace/remote_path.h"
#include "workspace/tool_paths.h"
#include "workspace/workspace_fs.h"

namespace fs = std::filesystem;

namespace tarnlex::statusline {

// These keys are also looked up as literal text in read_deploy_meta. Renaming one here alone would
// make that field silently fall back to its default when read.
constexpr auto fields_of(const DeployMeta*) {
    using M = DeployMeta;
    return std::tuple{core::field("version", &M::version), core::field("sha256", &M::sha256),
                      core::field("deployedAt", &M::deployed_at), core::field("userManaged", &M::user_managed)};
}

namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

constexpr std::string_view kDeployLogTarget = "tarnlex_lib::services::statusline";
constexpr std::string_view kMetaName = ".cc_quota_statusline.meta.json";

// Built at the first call and kept for the life of the program, so the returned reference stays
// valid.
const workspace::FileAddress& remote_script_address() {
    static const workspace::FileAddress address{{}, kRemoteScriptPath, "cc_quota_statusline.js"};
    return address;
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The local time as "%Y%m%d-%H%M%S".
std::string settings_backup_stamp() {
    return core::local_now_text("%Y%m%d-%H%M%S");
}

// A statusLine of an unexpected shape, such as a plain string or a non-text command, gives none,
// just like a missing one.
std::optional<std::string> status_command(const json& settings) {
    if (!settings.is_object()) return std::nullopt;
    auto line = settings.find("statusLine");
    if (line == settings.end() || !line->is_object()) return std::nullopt;
    auto command = line->find("command");
    if (command == line->end() || !command->is_string()) return std::nullopt;
    return command->get<std::string>();
}

// Matches the script's file name anywhere in the command, so a command that names it in another
// folder still counts as ours; command_path_managed judges the folder.
bool names_our_script(const std::string& command) { return command.find(kScriptName) != std::string::npos; }

// settings.json here: missing is {}, any other failure a message.
Fallible<json> read_local_settings(const fs::path& path) {
    auto text = core::read_file(path);
    if (!text) {
        // Only a missing file may pass for empty settings. If a permission error did too,
        // setup_statusline would go on to write a nearly empty document over the user's settings.
        if (text.error() == std::errc::no_such_file_or_directory) return json::object();
        return std::unexpected(core::say("workspace.unread", "读取 {file} 失败: {reason}", {"settings.json", text.error().message()}));
    }
    std::string_view body = *text;
    // These three bytes are the UTF-8 byte order mark that some editors put in front; they are not
    // part of the JSON.
    if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    try {
        return core::parse_json_or_throw(body);
    } catch (const json::exception& e) {
        return std::unexpected(core::say("workspace.unparsed", "解析 {file} 失败: {reason}", {"settings.json", e.what()}));
    }
}

Fallible<void> write_local_settings(const fs::path& path, const json& value) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(core::say("workspace.folder_uncreated", "创建 {folder} 目录失败: {reason}", {"settings.json", ec.message()}));
    if (auto written = core::write_json_atomic(path, value); !written)
        return std::unexpected(core::say("workspace.unwritten", "写入 {file} 失败: {reason}", {"settings.json", written.error()}));
    return {};
}

// A non-null local selects the file on this machine; the workspace id is then not used.
Fallible<json> read_settings(ssh::SshConnectionPool& pool, std::string_view workspace_id, const LocalPaths* local) {
    if (local) return read_local_settings(local->settings);
    return workspace::read_claude_settings(pool, workspace_id);
}

// A best-effort copy of settings.json before a forced change.
void backup_local_settings(const fs::path& settings) {
    std::error_code ec;
    if (!fs::exists(settings, ec)) return;
    auto target = path_with_suffix(settings, "settings.json.bak." + settings_backup_stamp());
    fs::copy_file(settings, target, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        core::log::warn(kDeployLogTarget, "备份 settings.json 失败: {}", ec.message());
        return;
    }
    core::log::info(kDeployLogTarget, "已备份 settings.json -> {}", target.string());
}

Fallible<void> write_deploy_meta(const fs::path& path, const DeployMeta& meta) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(core::say("workspace.folder_uncreated", "创建 {folder} 目录失败: {reason}", {"extensions", ec.message()}));
    std::string text;
    try {
        text = core::dump_json(core::record_json(meta), 2);
    } catch (const json::exception& e) {
        return std::unexpected(core::say("providers.statusline_stamp_unserialised", "序列化部署指纹失败: {reason}", {e.what()}));
    }
    if (auto written = core::write_file_atomic(path, text); !written)
        return std::unexpected(core::say("providers.statusline_stamp_unwritten", "写入部署指纹失败: {reason}", {written.error()}));
    return {};
}

// Describes exactly the text deploy_local writes. The false at the end means that a deployment
// also ends a user's takeover of the script.
DeployMeta fresh_meta() {
    auto script = embedded_script();
    return DeployMeta{embedded_version(), sha256_hex(script), now_ms(), false};
}

// A deployed script without a readable version counts as outdated. With 1.3.0 bundled, 1.2.0 is
// due while 1.3.0 and 1.4.0 are not; without a bundled version nothing is offered.
bool update_due(const std::optional<std::string>& deployed_version) {
    auto bundled = embedded_version();
    if (bundled.empty()) return false;
    return !deployed_version || compare_versions(*deployed_version, bundled) < 0;
}

// The defaults describe a script that is not there.
struct ScriptState {
    bool deployed = false;
    std::optional<std::string> deployed_version;
    bool drift_detected = false;
    bool user_managed = false;
    bool update_available = false;
};

ScriptState local_script_state(const LocalPaths& paths) {
    ScriptState state;
    std::error_code ec;
    if (!fs::exists(paths.script, ec)) return state;
    state.deployed = true;
    auto meta = read_deploy_meta(paths.meta);
    auto text = core::read_file(paths.script);
    // A script that exists but cannot be read is reported as deployed, with no version, drift or
    // update claimed; the takeover mark is still known from the stamp.
    if (!text) {
        state.user_managed = meta.user_managed;
        return state;
    }
    state.deployed_version = version_in_text(*text);
    state.update_available = update_due(state.deployed_version);
    if (meta.user_managed) {
        state.user_managed = true;
        // Counted as drift even if the text is unchanged, so that deploy_local makes a backup
        // before it overwrites a script the user has claimed.
        state.drift_detected = true;
        return state;
    }
    auto digest = sha256_hex(*text);
    // With a recorded digest the comparison is exact. Without one, the text is checked against the
    // bundled script and then the digests of known releases, so an untouched older release is not
    // mistaken for the user's work.
    if (!meta.sha256.empty()) state.drift_detected = digest != meta.sha256;
    else state.drift_detected = *text != embedded_script() && !is_known_release_digest(digest);
    return state;
}

// The steps run in a fixed order: folder, backup of an edited script, script, stamp.
Fallible<void> deploy_local(const LocalPaths& paths) {
    std::error_code ec;
    fs::create_directories(paths.script.parent_path(), ec);
    if (ec) return std::unexpected(core::say("workspace.folder_uncreated", "创建 {folder} 目录失败: {reason}", {"extensions", ec.message()}));
    // Must be asked before the write below, as it judges the file that is about to be replaced.
    if (local_script_state(paths).drift_detected) {
        // There is one backup file, so a later backup replaces an earlier one. If the copy fails,
        // the deployment still goes on.
        fs::copy_file(paths.script, paths.script_backup, fs::copy_options::overwrite_existing, ec);
        if (ec) core::log::warn(kDeployLogTarget, "备份用户改动的 statusLine 脚本失败（继续覆盖）: {}", ec.message());
        else core::log::info(kDeployLogTarget, "覆盖前已备份用户改动的 statusLine 脚本 -> {}", paths.script_backup.string());
    }
    if (auto written = core::write_file_atomic(paths.script, embedded_script()); !written)
        return std::unexpected(core::say("providers.statusline_script_unwritten", "写入脚本文件失败: {reason}", {written.error()}));
    // Written last, so the new digest is recorded only once the new script is in place. After a
    // failed script write, the old script is still measured against its own stamp.
    return write_deploy_meta(paths.meta, fresh_meta());
}

// The remote side gets the script alone, with no stamp and no backup, which is why remote_status
// does not report drift.
Fallible<void> deploy_remote(ssh::SshConnectionPool& pool, std::string_view workspace_id) {
    return workspace::write_text(pool, workspace_id, remote_script_address(), embedded_script());
}

// The settings and the script are examined separately: the script can be on disk while the
// settings name another command, and the settings can name it when the file is gone. Unreadable
// settings fail the whole status.
Fallible<StatusLineStatus> local_status(const LocalPaths& paths) {
    auto settings = TRY(read_local_settings(paths.settings));
    StatusLineStatus status;
    status.command = status_command(settings);
    status.mode = mode_of(status.command);
    status.enabled = status.mode == "builtin";
    status.script_path = paths.script.string();
    status.settings_path = paths.settings.string();
    status.bundled_version = embedded_version();
    auto state = local_script_state(paths);
    status.script_deployed = state.deployed;
    status.deployed_version = state.deployed_version;
    status.drift_detected = state.drift_detected;
    status.user_managed = state.user_managed;
    status.update_available = state.update_available;
    status.command_path_managed = command_path_managed(status.command, paths.script);
    return status;
}

Fallible<StatusLineStatus> remote_status(ssh::SshConnectionPool& pool, std::string_view workspace_id) {
    auto settings = TRY(workspace::read_claude_settings(pool, workspace_id));
    // A script that is not there comes back as an empty value and is reported as not deployed; a
    // failed read ends the call.
    auto script = TRY(workspace::read_text(pool, workspace_id, remote_script_address()));
    StatusLineStatus status;
    status.command = status_command(settings);
    status.mode = mode_of(status.command);
    status.enabled = status.mode == "builtin";
    status.script_deployed = script.has_value();
    status.script_path = std::string(kRemoteScriptPath.text());
    status.settings_path = std::string(kRemoteSettingsPath.text());
    status.bundled_version = embedded_version();
    if (script) {
        status.deployed_version = version_in_text(*script);
        status.update_available = update_due(status.deployed_version);
    }
    return status;
}

bool is_remote(std::string_view workspace_id) { return workspace::remote_host_id(workspace_id).has_value(); }

}  // namespace

// Replaces the whole file name and keeps the folder: "/a/settings.json" with "x.bak" gives
// "/a/x.bak".
fs::path path_with_suffix(const fs::path& path, std::string_view name) { return path.parent_path() / name; }

Fallible<LocalPaths> local_paths() {
    auto dir = TRY(workspace::claude_config_dir());
    auto extensions = dir / "extensions";
    return LocalPaths{dir / "settings.json", extensions / std::string(kScriptName), extensions / std::string(kMetaName),
                      extensions / (std::string(kScriptName) + ".user.bak")};
}

// Does not fail: a missing or broken stamp gives the defaults, and a field of the wrong type keeps
// its own default while the others are still read. An empty digest is how callers notice that
// nothing was recorded.
DeployMeta read_deploy_meta(const fs::path& path) {
    DeployMeta meta;
    auto text = core::read_file(path);
    if (!text) return meta;
    auto doc = core::parse_json(*text);
    if (!doc.is_object()) return meta;
    if (auto v = doc.find("version"); v != doc.end() && v->is_string()) meta.version = v->get<std::string>();
    if (auto v = doc.find("sha256"); v != doc.end() && v->is_string()) meta.sha256 = v->get<std::string>();
    if (auto v = doc.find("deployedAt"); v != doc.end() && v->is_number_integer()) meta.deployed_at = v->get<std::int64_t>();
    if (auto v = doc.find("userManaged"); v != doc.end() && v->is_boolean()) meta.user_managed = v->get<bool>();
    return meta;
}

// The result depends on the command's text alone, not on whether the script exists.
std::string mode_of(const std::optional<std::string>& command) {
    if (!command) return "none";
    return names_our_script(*command) ? "builtin" : "third_party";
}

namespace {

// The shell word that starts at a single quote, as the shell reads it: quoted runs and \' between
// them (how our own quoting writes an apostrophe), up to the first unquoted white space.
std::string single_quoted_word(std::string_view text, std::size_t at) {
    // For the text '/a/it'\''s/x.js' -v the pieces are /a/it, then an apostrophe, then s/x.js.
    // They join to /a/it's/x.js, and the blank before -v ends the word.
    std::string word;
    while (at < text.size() && !std::isspace(static_cast<unsigned char>(text[at]))) {
        if (text[at] == '\'') {
            const auto close = text.find('\'', at + 1);
            // A quote that is not closed takes in the rest of the text, and the loop then ends.
            word += text.substr(at + 1, close == std::string_view::npos ? std::string_view::npos : close - at - 1);
            at = close == std::string_view::npos ? text.size() : close + 1;
        } else if (text[at] == '\\' && at + 1 < text.size()) {
            // Outside quotes a backslash makes the next character literal, so an escaped blank
            // does not end the word.
            word += text[at + 1];
            at += 2;
        } else {
            word += text[at++];
        }
    }
    return word;
}

}  // namespace

// False only when the command runs our script from a path other than the given one. Another tool's
// command, no command, or one with no recognisable path gives true, as there is nothing to
// compare. Past the first check the command is known to hold a value, since "builtin" requires
// one.
bool command_path_managed(const std::optional<std::string>& command, const fs::path& script) {
    if (mode_of(command) != "builtin") return true;
    const std::string& text = *command;
    std::optional<std::string> found;
    auto first = text.find_first_of("\"'");
    // Looks for the next quote of the same kind, so an apostrophe inside a double-quoted path does
    // not end it.
    auto second = first == std::string::npos ? std::string::npos : text.find(text[first], first + 1);
    // Handled first because a single-quoted path containing an apostrophe consists of several
    // quoted runs; cutting at the second quote would lose the rest.
    if (first != std::string::npos && text[first] == '\'') {
        found = single_quoted_word(text, first);
    } else if (second != std::string::npos && second > first + 1) {
        // In node "/a/x.js" the quotes stand at 5 and 13, so 7 characters from position 6 are
        // taken: /a/x.js. An empty pair or an unclosed double quote goes to the unquoted search.
        found = text.substr(first + 1, second - first - 1);
    } else {
        // Unquoted: the last whitespace-separated piece that ends in ".js".
        std::size_t end = text.size();
        // Goes backwards piece by piece: in node /a/x.js --flag the piece --flag is passed over
        // and /a/x.js is taken. Reaching the start without a match leaves found empty.
        while (end > 0) {
            while (end > 0 && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
            std::size_t start = end;
            while (start > 0 && !std::isspace(static_cast<unsigned char>(text[start - 1]))) --start;
            if (end > start && std::string_view(text).substr(start, end - start).ends_with(".js")) {
                found = text.substr(start, end - start);
                break;
            }
            end = start;
        }
    }
    if (!found) return true;
    auto slashes = [](std::string s) {
        for (auto& c : s)
            if (c == '\\') c = '/';
        return s;
    };
    // Both sides get forward slashes first, so a Windows path matches in either spelling; letter
    // case still counts.
    return slashes(*found) == slashes(script.string());
}

ordered to_json(const StatusLineStatus& s) { return core::record_json(s); }
core::RecordType record_type(const StatusLineStatus*) { return core::record_type_of<StatusLineStatus>("StatusLineStatus"); }

Fallible<StatusLineStatus> get_status(ssh::SshConnectionPool& pool, std::string_view workspace_id) {
    if (is_remote(workspace_id)) return remote_status(pool, workspace_id);
    return local_status(TRY(local_paths()));
}

// Turns our status line on or off. Without force, another tool's command is not replaced or
// removed. Turning it off takes the entry out of the settings and leaves the script on disk.
Fallible<StatusLineStatus> setup_statusline(ssh::SshConnectionPool& pool, std::string_view workspace_id, bool enabled,
                                            bool force) {
    const bool remote = is_remote(workspace_id);
    std::optional<LocalPaths> paths;
    if (!remote) paths = TRY(local_paths());
    // The script goes first, so the settings do not name a file that could not be deployed. A
    // refusal further down therefore leaves the script in place and the settings unchanged.
    if (enabled) TRY(remote ? deploy_remote(pool, workspace_id) : deploy_local(*paths));
    auto settings = TRY(read_settings(pool, workspace_id, paths ? &*paths : nullptr));
    // Another tool's document shape is never replaced, on either side.
    if (!settings.is_object())
        return std::unexpected(
            claude_settings::not_object_refusal(remote ? std::string(kRemoteSettingsPath.text()) : paths->settings.string()));
    auto command = status_command(settings);
    // The refusal carries the other command after a fixed prefix, so that a caller can recognise
    // the case and show what would be replaced. It applies to turning off as well as on.
    if (command && !force && !names_our_script(*command)) return std::unexpected(std::string(kThirdPartyPrefix) + *command);
    // With force, a copy is made whenever a command was set, even our own. Remote settings get no
    // copy here.
    if (command && force && !remote) backup_local_settings(paths->settings);
    auto before = settings;
    if (enabled) {
        auto line = remote ? "node " + ssh::quote_remote_path(kRemoteScriptPath.text()) : claude_settings::node_command(paths->script);
        // Replaces the whole statusLine object, including extra keys inside it; the other settings
        // stay as read.
        settings["statusLine"] = json{{"type", "command"}, {"command", line}};
    } else {
        settings.erase("statusLine");
    }
    // Writing only on a real difference leaves the file untouched when the wanted state is already
    // there, and saves a remote write.
    if (settings != before) {
        if (remote) TRY(workspace::write_claude_settings(pool, workspace_id, settings));
        else TRY(write_local_settings(paths->settings, settings));
    }
    return remote ? remote_status(pool, workspace_id) : local_status(*paths);
}

// Puts the bundled script in place without looking at the settings. Locally it goes through
// deploy_local, so an edited script is copied aside where possible and a takeover mark is cleared.
Fallible<StatusLineStatus> update_script(ssh::SshConnectionPool& pool, std::string_view workspace_id) {
    if (is_remote(workspace_id)) {
        TRY(deploy_remote(pool, workspace_id));
        return remote_status(pool, workspace_id);
    }
    auto paths = TRY(local_paths());
    TRY(deploy_local(paths));
    return local_status(paths);
}

Fallible<StatusLineStatus> set_user_managed(ssh::SshConnectionPool&, std::string_view workspace_id, bool user_managed) {
    if (is_remote(workspace_id)) return std::unexpected(core::say("claude_settings.statusline_remote_managed", "远程 workspace 不支持脚本接管标记"));
    auto paths = TRY(local_paths());
    // The recorded version and digest are kept, so when the mark is removed later the script is
    // compared with its digest again and edits made meanwhile still show as drift.
    auto meta = read_deploy_meta(paths.meta);
    meta.user_managed = user_managed;
    TRY(write_deploy_meta(paths.meta, meta));
    return local_status(paths);
}

// Brings an installed, unedited local script up to the bundled text. It reports to the log alone,
// so a failure here cannot stop the caller.
void refresh_builtin_script() {
    auto failed = [](const std::string& error) {
        core::log::warn(kDeployLogTarget, "刷新 statusLine 内置脚本失败（不影响启动）: {}", error);
    };
    auto paths = local_paths();
    if (!paths) return failed(paths.error());
    auto status = local_status(*paths);
    if (!status) return failed(status.error());
    // Does not install anything new: the settings must already use our script and the file must
    // exist.
    if (status->mode != "builtin" || !status->script_deployed) return;
    // Has to stand before the deployment, which would overwrite the edits and clear the takeover
    // mark.
    if (status->user_managed || status->drift_detected) {
        core::log::info(kDeployLogTarget, "statusLine 脚本已被用户接管或检测到手工改动，跳过自动刷新: {}",
                        paths->script.string());
        return;
    }
    auto text = core::read_file(paths->script);
    if (text && *text == embedded_script()) {
        // The text is already right, but a script without a recorded digest gets a stamp now, so
        // that later drift checks can use the digest and not the list of known releases.
        if (read_deploy_meta(paths->meta).sha256.empty())
            if (auto written = write_deploy_meta(paths->meta, fresh_meta()); !written) failed(written.error());
        return;
    }
    // Reached when the text differs from the bundled one or could not be read. Versions are not
    // compared, so a script with a higher version number is replaced as well.
    if (auto deployed = deploy_local(*paths); !deployed) return failed(deployed.error());
    core::log::info(kDeployLogTarget, "已把内置 statusLine 脚本刷新到 v{}: {}", embedded_version(), paths->script.string());
}

}  // namespace tarnlex::statusline
