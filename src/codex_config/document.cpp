/*
 * Moves config.toml between text and a TOML table, for a workspace or for this machine. Reads turn
 * parser exceptions into error results; writes first read the present text and pass it with the
 * wanted table to edit_config_text, then store the result. TRY leaves at the first failure, so a
 * failed read or edit means nothing is written.
 */
#include "codex_config/document.h"

#include <fmt/format.h>
#include <sstream>
#include <toml++/toml.h>

#include "codex_config/backups.h"
#include "codex_config/config_edit.h"
#include "codex_config/home.h"
#include "core/files.h"
#include "core/say.h"
#include "core/text.h"
#include "workspace/file_transport.h"

namespace tarnlex::codex_config {

Fallible<toml::table> parse_config_text(std::string_view text) {
    if (core::trim(text).empty()) return toml::table{};
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        std::ostringstream why;
        // Adds the position where parsing stopped, so the message leads to the faulty line.
        why << e.description() << " (" << e.source().begin << ")";
        return std::unexpected(core::say("tool_config.file_unparsed", "解析 {file} 失败: {reason}", {"config.toml", why.str()}));
    }
}

Fallible<std::string> serialize_config(const toml::table& table) {
    try {
        std::ostringstream out;
        out << toml::toml_formatter(table);
        std::string text = out.str();
        // Ends non-empty text with a newline, while an empty table stays "" and gives an empty
        // file.
        if (!text.empty() && text.back() != '\n') text += '\n';
        return text;
    } catch (const std::exception& e) {
        return std::unexpected(core::say("workspace.unserialised", "序列化 {file} 失败: {reason}", {"config.toml", e.what()}));
    }
}

Fallible<toml::table> read_config_document(ssh::SshConnectionPool& pool, std::string_view workspace_id) {
    auto file = TRY(config_file());
    file.label = "codex config.toml";
    const auto text = TRY(workspace::read_text(pool, workspace_id, file));
    // A missing file becomes "" here, which parses to the empty table.
    return parse_config_text(text.value_or(std::string()));
}

Fallible<void> write_config_document(ssh::SshConnectionPool& pool, std::string_view workspace_id,
                                     const toml::table& table) {
    auto file = TRY(config_file());
    file.label = "codex config.toml";
    // The text as it is now, so only what changed is rewritten.
    const auto current = TRY(workspace::read_text(pool, workspace_id, file));
    const auto text = TRY(edit_config_text(current.value_or(std::string()), table));
    // A remote workspace returns here with the edited text; the local backup routine below runs
    // only when there is no remote host.
    if (auto host = workspace::remote_host_id(workspace_id)) return workspace::write_remote_text(pool, *host, file.remote, text);
    return backup_and_write_config_toml(text);
}

Fallible<void> write_local_config(const toml::table& table, Backup backup) {
    const auto path = TRY(config_toml_path());
    const auto current = TRY(workspace::read_local_text(path, "config.toml"));
    const auto text = TRY(edit_config_text(current.value_or(std::string()), table));
    if (backup == Backup::Kept) return backup_and_write_config_toml(text);
    // Reached only for Backup::None: the file is replaced atomically and no backup is made.
    if (auto written = core::write_file_atomic(path, text); !written)
        return std::unexpected(core::say("workspace.unwritten", "写入 {file} 失败: {reason}", {"config.toml", written.error()}));
    return {};
}

Fallible<std::optional<toml::table>> read_local_config() {
    const auto text = TRY(workspace::read_local_text(TRY(config_toml_path()), "config.toml"));
    // Only a missing file gives none; a blank one gives an empty table, so callers can tell the
    // two apart.
    if (!text) return std::optional<toml::table>();
    return std::optional<toml::table>(TRY(parse_config_text(*text)));
}

}  // namespace tarnlex::codex_config
