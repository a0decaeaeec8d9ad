/*
 * Prepares the folder an assistant session runs in and connects the chosen provider to the MCP
 * endpoint from there. The folder comes first, then the row repairs, the instruction file, and
 * last the provider's MCP entry. For the entry, a placement says what is configured now and how to
 * write it; a token that still verifies ends the work, otherwise a new one is made, written and
 * the older ones retired. Folder and instruction failures are returned, while a failed entry
 * leaves a usable workspace marked as not ready.
 */
#include "core/record_type_of.h"
#include "core/say.h"
#include "integration/assistant.h"

#include <fmt/format.h>

#include "core/agent_tools.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "database/database.h"
#include "database/sqlite.h"
#include "integration/clients.h"
#include "integration/embedded_texts.h"
#include "integration/probes.h"
#include "integration/tokens.h"
#include "integration/tool_stores.h"
#include "mcp_host/auth.h"
#include "mcp_servers/pi/bridge.h"
#include "mcp_servers/codebuddy/servers.h"
#include "mcp_servers/grok/servers.h"
#include "mcp_servers/kimi_code/servers.h"
#include "mcp_servers/limits.h"
#include "providers/registry.h"

namespace tarnlex::integration {

namespace {

constexpr std::string_view kAssistantLog = "tarnlex_lib::services::mcp_host";

// The two repairs of rows that tied the assistant's folder to a remote workspace; logged only.
void repair_rows(database::Database& db, const std::string& folder) {
    struct Repair {
        const char* sql;
        const char* done;
        const char* failed;
    };
    // COALESCE counts a row without a workspace as local, so such rows are left untouched by both
    // statements.
    static constexpr Repair kRepairs[] = {
        {"UPDATE sessions SET workspace_id = 'local' WHERE project_path = ?1 AND COALESCE(workspace_id, 'local') <> 'local'",
         "[assistant] 已把 {} 个助手会话的 workspace 纠正回 local", "[assistant] 纠正助手会话 workspace 失败（不影响开会话）: {}"},
        {"DELETE FROM recent_projects WHERE path = ?1 AND COALESCE(workspace_id, 'local') <> 'local'",
         "[assistant] 已清理 {} 条误记到远程的助手最近项目记录", "[assistant] 清理助手最近项目记录失败（不影响开会话）: {}"},
    };
    for (const auto& repair : kRepairs) {
        // The lambda gives TRY a place to return to: a failed lock becomes this repair's result,
        // and the next repair still runs. The connection is also released before anything is
        // logged.
        auto changed = [&]() -> Result<std::int64_t> {
            auto conn = TRY(database::lock_conn(db.main()));
            return conn->execute(repair.sql, folder);
        }();
        if (!changed) core::log::warn(kAssistantLog, fmt::runtime(repair.failed), changed.error().display());
        else if (*changed > 0) core::log::info(kAssistantLog, fmt::runtime(repair.done), *changed);
    }
}

// Where a provider's entry lives: how to find it, its path, and how to write it.
struct Placement {
    // Empty when no entry was found, which place_entry treats like an entry without a valid token.
    std::optional<EntryProbe> present;
    // Used only when the present entry is kept; after a write, the path that write returns is
    // reported instead.
    std::string config_path;
    std::function<Fallible<std::string>(const fs::path& sidecar, const std::string& token)> write;
};

// Looks up the present entry at once but leaves the writing to a callback, so nothing is changed
// for an entry that is kept. Some callbacks hold ctx by reference and must not outlive it;
// place_entry uses them before it returns.
Placement placement_for(const Context& ctx, const std::string& provider, const fs::path& folder,
                        const fs::path& gemini_home) {
    const auto name = entry_name(ctx.dev);
    const auto endpoint = ctx.endpoint_file;
    if (provider == core::kCodex)
        return {check_codex_entry(ctx.codex_home, name), path_text(ctx.codex_home / "config.toml"),
                [&ctx, name, endpoint](const fs::path& s, const std::string& t) {
                    return codex_entry_toml(ctx.codex_home, s, t, name, endpoint);
                }};
    if (provider == core::kGemini) {
        const auto settings = gemini_home / "settings.json";
        return {check_json_entry(settings, "mcpServers", name), path_text(settings),
                [settings, name, endpoint](const fs::path& s, const std::string& t) {
                    return put_json_entry(settings, "mcpServers", name, stdio_entry_json(s, t, endpoint));
                }};
    }
    if (provider == core::kOpenCode) {
        auto target = json_target(ctx, Client::OpenCode);
        // An unknown target is not reported here: the callback returns the error when called, so
        // place_entry handles it like any failed write and withdraws the new token.
        if (!target) return {std::nullopt, "", [msg = target.error()](const fs::path&, const std::string&) -> Fallible<std::string> {
                                 return std::unexpected(msg);
                             }};
        return {check_json_entry(target->path, target->servers_key, name), path_text(target->path),
                [target = *target, name, endpoint](const fs::path& s, const std::string& t) {
                    return put_json_entry(target.path, target.servers_key, name, opencode_entry_json(s, t, endpoint));
                }};
    }
    if (provider == core::kGrok) {
        std::optional<EntryProbe> present;
        if (auto row = grok_entry(ctx, name, mcp_servers::limits::kGrokCliTimeout)) present = classify_grok_entry(*row);
        // Remembered from the probe, so the callback removes only an entry that was listed. If the
        // removal fails, nothing is added.
        const bool listed = present.has_value();
        return {present, grok_config_path_string(), [&ctx, name, listed](const fs::path& s, const std::string& t) -> Fallible<std::string> {
                    // Grok keeps its own store: a stale entry goes before the new one is added.
                    if (listed) TRY(grok_mcp_remove(ctx, name));
                    return grok_mcp_add(ctx, s, t, name);
                }};
    }
    if (provider == core::kKimiCode) {
        std::optional<EntryProbe> present;
        if (auto row = kimi_entry(name)) present = classify_entry(*row);
        return {present, kimi_config_path_string(), [name, endpoint](const fs::path& s, const std::string& t) {
                    return mcp_servers::kimi_code::upsert_bridge_entry(s, t, name, endpoint);
                }};
    }
    if (provider == core::kCodeBuddy) {
        std::optional<EntryProbe> present;
        if (auto row = codebuddy_entry(name)) present = classify_entry(*row);
        return {present, mcp_servers::codebuddy::user_config_path_string(),
                [name, endpoint](const fs::path& s, const std::string& t) {
                    return mcp_servers::codebuddy::upsert_bridge_entry(s, t, name, endpoint);
                }};
    }
    if (provider == core::kPi) {
        std::optional<EntryProbe> present;
        if (auto entry = pi_bridge_entry(name)) present = inspect_entry(*entry);
        auto script = mcp_servers::pi::pi_bridge_extension_path();
        return {present, script ? path_text(*script) : std::string(),
                [name, endpoint](const fs::path& s, const std::string& t) {
                    return mcp_servers::pi::install_pi_bridge(s, t, name, endpoint);
                }};
    }
    // Any provider not matched above ends here: its entry goes into the assistant folder's own
    // .mcp.json, at "project" scope.
    const auto mcp_json = folder / ".mcp.json";
    return {check_json_entry(mcp_json, "mcpServers", name), path_text(mcp_json),
            [&ctx, folder](const fs::path& s, const std::string& t) {
                return write_claude_entry(ctx, folder, s, t, "project", path_text(folder));
            }};
}

// An entry whose token the endpoint still accepts is left alone.
bool token_verifies(const Context& ctx, const std::optional<EntryProbe>& probe) {
    // An entry without a readable token cannot be checked, so it is replaced.
    if (!probe || !probe->token) return false;
    auto found = mcp_host::lookup_token(ctx.db, *probe->token);
    // A failed lookup counts the same as an unknown token: both lead to a new one.
    return found && *found;
}

Fallible<std::pair<std::string, std::string>> place_entry(const Context& ctx, const std::string& provider,
                                                          const fs::path& folder, const fs::path& gemini_home) {
    // Settled first, so a missing sidecar fails before any entry is probed or token made.
    const auto sidecar = TRY(sidecar_path_or_err(ctx));
    auto placement = placement_for(ctx, provider, folder, gemini_home);
    if (token_verifies(ctx, placement.present)) return std::pair{placement.config_path, std::string(kAssistantTokenName)};
    // The token has to exist before the write, because the entry carries it.
    auto minted = TRY(mcp_host::create_token(ctx.db, std::string(kAssistantTokenName), std::nullopt, std::nullopt));
    auto written = placement.write(sidecar, minted.token);
    if (!written) {
        // Without this, each failed write would leave behind a live token that no entry holds.
        withdraw_token(ctx.db, minted);
        return std::unexpected(written.error());
    }
    // Older tokens go only after the new entry is written; retired earlier, a failed write would
    // leave the existing entry with a dead token.
    TRY(retire_older_tokens(ctx.db, minted));
    return std::pair{*written, minted.name};
}

}  // namespace

fs::path assistant_workspace_path(const fs::path& data_dir) { return data_dir / "assistant-workspace"; }

std::string assistant_instructions() {
    // The marker has to stay alone on the first line: prepare_assistant_workspace recognises the
    // file by it.
    return fmt::format("{}\n\n{}", kAssistantMarker, embedded::assistant_persona_md);
}

// The pointer is unnamed and never read; its type alone selects this overload. A field added to
// the struct has to be listed here as well to be part of the record.
constexpr auto fields_of(const AssistantWorkspaceInfo*) {
    using R = AssistantWorkspaceInfo;
    return std::tuple{core::field("workspacePath", &R::workspace_path), core::field("configPath", &R::config_path),
                      core::field("tokenName", &R::token_name), core::field("entryName", &R::entry_name),
                      core::field("mcpReady", &R::mcp_ready)};
}
nlohmann::ordered_json to_json(const AssistantWorkspaceInfo& i) { return core::record_json(i); }
core::RecordType record_type(const AssistantWorkspaceInfo*) {
    return core::record_type_of<AssistantWorkspaceInfo>("AssistantWorkspaceInfo");
}

// An unregistered provider, one that names no file and one that names an empty file all get
// "CLAUDE.md". The empty name matters: joined to the folder it would point at the folder itself.
std::string instruction_file_name(const providers::registry::ProviderRegistry& registry, const std::string& provider) {
    if (auto handle = registry.get_provider(provider))
        if (auto name = handle->project_config_filename(); name && !name->empty()) return *name;
    return "CLAUDE.md";
}

// Can be run again on an existing folder: each step checks what is there before it changes it. A
// caller must look at mcp_ready, since a result without an error may still have an empty config
// path and token name.
Fallible<AssistantWorkspaceInfo> prepare_assistant_workspace(const Context& ctx, const fs::path& data_dir,
                                                             const fs::path& gemini_home,
                                                             const std::string& instruction_file,
                                                             const std::string& provider) {
    const auto folder = assistant_workspace_path(data_dir);
    std::error_code ec;
    // A folder that already exists is no error, so ec is set only when it could not be made.
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(core::say("voice.assistant_folder_uncreated", "创建助手目录失败: {reason}", {ec.message()}));
    repair_rows(ctx.db, path_text(folder));

    const auto instructions = folder / instruction_file;
    auto current = core::read_file(instructions);
    // The newline belongs to the test: a first line that goes on after the marker does not match.
    const std::string marker_line = std::string(kAssistantMarker) + "\n";
    // A file with the marker line is kept as it is, edits below it included, so a changed persona
    // reaches it only if the marker changes too. A missing, unreadable or unmarked file is written
    // anew as a whole.
    if (!current || !current->starts_with(marker_line)) {
        if (auto written = core::write_file_atomic(instructions, assistant_instructions()); !written)
            return std::unexpected(core::say("voice.assistant_persona_unwritten", "写助手人设 {file} 失败: {reason}", {path_text(instructions), written.error()}));
    }

    // Starts as not ready with empty path and token name; these are filled in together, only once
    // the entry is in place.
    AssistantWorkspaceInfo info{path_text(folder), "", "", entry_name(ctx.dev), false};
    if (auto placed = place_entry(ctx, provider, folder, gemini_home)) {
        info.config_path = placed->first;
        info.token_name = placed->second;
        info.mcp_ready = true;
    } else {
        core::log::warn(kAssistantLog, "Tarnlex 助手 MCP 挂载失败，降级为纯会话（稍后自愈）: {}", placed.error());
    }
    return info;
}

}  // namespace tarnlex::integration
